#include "engine/models.hpp"

#include "guidance/frame.hpp"

namespace kadrel::engine {
namespace {

const RecordShape kSessionShape{{"id", "status", "accessType", "expiresAt", "consentedAt", "startedAt",
                                 "requestId", "interventionId", "technicianName", "guidanceGrantId",
                                 "guidanceConsentedAtMs", "guidanceFrame"}};
const RecordShape kHeartbeatShape{{"ok", "transportEnabled", "session"}};
const RecordShape kStartShape{{"sessionId", "status", "startedAt", "transportEnabled"}};
const RecordShape kEnrollmentShape{{"deviceId", "serverBase", "publicKey"}};
const RecordShape kEnrollmentResponseShape{{"deviceId"}};

std::string in(std::string_view record, const std::string& cause) {
  return std::string(record) + ": " + cause;
}

// Runs the readers of one record; the first failure names the record.
#define KADREL_TAKE(target, expression, record_name)           \
  do {                                                         \
    auto taken_ = (expression);                                \
    if (!taken_) return fail(in(record_name, taken_.error())); \
    (target) = std::move(*taken_);                             \
  } while (false)

Result<Json> parse_body(std::string_view body) {
  if (body.empty()) return fail("empty body");
  return parse_json_strict(body);
}

Result<std::string> dump_compact(const Json& value) { return dump_json(value); }

Json optional_text_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Result<AgentRemoteSession> read_remote_session(const Json& value) {
  constexpr std::string_view kName = "AgentRemoteSession";
  auto record = Record::open(value, kSessionShape);
  if (!record) return fail(in(kName, record.error()));
  AgentRemoteSession session;
  KADREL_TAKE(session.id, record->text("id"), kName);
  KADREL_TAKE(session.status, record->text("status"), kName);
  KADREL_TAKE(session.accessType, record->text("accessType"), kName);
  KADREL_TAKE(session.expiresAt, record->text("expiresAt"), kName);
  KADREL_TAKE(session.consentedAt, record->optional_text("consentedAt"), kName);
  KADREL_TAKE(session.startedAt, record->optional_text("startedAt"), kName);
  KADREL_TAKE(session.requestId, record->optional_text("requestId"), kName);
  KADREL_TAKE(session.interventionId, record->optional_text("interventionId"), kName);
  KADREL_TAKE(session.technicianName, record->text("technicianName"), kName);
  KADREL_TAKE(session.guidanceGrantId, record->optional_text("guidanceGrantId"), kName);
  KADREL_TAKE(session.guidanceConsentedAtMs, record->optional_u64("guidanceConsentedAtMs"), kName);
  if (const Json* frame = record->find("guidanceFrame"); frame != nullptr) {
    auto read = guidance::read_guide_frame(*frame);
    if (!read) return fail(in(kName, read.error()));
    session.guidanceFrame = std::move(*read);
  }
  return session;
}

Result<HeartbeatResponse> read_heartbeat_response(std::string_view body) {
  constexpr std::string_view kName = "HeartbeatResponse";
  auto value = parse_body(body);
  if (!value) return fail(value.error());
  auto record = Record::open(*value, kHeartbeatShape);
  if (!record) return fail(in(kName, record.error()));
  HeartbeatResponse reply;
  KADREL_TAKE(reply.ok, record->boolean("ok"), kName);
  KADREL_TAKE(reply.transportEnabled, record->boolean("transportEnabled"), kName);
  if (const Json* session = record->find("session"); session != nullptr && !session->is_null()) {
    auto read = read_remote_session(*session);
    if (!read) return fail(in(kName, read.error()));
    reply.session = std::move(*read);
  }
  return reply;
}

Result<StartSessionResponse> read_start_session_response(std::string_view body) {
  constexpr std::string_view kName = "StartSessionResponse";
  auto value = parse_body(body);
  if (!value) return fail(value.error());
  auto record = Record::open(*value, kStartShape);
  if (!record) return fail(in(kName, record.error()));
  StartSessionResponse reply;
  KADREL_TAKE(reply.sessionId, record->text("sessionId"), kName);
  KADREL_TAKE(reply.status, record->text("status"), kName);
  KADREL_TAKE(reply.startedAt, record->text("startedAt"), kName);
  KADREL_TAKE(reply.transportEnabled, record->boolean("transportEnabled"), kName);
  return reply;
}

Result<std::string> read_enrollment_response(std::string_view body) {
  constexpr std::string_view kName = "struct EnrollmentResponse";
  auto value = parse_body(body);
  if (!value) return fail(value.error());
  auto record = Record::open(*value, kEnrollmentResponseShape);
  if (!record) return fail(in(kName, record.error()));
  std::string device_id;
  KADREL_TAKE(device_id, record->text("deviceId"), kName);
  return device_id;
}

Result<EnrollmentState> read_enrollment_state(std::string_view text) {
  constexpr std::string_view kName = "struct EnrollmentState";
  auto value = parse_body(text);
  if (!value) return fail(value.error());
  auto record = Record::open(*value, kEnrollmentShape);
  if (!record) return fail(in(kName, record.error()));
  EnrollmentState state;
  KADREL_TAKE(state.deviceId, record->text("deviceId"), kName);
  KADREL_TAKE(state.serverBase, record->text("serverBase"), kName);
  KADREL_TAKE(state.publicKey, record->text("publicKey"), kName);
  return state;
}

Result<std::string> write_heartbeat_request(std::string_view device_id,
                                            const std::optional<std::string>& stopped_session_id) {
  Json body = Json::object();
  body["deviceId"] = std::string(device_id);
  if (stopped_session_id) body["stoppedSessionId"] = *stopped_session_id;
  return dump_compact(body);
}

Result<std::string> write_start_session_request(std::string_view device_id, std::string_view session_id) {
  Json body = Json::object();
  body["deviceId"] = std::string(device_id);
  body["sessionId"] = std::string(session_id);
  return dump_compact(body);
}

Json remote_session_json(const AgentRemoteSession& session) {
  Json out = Json::object();
  out["id"] = session.id;
  out["status"] = session.status;
  out["accessType"] = session.accessType;
  out["expiresAt"] = session.expiresAt;
  out["consentedAt"] = optional_text_json(session.consentedAt);
  out["startedAt"] = optional_text_json(session.startedAt);
  out["requestId"] = optional_text_json(session.requestId);
  out["interventionId"] = optional_text_json(session.interventionId);
  out["technicianName"] = session.technicianName;
  out["guidanceGrantId"] = optional_text_json(session.guidanceGrantId);
  out["guidanceConsentedAtMs"] =
      session.guidanceConsentedAtMs ? Json(*session.guidanceConsentedAtMs) : Json(nullptr);
  out["guidanceFrame"] =
      session.guidanceFrame ? guidance::guide_frame_json(*session.guidanceFrame) : Json(nullptr);
  return out;
}

Result<std::string> enrollment_file_text(const EnrollmentState& state) {
  auto quoted = [](const std::string& text) { return dump_json(Json(text)); };
  auto device_id = quoted(state.deviceId);
  if (!device_id) return fail(device_id.error());
  auto server_base = quoted(state.serverBase);
  if (!server_base) return fail(server_base.error());
  auto public_key = quoted(state.publicKey);
  if (!public_key) return fail(public_key.error());
  return "{\n  \"deviceId\": " + *device_id + ",\n  \"serverBase\": " + *server_base +
         ",\n  \"publicKey\": " + *public_key + "\n}";
}

Json enrollment_json(const EnrollmentState& state) {
  Json out = Json::object();
  out["deviceId"] = state.deviceId;
  out["serverBase"] = state.serverBase;
  out["publicKey"] = state.publicKey;
  return out;
}

}  // namespace kadrel::engine
