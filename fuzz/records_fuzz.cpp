// The record readers of files and back-end replies. The first byte picks the reader, the rest is
// the text.
//
// Each record is read a second time by a model written from its rules: which keys it declares,
// which are required, what an unknown key does (skipped in the agent back end's records and
// alerts, refused in the health cache, the preferences and the notices), the array form of
// exactly the declared fields, and each field's type and range. The reader must accept exactly
// what the model accepts and give the same values. Records a writer exists for also read back
// from what the writer gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/health_records.hpp"
#include "auth/session_file.hpp"
#include "base/json.hpp"
#include "engine/models.hpp"
#include "engine/policy.hpp"
#include "fuzz_support.hpp"
#include "guidance/frame.hpp"
#include "health/preferences.hpp"

namespace {

using kadrel::Json;
using kadrel::fuzz::require;
namespace engine = kadrel::engine;
namespace guidance = kadrel::guidance;
namespace health = kadrel::health;

// ---- The model: forms and field types ----------------------------------------------------------

// The value of each declared field, nullptr where the key is absent; nothing when the value is
// neither an object of those keys (unknown ones skipped or refused) nor an array of exactly one
// value per field.
std::optional<std::vector<const Json*>> fields_of(const Json& value, std::initializer_list<std::string_view> names,
                                                  bool unknown_refused) {
  std::vector<const Json*> out(names.size(), nullptr);
  if (value.is_array()) {
    if (value.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t i = 0;
    for (auto name : names) {
      if (it.key() == name) break;
      ++i;
    }
    if (i == names.size()) {
      if (unknown_refused) return std::nullopt;
      continue;
    }
    out[i] = &it.value();
  }
  return out;
}

// A required text: a JSON string only.
std::optional<std::string> text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
// An optional text: absent or null is none, a string is itself; nothing for anything else.
std::optional<std::optional<std::string>> optional_text(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->get<std::string>());
}
std::optional<bool> boolean(const Json* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
// An unsigned integer of at most `max`: written without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_of(const Json* v, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  if (v == nullptr || !v->is_number_unsigned() || v->get<std::uint64_t>() > max) return std::nullopt;
  return v->get<std::uint64_t>();
}
std::optional<std::optional<std::uint64_t>> optional_unsigned(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  auto value = unsigned_of(v);
  if (!value) return std::nullopt;
  return std::optional<std::uint64_t>(*value);
}
std::optional<double> number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A list: a JSON array whose every element is the record.
template <class Model>
auto list_of(const Json* v, Model model)
    -> std::optional<std::vector<typename decltype(model(std::declval<const Json&>()))::value_type>> {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<typename decltype(model(std::declval<const Json&>()))::value_type> out;
  for (const auto& element : *v) {
    auto read = model(element);
    if (!read) return std::nullopt;
    out.push_back(std::move(*read));
  }
  return out;
}

#define TAKE(target, expression)   \
  do {                             \
    auto taken_ = (expression);    \
    if (!taken_) return std::nullopt; \
    target = std::move(*taken_);   \
  } while (false)

// The reader accepts exactly what the model accepts, and gives the model's record.
template <class T, class Same>
bool agree(const kadrel::Result<T>& read, const std::optional<T>& wanted, Same same, std::string_view text_in) {
  require(read.has_value() == wanted.has_value(), "the reader accepts exactly what its record's rules accept",
          read ? std::string("accepted: ").append(text_in) : "refused (" + read.error() + "): " + std::string(text_in));
  if (read) require(same(*read, *wanted), "the reader gives the record's values", text_in);
  return read.has_value();
}

const auto equal = [](const auto& a, const auto& b) { return a == b; };

// ---- The agent back end's records --------------------------------------------------------------

// The kind: one of the seven names, exactly, or an object holding one of them with null.
std::optional<guidance::GuideItemKind> kind_of(const Json* v) {
  static constexpr std::string_view kNames[] = {"POINTER", "HALO", "ARROW", "RECTANGLE", "VISUAL_CLICK", "MESSAGE",
                                                "STEP"};
  Json key;
  if (v != nullptr && v->is_object() && v->size() == 1 && v->begin().value().is_null()) {
    key = v->begin().key();
    v = &key;
  }
  const auto name = text(v);
  if (!name) return std::nullopt;
  for (std::size_t i = 0; i < 7; ++i) {
    if (kNames[i] == *name) return static_cast<guidance::GuideItemKind>(i);
  }
  return std::nullopt;
}

std::optional<guidance::GuideItem> model_item(const Json& value) {
  auto f = fields_of(value, {"id", "kind", "x", "y", "endX", "endY", "text", "step"}, false);
  if (!f) return std::nullopt;
  guidance::GuideItem item;
  TAKE(item.id, text((*f)[0]));
  TAKE(item.kind, kind_of((*f)[1]));
  TAKE(item.x, number((*f)[2]));
  TAKE(item.y, number((*f)[3]));
  for (int i = 0; i < 2; ++i) {
    const Json* end = (*f)[4 + i];
    auto& slot = i == 0 ? item.endX : item.endY;
    if (end != nullptr && !end->is_null()) TAKE(slot, number(end));
  }
  TAKE(item.text, optional_text((*f)[6]));
  const Json* step = (*f)[7];
  if (step != nullptr && !step->is_null()) {
    std::uint64_t read = 0;
    TAKE(read, unsigned_of(step, 255));
    item.step = static_cast<std::uint8_t>(read);
  }
  return item;
}

std::optional<guidance::GuideFrame> model_frame(const Json& value) {
  auto f = fields_of(value, {"sessionId", "grantId", "monitorId", "mode", "consentRecorded", "sequence",
                             "expiresAtMs", "items"},
                     false);
  if (!f) return std::nullopt;
  guidance::GuideFrame frame;
  TAKE(frame.sessionId, text((*f)[0]));
  TAKE(frame.grantId, text((*f)[1]));
  TAKE(frame.monitorId, text((*f)[2]));
  TAKE(frame.mode, text((*f)[3]));
  TAKE(frame.consentRecorded, boolean((*f)[4]));
  TAKE(frame.sequence, unsigned_of((*f)[5]));
  TAKE(frame.expiresAtMs, unsigned_of((*f)[6]));
  TAKE(frame.items, list_of((*f)[7], model_item));
  return frame;
}

// The item checks: an id of 1 to 128 bytes, four coordinates finite within [0, 1] (an absent end
// is the start), a text of at most 500 characters, a step from 1 to 99.
bool model_items_valid(const std::vector<guidance::GuideItem>& items) {
  for (const auto& item : items) {
    if (item.id.empty() || item.id.size() > 128) return false;
    for (double c : {item.x, item.y, item.endX.value_or(item.x), item.endY.value_or(item.y)}) {
      if (!std::isfinite(c) || c < 0 || c > 1) return false;
    }
    if (item.text) {
      std::size_t characters = 0;
      for (char c : *item.text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
      if (characters > 500) return false;
    }
    if (item.step && (*item.step < 1 || *item.step > 99)) return false;
  }
  return true;
}

std::optional<engine::AgentRemoteSession> model_session(const Json& value) {
  auto f = fields_of(value, {"id", "status", "accessType", "expiresAt", "consentedAt", "startedAt", "requestId",
                             "interventionId", "technicianName", "guidanceGrantId", "guidanceConsentedAtMs",
                             "guidanceFrame"},
                     false);
  if (!f) return std::nullopt;
  engine::AgentRemoteSession s;
  TAKE(s.id, text((*f)[0]));
  TAKE(s.status, text((*f)[1]));
  TAKE(s.accessType, text((*f)[2]));
  TAKE(s.expiresAt, text((*f)[3]));
  TAKE(s.consentedAt, optional_text((*f)[4]));
  TAKE(s.startedAt, optional_text((*f)[5]));
  TAKE(s.requestId, optional_text((*f)[6]));
  TAKE(s.interventionId, optional_text((*f)[7]));
  TAKE(s.technicianName, text((*f)[8]));
  TAKE(s.guidanceGrantId, optional_text((*f)[9]));
  TAKE(s.guidanceConsentedAtMs, optional_unsigned((*f)[10]));
  const Json* frame = (*f)[11];
  if (frame != nullptr && !frame->is_null()) TAKE(s.guidanceFrame, model_frame(*frame));
  return s;
}

std::optional<engine::HeartbeatResponse> model_heartbeat(const Json& value) {
  auto f = fields_of(value, {"ok", "transportEnabled", "session"}, false);
  if (!f) return std::nullopt;
  engine::HeartbeatResponse r;
  TAKE(r.ok, boolean((*f)[0]));
  TAKE(r.transportEnabled, boolean((*f)[1]));
  const Json* session = (*f)[2];
  if (session != nullptr && !session->is_null()) TAKE(r.session, model_session(*session));
  return r;
}

std::optional<engine::StartSessionResponse> model_start(const Json& value) {
  auto f = fields_of(value, {"sessionId", "status", "startedAt", "transportEnabled"}, false);
  if (!f) return std::nullopt;
  engine::StartSessionResponse r;
  TAKE(r.sessionId, text((*f)[0]));
  TAKE(r.status, text((*f)[1]));
  TAKE(r.startedAt, text((*f)[2]));
  TAKE(r.transportEnabled, boolean((*f)[3]));
  return r;
}

// A reply body: one JSON value, then its record.
template <class Model>
auto model_of_body(std::string_view body, Model model) -> decltype(model(std::declval<const Json&>())) {
  const auto value = kadrel::parse_json_strict(body);
  if (!value) return std::nullopt;
  return model(*value);
}

void heartbeat(std::string_view text_in) {
  const auto reply = engine::read_heartbeat_response(text_in);
  const auto same = [](const engine::HeartbeatResponse& a, const engine::HeartbeatResponse& b) {
    return a.ok == b.ok && a.transportEnabled == b.transportEnabled && a.session == b.session;
  };
  if (!agree(reply, model_of_body(text_in, model_heartbeat), same, text_in)) return;
  if (reply->session && reply->session->guidanceFrame) {
    const auto& items = reply->session->guidanceFrame->items;
    require(guidance::guide_items_valid(items) == model_items_valid(items), "the item checks follow their rules");
  }
  if (reply->session) {
    const auto written = kadrel::dump_json(engine::remote_session_json(*reply->session));
    require(written.has_value(), "a session read can be written");
    const auto again = kadrel::parse_json_strict(*written);
    require(again && again->is_object() && again->size() == 12, "a session is written with its twelve keys", *written);
    const auto back = engine::read_remote_session(*again);
    require(back && *back == *reply->session, "a session written reads back unchanged", *written);
  }
}

void start_reply(std::string_view text_in) {
  const auto same = [](const engine::StartSessionResponse& a, const engine::StartSessionResponse& b) {
    return a.sessionId == b.sessionId && a.status == b.status && a.startedAt == b.startedAt &&
           a.transportEnabled == b.transportEnabled;
  };
  (void)agree(engine::read_start_session_response(text_in), model_of_body(text_in, model_start), same, text_in);
}

void frame(std::string_view text_in) {
  const auto value = kadrel::parse_json_strict(text_in);
  if (!value) return;
  const auto read = guidance::read_guide_frame(*value);
  const auto wanted = value->is_null() ? std::optional<guidance::GuideFrame>() : model_frame(*value);
  require(read.has_value() == (value->is_null() || wanted.has_value()), "a guide frame is read by its rules", text_in);
  if (!read) return;
  require(read->has_value() == !value->is_null(), "null is no frame, anything read is one");
  if (!*read) return;
  require(**read == *wanted, "a guide frame reads as its record", text_in);
  require(guidance::guide_items_valid((*read)->items) == model_items_valid((*read)->items),
          "the item checks follow their rules", text_in);
  require(guidance::clone_guide_frame(**read) == **read, "a copy of a frame is the frame");
  std::string written;
  guidance::write_guide_frame(**read, written);
  const auto again = kadrel::parse_json_strict(written);
  require(again.has_value(), "a frame written is JSON", written);
  const auto back = guidance::read_guide_frame(*again);
  require(back && *back && **back == **read, "a frame written reads back unchanged", written);
  for (const auto& item : (*again)["items"]) {
    for (const char* key : {"endX", "endY", "text", "step"}) {
      require(!item.contains(key) || !item[key].is_null(), "an absent item field is left out, never null", written);
    }
  }
}

// ---- Health records ---------------------------------------------------------------------------

std::optional<health::Volume> model_volume(const Json& value) {
  auto f = fields_of(value, {"id", "kind", "totalBytes", "freeBytes", "freePercent"}, true);
  if (!f) return std::nullopt;
  health::Volume v;
  TAKE(v.id, text((*f)[0]));
  TAKE(v.kind, text((*f)[1]));
  TAKE(v.totalBytes, unsigned_of((*f)[2]));
  TAKE(v.freeBytes, unsigned_of((*f)[3]));
  TAKE(v.freePercent, number((*f)[4]));
  return v;
}

std::optional<health::DeviceHealth> model_health(const Json& value) {
  auto f = fields_of(value, {"schemaVersion", "deviceName", "windowsVersion", "architecture", "uptimeSeconds",
                             "memoryTotalBytes", "memoryAvailableBytes", "collectedAtMs", "volumes",
                             "unavailableVolumes", "backupConfigured", "backupStatus", "backupLastAttemptAtMs",
                             "backupLastSuccessAtMs", "backupLastFailureAtMs", "backupBytesProcessed",
                             "backupErrorCode", "protectionStatus"},
                     true);
  if (!f) return std::nullopt;
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  health::DeviceHealth h;
  std::uint64_t wide = 0;
  TAKE(wide, unsigned_of((*f)[0], kU32));
  h.schemaVersion = static_cast<std::uint32_t>(wide);
  TAKE(h.deviceName, text((*f)[1]));
  TAKE(h.windowsVersion, text((*f)[2]));
  TAKE(h.architecture, text((*f)[3]));
  TAKE(h.uptimeSeconds, unsigned_of((*f)[4]));
  TAKE(h.memoryTotalBytes, unsigned_of((*f)[5]));
  TAKE(h.memoryAvailableBytes, unsigned_of((*f)[6]));
  TAKE(h.collectedAtMs, unsigned_of((*f)[7]));
  TAKE(h.volumes, list_of((*f)[8], model_volume));
  TAKE(wide, unsigned_of((*f)[9], kU32));
  h.unavailableVolumes = static_cast<std::uint32_t>(wide);
  const Json* configured = (*f)[10];
  if (configured != nullptr && !configured->is_null()) TAKE(h.backupConfigured, boolean(configured));
  TAKE(h.backupStatus, text((*f)[11]));
  TAKE(h.backupLastAttemptAtMs, optional_unsigned((*f)[12]));
  TAKE(h.backupLastSuccessAtMs, optional_unsigned((*f)[13]));
  TAKE(h.backupLastFailureAtMs, optional_unsigned((*f)[14]));
  TAKE(h.backupBytesProcessed, optional_unsigned((*f)[15]));
  TAKE(h.backupErrorCode, optional_text((*f)[16]));
  TAKE(h.protectionStatus, text((*f)[17]));
  return h;
}

std::string health_text(const health::DeviceHealth& h) {
  std::string out;
  health::write_device_health_json(h, out);
  return out;
}

void device_health(std::string_view text_in) {
  const auto read = health::read_device_health(text_in);
  const auto same = [](const health::DeviceHealth& a, const health::DeviceHealth& b) {
    return health_text(a) == health_text(b);
  };
  if (!agree(read, model_of_body(text_in, model_health), same, text_in)) return;
  const std::string written = health_text(*read);
  const auto back = health::read_device_health(written);
  // A fraction that is not finite is written as null, which the reader refuses.
  bool finite = true;
  for (const auto& volume : read->volumes) finite = finite && std::isfinite(volume.freePercent);
  require(back.has_value() == finite, "a health record written reads back", written);
  if (back) require(health_text(*back) == written, "a health record written reads back unchanged", written);
}

std::optional<health::Alert> model_alert(const Json& value) {
  auto f = fields_of(value, {"id", "type", "volumeId", "severity"}, false);
  if (!f) return std::nullopt;
  health::Alert a;
  TAKE(a.id, text((*f)[0]));
  TAKE(a.type, text((*f)[1]));
  TAKE(a.volumeId, optional_text((*f)[2]));
  TAKE(a.severity, text((*f)[3]));
  return a;
}

void alert(std::string_view text_in) {
  const auto value = kadrel::parse_json_strict(text_in);
  if (!value) return;
  const auto same = [](const health::Alert& a, const health::Alert& b) {
    return a.id == b.id && a.type == b.type && a.volumeId == b.volumeId && a.severity == b.severity;
  };
  (void)agree(health::read_alert(*value), model_alert(*value), same, text_in);
}

// The reading rules of the preferences (unknown keys and null refused, six keys required, the
// five other switches true when absent), then the validation (version 1, an interval of 60 to
// 3,600 s, a snooze at most 31 days ahead).
std::optional<health::Preferences> model_preferences(const Json& value) {
  auto f = fields_of(value, {"version", "autostart", "assistanceNotifications", "healthNotifications",
                             "updateNotifications", "informationNotifications", "automaticUpdates",
                             "healthSharingEnabled", "notificationsEnabled", "collectionIntervalSeconds",
                             "backupReminderSnoozedUntilMs"},
                     true);
  if (!f) return std::nullopt;
  health::Preferences p;
  std::uint64_t version = 0;
  TAKE(version, unsigned_of((*f)[0], std::numeric_limits<std::uint32_t>::max()));
  p.version = static_cast<std::uint32_t>(version);
  TAKE(p.autostart, boolean((*f)[1]));
  bool* optional_switches[] = {&p.assistanceNotifications, &p.healthNotifications, &p.updateNotifications,
                               &p.informationNotifications, &p.automaticUpdates};
  for (std::size_t i = 0; i < 5; ++i) {
    if ((*f)[2 + i] != nullptr) TAKE(*optional_switches[i], boolean((*f)[2 + i]));
  }
  TAKE(p.healthSharingEnabled, boolean((*f)[7]));
  TAKE(p.notificationsEnabled, boolean((*f)[8]));
  TAKE(p.collectionIntervalSeconds, unsigned_of((*f)[9]));
  TAKE(p.backupReminderSnoozedUntilMs, unsigned_of((*f)[10]));
  return p;
}

void preferences(std::string_view text_in) {
  const auto read = health::read_preferences_text(text_in);
  if (!agree(read, model_of_body(text_in, model_preferences), equal, text_in)) return;
  for (const std::uint64_t now : {std::uint64_t{0}, std::uint64_t{1'800'000'000'000}, UINT64_MAX - 1}) {
    const bool snooze_ok = now > UINT64_MAX - 2'678'400'000 || read->backupReminderSnoozedUntilMs <= now + 2'678'400'000;
    const bool valid = read->version == 1 && read->collectionIntervalSeconds >= 60 &&
                       read->collectionIntervalSeconds <= 3600 && snooze_ok;
    const auto validated = health::validate_preferences(*read, now);
    require(validated.has_value() == valid, "preferences are valid exactly by the three rules", text_in);
    if (!validated) require(validated.error() == "Préférences invalides.", "invalid preferences say so");
  }
  const std::string written = health::write_preferences_json(*read);
  const auto back = health::read_preferences_text(written);
  require(back && *back == *read, "preferences written read back unchanged", written);
}

std::optional<health::Notice> model_notice(const Json& value) {
  auto f = fields_of(value, {"id", "title", "message", "backendId", "ownerUserId", "readSynced", "section",
                             "createdAtMs", "read"},
                     true);
  if (!f) return std::nullopt;
  health::Notice n;
  TAKE(n.id, text((*f)[0]));
  TAKE(n.title, text((*f)[1]));
  if ((*f)[2] != nullptr) TAKE(n.message, text((*f)[2]));
  TAKE(n.backendId, optional_text((*f)[3]));
  TAKE(n.ownerUserId, optional_text((*f)[4]));
  if ((*f)[5] != nullptr) TAKE(n.readSynced, boolean((*f)[5]));
  TAKE(n.section, text((*f)[6]));
  TAKE(n.createdAtMs, unsigned_of((*f)[7]));
  TAKE(n.read, boolean((*f)[8]));
  return n;
}

std::string notice_text(const health::Notice& notice) {
  auto text_out = kadrel::dump_json(health::notice_json(notice));
  return text_out ? *text_out : std::string("unwritable");
}

void centre(std::string_view text_in) {
  const auto read = health::read_center(text_in);
  const auto value = kadrel::parse_json_strict(text_in);
  if (value && value->is_object() && value->contains("entries") && (*value)["entries"].is_array()) {
    for (const auto& element : (*value)["entries"]) {
      const auto same = [](const health::Notice& a, const health::Notice& b) { return notice_text(a) == notice_text(b); };
      (void)agree(health::read_notice(element), model_notice(element), same, element.dump());
    }
  }
  if (!read) return;
  const auto written = kadrel::dump_json(health::center_json(*read));
  require(written.has_value(), "a centre read can be written");
  const auto back = health::read_center(*written);
  require(back.has_value(), "a centre written reads back", *written);
  const auto again = kadrel::dump_json(health::center_json(*back));
  require(again && *again == *written, "a centre written reads back unchanged", *written);
}

// ---- Files of the device ----------------------------------------------------------------------

void enrollment_file(std::string_view text_in) {
  const auto read = engine::read_enrollment_state(text_in);
  if (!read) return;
  const auto written = engine::enrollment_file_text(*read);
  require(written.has_value(), "an enrollment read can be written");
  const auto back = engine::read_enrollment_state(*written);
  require(back && *back == *read, "the enrollment file reads back", *written);
}

// The local stop: one JSON string, kept as it stands, or null; what the stop writes for any
// session id reads back as that id.
void local_stop(std::string_view text_in) {
  const auto read = engine::read_local_stop(text_in);
  const auto value = kadrel::parse_json_strict(text_in);
  require(read.has_value() == (value && (value->is_string() || value->is_null())),
          "the local stop is a JSON string or null", text_in);
  if (read && value->is_string()) require(*read == value->get<std::string>(), "the stopped id is the file's string");
  if (read && value->is_null()) require(!read->has_value(), "null is no stopped session");
  if (!read) require(read.error() == "Arrêt local invalide.", "an unreadable local stop says so", read.error());
  if (kadrel::is_valid_utf8(text_in)) {
    const auto written = kadrel::dump_json(Json(std::string(text_in)));
    require(written.has_value(), "any session id can be kept");
    const auto back = engine::read_local_stop(*written);
    require(back && *back == std::string(text_in), "a stopped id reads back as it was written", *written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text_in = kadrel::fuzz::as_view(data + 1, size - 1);
  switch (data[0] % 11) {
    case 0: heartbeat(text_in); break;
    case 1: start_reply(text_in); break;
    case 2: (void)engine::read_enrollment_response(text_in); break;
    case 3: enrollment_file(text_in); break;
    case 4: (void)kadrel::auth::parse_credential(text_in); break;
    case 5: device_health(text_in); break;
    case 6: preferences(text_in); break;
    case 7: centre(text_in); break;
    case 8: frame(text_in); break;
    case 9: alert(text_in); break;
    default: local_stop(text_in); break;
  }
  return 0;
}
