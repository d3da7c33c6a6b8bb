#include "app/health_records.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/text.hpp"

namespace kadrel::health {
namespace {

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json optional_json(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json optional_json(const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); }

Result<std::uint32_t> u32_field(const Record& record, std::string_view field) {
  auto value = record.u64(field);
  if (!value) return fail(value.error());
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return fail("value of " + std::string(field) + " out of range");
  }
  return static_cast<std::uint32_t>(*value);
}

Result<std::optional<bool>> optional_bool_field(const Record& record, std::string_view field) {
  const Json* value = record.find(field);
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return fail("invalid type for " + std::string(field));
  return std::optional<bool>(value->get<bool>());
}

#define KADREL_JOIN2(a, b) a##b
#define KADREL_JOIN(a, b) KADREL_JOIN2(a, b)
// Reads one field into its target, or returns the reader's cause.
#define KADREL_TRY(target, expression)                                 \
  auto KADREL_JOIN(read_, __LINE__) = (expression);                    \
  if (!KADREL_JOIN(read_, __LINE__)) {                                 \
    return fail(KADREL_JOIN(read_, __LINE__).error());                 \
  }                                                                    \
  target = std::move(*KADREL_JOIN(read_, __LINE__))

const RecordShape kVolumeShape{{"id", "kind", "totalBytes", "freeBytes", "freePercent"}, true,
                               UnknownKeys::Reject};

const RecordShape kHealthShape{
    {"schemaVersion", "deviceName", "windowsVersion", "architecture", "uptimeSeconds",
     "memoryTotalBytes", "memoryAvailableBytes", "collectedAtMs", "volumes", "unavailableVolumes",
     "backupConfigured", "backupStatus", "backupLastAttemptAtMs", "backupLastSuccessAtMs",
     "backupLastFailureAtMs", "backupBytesProcessed", "backupErrorCode", "protectionStatus"},
    true,
    UnknownKeys::Reject};

const RecordShape kAlertShape{{"id", "type", "volumeId", "severity"}, true, UnknownKeys::Skip};

const RecordShape kPreferencesShape{
    {"version", "autostart", "assistanceNotifications", "healthNotifications",
     "updateNotifications", "informationNotifications", "automaticUpdates",
     "healthSharingEnabled", "notificationsEnabled", "collectionIntervalSeconds",
     "backupReminderSnoozedUntilMs"},
    true,
    UnknownKeys::Reject};

const RecordShape kNoticeShape{{"id", "title", "message", "backendId", "ownerUserId", "readSynced",
                                "section", "createdAtMs", "read"},
                               true,
                               UnknownKeys::Reject};

const RecordShape kCenterShape{{"entries", "cooldowns"}, true, UnknownKeys::Skip};

Result<Volume> read_volume(const Json& value) {
  auto record = Record::open(value, kVolumeShape);
  if (!record) return fail(record.error());
  Volume volume;
  KADREL_TRY(volume.id, record->text("id"));
  KADREL_TRY(volume.kind, record->text("kind"));
  KADREL_TRY(volume.totalBytes, record->u64("totalBytes"));
  KADREL_TRY(volume.freeBytes, record->u64("freeBytes"));
  KADREL_TRY(volume.freePercent, record->number("freePercent"));
  return volume;
}

}  // namespace

// ---- Writers ---------------------------------------------------------------------------------

Json volume_json(const Volume& volume) {
  Json out = Json::object();
  out["id"] = volume.id;
  out["kind"] = volume.kind;
  out["totalBytes"] = volume.totalBytes;
  out["freeBytes"] = volume.freeBytes;
  out["freePercent"] = std::isfinite(volume.freePercent) ? Json(volume.freePercent) : Json(nullptr);
  return out;
}

Json device_health_json(const DeviceHealth& health) {
  Json out = Json::object();
  out["schemaVersion"] = health.schemaVersion;
  out["deviceName"] = health.deviceName;
  out["windowsVersion"] = health.windowsVersion;
  out["architecture"] = health.architecture;
  out["uptimeSeconds"] = health.uptimeSeconds;
  out["memoryTotalBytes"] = health.memoryTotalBytes;
  out["memoryAvailableBytes"] = health.memoryAvailableBytes;
  out["collectedAtMs"] = health.collectedAtMs;
  Json volumes = Json::array();
  for (const auto& volume : health.volumes) volumes.push_back(volume_json(volume));
  out["volumes"] = std::move(volumes);
  out["unavailableVolumes"] = health.unavailableVolumes;
  out["backupConfigured"] = optional_json(health.backupConfigured);
  out["backupStatus"] = health.backupStatus;
  out["backupLastAttemptAtMs"] = optional_json(health.backupLastAttemptAtMs);
  out["backupLastSuccessAtMs"] = optional_json(health.backupLastSuccessAtMs);
  out["backupLastFailureAtMs"] = optional_json(health.backupLastFailureAtMs);
  out["backupBytesProcessed"] = optional_json(health.backupBytesProcessed);
  out["backupErrorCode"] = optional_json(health.backupErrorCode);
  out["protectionStatus"] = health.protectionStatus;
  return out;
}

void write_device_health_json(const DeviceHealth& health, std::string& out) {
  out += device_health_json(health).dump(-1, ' ', false, Json::error_handler_t::replace);
}

DeviceHealth copy_device_health(const DeviceHealth& health) { return health; }

Json alert_json(const Alert& alert) {
  Json out = Json::object();
  out["id"] = alert.id;
  out["type"] = alert.type;
  out["volumeId"] = optional_json(alert.volumeId);
  out["severity"] = alert.severity;
  return out;
}

void write_alerts_json(const std::vector<Alert>& alerts, Json& object) {
  Json list = Json::array();
  for (const auto& alert : alerts) list.push_back(alert_json(alert));
  object["alerts"] = std::move(list);
}

Json health_snapshot_json(const HealthStatus& status) {
  Json out = Json::object();
  out["simulation"] = optional_json(status.simulation);
  out["health"] = status.health ? device_health_json(*status.health) : Json(nullptr);
  out["deviceId"] = optional_json(status.deviceId);
  out["connected"] = status.connected;
  out["lastSentAtMs"] = optional_json(status.lastSentAtMs);
  out["nextRetryAtMs"] = optional_json(status.nextRetryAtMs);
  out["error"] = optional_json(status.error);
  out["trayAvailable"] = status.trayAvailable;
  out["notificationError"] = optional_json(status.notificationError);
  write_alerts_json(status.alerts, out);
  return out;
}

Json preferences_json(const Preferences& p) {
  Json out = Json::object();
  out["version"] = p.version;
  out["autostart"] = p.autostart;
  out["assistanceNotifications"] = p.assistanceNotifications;
  out["healthNotifications"] = p.healthNotifications;
  out["updateNotifications"] = p.updateNotifications;
  out["informationNotifications"] = p.informationNotifications;
  out["automaticUpdates"] = p.automaticUpdates;
  out["healthSharingEnabled"] = p.healthSharingEnabled;
  out["notificationsEnabled"] = p.notificationsEnabled;
  out["collectionIntervalSeconds"] = p.collectionIntervalSeconds;
  out["backupReminderSnoozedUntilMs"] = p.backupReminderSnoozedUntilMs;
  return out;
}

std::string write_preferences_json(const Preferences& preferences) {
  return preferences_json(preferences).dump();
}

Json notice_json(const Notice& notice) {
  Json out = Json::object();
  out["id"] = notice.id;
  out["title"] = notice.title;
  out["message"] = notice.message;
  out["backendId"] = optional_json(notice.backendId);
  out["ownerUserId"] = optional_json(notice.ownerUserId);
  out["readSynced"] = notice.readSynced;
  out["section"] = notice.section;
  out["createdAtMs"] = notice.createdAtMs;
  out["read"] = notice.read;
  return out;
}

Json write_notices_json(const std::vector<Notice>& notices) {
  Json list = Json::array();
  for (const auto& notice : notices) list.push_back(notice_json(notice));
  return list;
}

Json center_json(const Center& center) {
  Json out = Json::object();
  out["entries"] = write_notices_json(center.entries);
  Json cooldowns = Json::object();
  // std::map keeps the keys in ascending byte order.
  for (const auto& [key, at] : center.cooldowns) cooldowns[key] = at;
  out["cooldowns"] = std::move(cooldowns);
  return out;
}

// ---- Readers ---------------------------------------------------------------------------------

Result<DeviceHealth> read_device_health_value(const Json& value) {
  auto record = Record::open(value, kHealthShape);
  if (!record) return fail(record.error());
  DeviceHealth h;
  KADREL_TRY(h.schemaVersion, u32_field(*record, "schemaVersion"));
  KADREL_TRY(h.deviceName, record->text("deviceName"));
  KADREL_TRY(h.windowsVersion, record->text("windowsVersion"));
  KADREL_TRY(h.architecture, record->text("architecture"));
  KADREL_TRY(h.uptimeSeconds, record->u64("uptimeSeconds"));
  KADREL_TRY(h.memoryTotalBytes, record->u64("memoryTotalBytes"));
  KADREL_TRY(h.memoryAvailableBytes, record->u64("memoryAvailableBytes"));
  KADREL_TRY(h.collectedAtMs, record->u64("collectedAtMs"));
  const Json* volumes = nullptr;
  KADREL_TRY(volumes, record->array("volumes"));
  for (const auto& element : *volumes) {
    auto volume = read_volume(element);
    if (!volume) return fail("volume: " + volume.error());
    h.volumes.push_back(std::move(*volume));
  }
  KADREL_TRY(h.unavailableVolumes, u32_field(*record, "unavailableVolumes"));
  KADREL_TRY(h.backupConfigured, optional_bool_field(*record, "backupConfigured"));
  KADREL_TRY(h.backupStatus, record->text("backupStatus"));
  KADREL_TRY(h.backupLastAttemptAtMs, record->optional_u64("backupLastAttemptAtMs"));
  KADREL_TRY(h.backupLastSuccessAtMs, record->optional_u64("backupLastSuccessAtMs"));
  KADREL_TRY(h.backupLastFailureAtMs, record->optional_u64("backupLastFailureAtMs"));
  KADREL_TRY(h.backupBytesProcessed, record->optional_u64("backupBytesProcessed"));
  KADREL_TRY(h.backupErrorCode, record->optional_text("backupErrorCode"));
  KADREL_TRY(h.protectionStatus, record->text("protectionStatus"));
  return h;
}

Result<DeviceHealth> read_device_health(std::string_view bytes) {
  auto value = parse_json_strict(bytes);
  if (!value) return fail(value.error());
  return read_device_health_value(*value);
}

Result<Alert> read_alert(const Json& value) {
  if (value.is_object() && has_any_repeated_key(value)) return fail("repeated key in an alert");
  auto record = Record::open(value, kAlertShape);
  if (!record) return fail(record.error());
  Alert alert;
  KADREL_TRY(alert.id, record->text("id"));
  KADREL_TRY(alert.type, record->text("type"));
  KADREL_TRY(alert.volumeId, record->optional_text("volumeId"));
  KADREL_TRY(alert.severity, record->text("severity"));
  return alert;
}

Result<Preferences> read_preferences(const Json& value) {
  auto record = Record::open(value, kPreferencesShape);
  if (!record) return fail(record.error());
  // Null is refused for every key, also for the switches that may be left out.
  for (const auto field : kPreferencesShape.fields) {
    const Json* found = record->find(field);
    if (found != nullptr && found->is_null()) return fail("null value for " + std::string(field));
  }
  auto optional_switch = [&record](std::string_view field) -> Result<bool> {
    if (record->find(field) == nullptr) return true;
    return record->boolean(field);
  };
  Preferences p;
  KADREL_TRY(p.version, u32_field(*record, "version"));
  KADREL_TRY(p.autostart, record->boolean("autostart"));
  KADREL_TRY(p.assistanceNotifications, optional_switch("assistanceNotifications"));
  KADREL_TRY(p.healthNotifications, optional_switch("healthNotifications"));
  KADREL_TRY(p.updateNotifications, optional_switch("updateNotifications"));
  KADREL_TRY(p.informationNotifications, optional_switch("informationNotifications"));
  KADREL_TRY(p.automaticUpdates, optional_switch("automaticUpdates"));
  KADREL_TRY(p.healthSharingEnabled, record->boolean("healthSharingEnabled"));
  KADREL_TRY(p.notificationsEnabled, record->boolean("notificationsEnabled"));
  KADREL_TRY(p.collectionIntervalSeconds, record->u64("collectionIntervalSeconds"));
  KADREL_TRY(p.backupReminderSnoozedUntilMs, record->u64("backupReminderSnoozedUntilMs"));
  return p;
}

Result<Preferences> read_preferences_text(std::string_view bytes) {
  auto value = parse_json_strict(bytes);
  if (!value) return fail(value.error());
  return read_preferences(*value);
}

Result<Notice> read_notice(const Json& value) {
  // A repeated key leaves the marker member, which the record refuses as an unknown key.
  auto record = Record::open(value, kNoticeShape);
  if (!record) return fail(record.error());
  Notice n;
  KADREL_TRY(n.id, record->text("id"));
  KADREL_TRY(n.title, record->text("title"));
  if (record->find("message") != nullptr) {
    KADREL_TRY(n.message, record->text("message"));
  }
  KADREL_TRY(n.backendId, record->optional_text("backendId"));
  KADREL_TRY(n.ownerUserId, record->optional_text("ownerUserId"));
  if (record->find("readSynced") != nullptr) {
    KADREL_TRY(n.readSynced, record->boolean("readSynced"));
  }
  KADREL_TRY(n.section, record->text("section"));
  KADREL_TRY(n.createdAtMs, record->u64("createdAtMs"));
  KADREL_TRY(n.read, record->boolean("read"));
  return n;
}

Result<CenterRead> read_center_counting(std::string_view bytes) {
  auto value = parse_json_noting_repeats(bytes);
  if (!value) return fail(value.error());
  if (value->is_object() &&
      (has_repeated_key(*value, "entries") || has_repeated_key(*value, "cooldowns"))) {
    return fail("repeated key of the centre");
  }
  auto record = Record::open(*value, kCenterShape);
  if (!record) return fail(record.error());
  const Json* entries = nullptr;
  KADREL_TRY(entries, record->array("entries"));
  const Json* cooldowns = nullptr;
  KADREL_TRY(cooldowns, record->object("cooldowns"));
  // One notice or one cooldown that cannot be read is left out alone; the rest of the file is
  // kept, so a single odd entry never costs the others.
  CenterRead read;
  for (const auto& element : *entries) {
    auto notice = read_notice(element);
    if (notice) {
      read.center.entries.push_back(std::move(*notice));
    } else {
      ++read.left_out;
    }
  }
  for (auto it = cooldowns->begin(); it != cooldowns->end(); ++it) {
    if (it.key() == kRepeatedKeys) continue;  // a repeated name kept its later value
    if (!it.value().is_number_unsigned()) {
      ++read.left_out;
      continue;
    }
    read.center.cooldowns[it.key()] = it.value().get<std::uint64_t>();
  }
  return read;
}

Result<Center> read_center(std::string_view bytes) {
  auto read = read_center_counting(bytes);
  if (!read) return fail(read.error());
  return std::move(read->center);
}

Result<Json> parse_json_noting_repeats(std::string_view text) {
  return kadrel::parse_json_noting_repeats(text, kRepeatedKeys);
}

bool has_repeated_key(const Json& object, std::string_view key) {
  auto found = object.find(std::string(kRepeatedKeys));
  if (found == object.end() || !found->is_array()) return false;
  for (const auto& name : *found) {
    if (name.is_string() && name.get_ref<const std::string&>() == key) return true;
  }
  return false;
}

bool has_any_repeated_key(const Json& object) {
  return object.is_object() && object.contains(std::string(kRepeatedKeys));
}

std::string make_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto continuation = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t length = 0;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = continuation(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      length = (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi && continuation(i + 2)) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      length = (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi && continuation(i + 2) &&
                continuation(i + 3))
                   ? 4
                   : 0;
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace kadrel::health
