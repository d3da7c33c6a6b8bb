#include "support/fake_backend/health_routes.hpp"

#include <array>
#include <string_view>

namespace kadrel::testing {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kTopKeys{"client", "deviceId", "health", "intervalSeconds",
                                                   "monitoringEnabled"};
constexpr std::array<std::string_view, 5> kClientKeys{"apiVersion", "appVersion", "environment",
                                                      "healthProtocol", "simulation"};
constexpr std::array<std::string_view, 18> kHealthKeys{
    "architecture",         "backupBytesProcessed",  "backupConfigured",      "backupErrorCode",
    "backupLastAttemptAtMs", "backupLastFailureAtMs", "backupLastSuccessAtMs", "backupStatus",
    "collectedAtMs",        "deviceName",            "memoryAvailableBytes",  "memoryTotalBytes",
    "protectionStatus",     "schemaVersion",         "unavailableVolumes",    "uptimeSeconds",
    "volumes",              "windowsVersion"};
constexpr std::array<std::string_view, 5> kVolumeKeys{"freeBytes", "freePercent", "id", "kind", "totalBytes"};

// The contract's members, the object left open.
constexpr std::string_view kContract =
    R"({"ok":true,"schemaVersion":1,"apiVersion":1,"healthProtocol":1,"environment":"recette")";

template <std::size_t N>
bool has_exactly(const OJson& object, const std::array<std::string_view, N>& keys) {
  if (!object.is_object() || object.size() != N) return false;
  std::size_t i = 0;
  for (const auto& item : object.items()) {
    if (item.key() != keys[i++]) return false;
  }
  return true;
}

// Every object's keys in byte order, at every level.
bool keys_sorted(const OJson& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!keys_sorted(element)) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  const std::string* previous = nullptr;
  for (const auto& item : value.items()) {
    if (previous != nullptr && !(*previous < item.key())) return false;
    previous = &item.key();
    if (!keys_sorted(item.value())) return false;
  }
  return true;
}

// The body's shape; the reason of the first fault, or nothing.
std::optional<std::string> body_fault(const std::string& raw, const OJson& body) {
  if (body.dump() != raw) return "corps non compact";
  if (!keys_sorted(body)) return "clés non triées";
  if (!has_exactly(body, kTopKeys)) return "clés du corps incorrectes";
  const OJson& client = body["client"];
  if (!has_exactly(client, kClientKeys) || client["apiVersion"] != 1 || client["appVersion"] != "0.3.0" ||
      client["environment"] != "recette" || client["healthProtocol"] != 1 ||
      !(client["simulation"].is_null() || client["simulation"].is_string())) {
    return "identité du client incorrecte";
  }
  if (!body["intervalSeconds"].is_number_unsigned()) return "intervalle invalide";
  if (!body["monitoringEnabled"].is_boolean()) return "supervision invalide";
  const OJson& health = body["health"];
  if (!body["monitoringEnabled"].get<bool>()) {
    if (!health.is_null()) return "santé envoyée sans partage";
    return std::nullopt;
  }
  if (!has_exactly(health, kHealthKeys)) return "champs de santé incorrects";
  if (!health["volumes"].is_array()) return "volumes invalides";
  for (const auto& volume : health["volumes"]) {
    if (!has_exactly(volume, kVolumeKeys)) return "volume invalide";
  }
  return std::nullopt;
}

std::optional<std::string> device_query(const RecordedRequest& request) {
  std::optional<std::string> device;
  for (auto& [name, value] : query_pairs(request.query)) {
    if (name == "deviceId") device = value;
  }
  return device;
}

Reply error_reply(int status, std::string_view text) {
  return Reply::json(status, OJson{{"error", text}}.dump());
}

std::optional<Reply> next_of(std::deque<Reply>& script) {
  if (script.empty()) return std::nullopt;
  Reply reply = std::move(script.front());
  script.pop_front();
  return reply;
}

}  // namespace

void FakeHealthBackend::alert_in_next_reply(std::string id, std::string type, std::optional<std::string> volume_id,
                                            std::string severity) {
  OJson alert{{"id", std::move(id)}, {"type", std::move(type)}};
  alert["volumeId"] = volume_id ? OJson(*volume_id) : OJson();
  alert["severity"] = std::move(severity);
  std::lock_guard<std::mutex> held(mutex);
  next_alerts.push_back(std::move(alert));
}

void FakeHealthBackend::add_notification(std::string id, std::string title, std::string message, std::string section,
                                         std::string type, std::optional<std::string> device_id) {
  OJson notification{{"id", std::move(id)},         {"title", std::move(title)}, {"message", std::move(message)},
                     {"section", std::move(section)}, {"type", std::move(type)},   {"readAt", nullptr}};
  if (device_id) notification["deviceId"] = *device_id;
  std::lock_guard<std::mutex> held(mutex);
  notifications.push_back(std::move(notification));
}

void FakeHealthBackend::script_upload(Reply reply) {
  std::lock_guard<std::mutex> held(mutex);
  upload_script.push_back(std::move(reply));
}

std::shared_ptr<Gate> FakeHealthBackend::hang_next_upload() {
  Reply reply = Reply::json(200, contract_reply_of_size(kContract.size() + 20));
  reply.hold = server->make_gate();
  auto gate = reply.hold;
  script_upload(std::move(reply));
  return gate;
}

void FakeHealthBackend::script_fetch(Reply reply) {
  std::lock_guard<std::mutex> held(mutex);
  fetch_script.push_back(std::move(reply));
}

void FakeHealthBackend::script_read(Reply reply) {
  std::lock_guard<std::mutex> held(mutex);
  read_script.push_back(std::move(reply));
}

std::vector<FakeHealthBackend::Upload> FakeHealthBackend::uploads_seen() {
  std::lock_guard<std::mutex> held(mutex);
  return uploads;
}

std::vector<std::string> FakeHealthBackend::rejections_seen() {
  std::lock_guard<std::mutex> held(mutex);
  return rejections;
}

std::vector<std::optional<std::string>> FakeHealthBackend::fetches_seen() {
  std::lock_guard<std::mutex> held(mutex);
  return fetches;
}

std::vector<FakeHealthBackend::ReadReport> FakeHealthBackend::reads_seen() {
  std::lock_guard<std::mutex> held(mutex);
  return reads;
}

std::string FakeHealthBackend::contract_reply_of_size(std::size_t bytes) {
  std::string reply(kContract);
  const std::string open = R"(,"padding":")";
  const std::size_t fixed = reply.size() + open.size() + 2;  // the closing quote and brace
  reply += open + std::string(bytes > fixed ? bytes - fixed : 0, 'x') + "\"}";
  return reply;
}

std::shared_ptr<FakeHealthBackend> FakeHealthBackend::install(FakeBackend& server,
                                                              std::shared_ptr<AgentBackend> agent,
                                                              std::shared_ptr<DesktopBackend> desktop) {
  auto state = std::make_shared<FakeHealthBackend>();
  state->server = &server;
  state->agent = std::move(agent);
  state->desktop = std::move(desktop);

  server.route("POST", kHealthRoute, [state](const RecordedRequest& request) {
    OJson body;
    std::string reason;
    std::optional<std::string> device;
    {
      std::lock_guard<std::mutex> agent_held(state->agent->mutex);
      device = check_signed_agent_request(*state->agent, request, body, reason);
    }
    std::lock_guard<std::mutex> held(state->mutex);
    if (!device) {
      state->rejections.push_back(reason);
      return error_reply(401, reason);
    }
    if (auto fault = body_fault(request.body, body)) {
      state->rejections.push_back(*fault);
      return error_reply(400, *fault);
    }
    state->uploads.push_back(Upload{*device, request.body, body, *request.header("x-agent-timestamp"),
                                    *request.header("x-agent-nonce")});
    if (auto scripted = next_of(state->upload_script)) return std::move(*scripted);
    OJson reply = OJson::parse(std::string(kContract) + "}");
    reply["alerts"] = OJson::array();
    for (const auto& alert : state->alerts) reply["alerts"].push_back(alert);
    for (auto& alert : state->next_alerts) reply["alerts"].push_back(std::move(alert));
    state->next_alerts.clear();
    if (state->cooldown_seconds) reply["policy"] = OJson{{"notificationCooldownSeconds", *state->cooldown_seconds}};
    return Reply::json(200, reply.dump());
  });

  server.route("GET", kNotificationsRoute, [state](const RecordedRequest& request) {
    if (!state->desktop->accepts_bearer(request)) return error_reply(401, "session refusée");
    const auto device = device_query(request);
    std::lock_guard<std::mutex> held(state->mutex);
    state->fetches.push_back(device);
    if (auto scripted = next_of(state->fetch_script)) return std::move(*scripted);
    OJson listed = OJson::array();
    for (const auto& notification : state->notifications) {
      const auto target = notification.find("deviceId");
      if (target == notification.end() || (device && *target == *device)) listed.push_back(notification);
    }
    return Reply::json(200, OJson{{"notifications", listed}}.dump());
  });

  server.route("POST", kNotificationsRoute, [state](const RecordedRequest& request) {
    if (!state->desktop->accepts_bearer(request)) return error_reply(401, "session refusée");
    const OJson body = OJson::parse(request.body, nullptr, false);
    if (!body.is_object() || body.size() != 1 || !body.contains("notificationId") ||
        !body["notificationId"].is_string()) {
      return error_reply(400, "demande incorrecte");
    }
    const std::string id = body["notificationId"].get<std::string>();
    std::lock_guard<std::mutex> held(state->mutex);
    state->reads.push_back(ReadReport{id, device_query(request)});
    if (auto scripted = next_of(state->read_script)) return std::move(*scripted);
    for (auto& notification : state->notifications) {
      if (notification["id"] == id) {
        notification["readAt"] = "2026-12-15T13:00:00Z";
        return Reply::json(200, R"({"ok":true})");
      }
    }
    return error_reply(404, "notification inconnue");
  });
  return state;
}

// Registered after the desktop and agent sets (files are taken in name order), so this
// coherent set is the one the program serves.
void install_health_routes(FakeBackend& server) {
  auto desktop = DesktopBackend::install(server);
  auto agent = AgentBackend::install(server, desktop);
  FakeHealthBackend::install(server, agent, desktop);
}
KADREL_FAKE_BACKEND_ROUTES(install_health_routes);

}  // namespace kadrel::testing
