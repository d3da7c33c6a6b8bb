#pragma once
// The health records and the notification centre as kept in HealthState.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace kadrel::health {

struct Volume {
  std::string id;
  std::string kind = "FIXED";
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
  double freePercent = 0;
};

struct DeviceHealth {
  std::uint32_t schemaVersion = 1;
  std::string deviceName;
  std::string windowsVersion;
  std::string architecture;
  std::uint64_t uptimeSeconds = 0;
  std::uint64_t memoryTotalBytes = 0;
  std::uint64_t memoryAvailableBytes = 0;
  std::uint64_t collectedAtMs = 0;
  std::vector<Volume> volumes;
  std::uint32_t unavailableVolumes = 0;
  std::optional<bool> backupConfigured;
  std::string backupStatus = "NOT_CONFIGURED";
  std::optional<std::uint64_t> backupLastAttemptAtMs;
  std::optional<std::uint64_t> backupLastSuccessAtMs;
  std::optional<std::uint64_t> backupLastFailureAtMs;
  std::optional<std::uint64_t> backupBytesProcessed;
  std::optional<std::string> backupErrorCode;
  std::string protectionStatus = "UNKNOWN";
};

struct Alert {
  std::string id;
  std::string type;
  std::optional<std::string> volumeId;
  std::string severity;
};

struct HealthStatus {
  std::optional<std::string> simulation;
  std::optional<DeviceHealth> health;
  std::optional<std::string> deviceId;
  bool connected = false;
  std::optional<std::uint64_t> lastSentAtMs;
  std::optional<std::uint64_t> nextRetryAtMs;
  std::optional<std::string> error;
  bool trayAvailable = false;
  std::optional<std::string> notificationError;
  std::vector<Alert> alerts;
};

struct Preferences {
  std::uint32_t version = 1;
  bool autostart = true;
  bool assistanceNotifications = true;
  bool healthNotifications = true;
  bool updateNotifications = true;
  bool informationNotifications = true;
  bool automaticUpdates = true;
  bool healthSharingEnabled = true;
  bool notificationsEnabled = true;
  std::uint64_t collectionIntervalSeconds = 300;
  std::uint64_t backupReminderSnoozedUntilMs = 0;
  bool operator==(const Preferences&) const = default;
};

struct Notice {
  std::string id;
  std::string title;
  std::string message;
  std::optional<std::string> backendId;
  std::optional<std::string> ownerUserId;
  bool readSynced = false;
  std::string section;
  std::uint64_t createdAtMs = 0;
  bool read = false;
};

struct Center {
  std::vector<Notice> entries;                       // newest first, at most 50
  std::map<std::string, std::uint64_t> cooldowns;    // key -> Unix ms of its last post
};

}  // namespace kadrel::health

namespace kadrel::health {

// One request to the notice path.
struct NoticeRequest {
  std::string title;
  std::string message;
  std::string section;   // one of the seven section names
  std::string category;  // "HEALTH", "UPDATE", "ASSISTANCE", "INFORMATION"
  std::string key;       // deduplication key
  std::uint64_t cooldownSeconds = 0;
  std::optional<std::string> backendId;
  std::optional<std::string> ownerUserId;
};

}  // namespace kadrel::health

namespace kadrel::health {

// ---- JSON forms of the records ---------------------------------------------------------------
// Writers give compact objects with every key, in declaration order, absent values as null.
// Readers are strict: one bad field rejects the whole value.

Json volume_json(const Volume& volume);
Json device_health_json(const DeviceHealth& health);
// Appends the record's compact JSON object to the buffer.
void write_device_health_json(const DeviceHealth& health, std::string& out);
DeviceHealth copy_device_health(const DeviceHealth& health);
Json alert_json(const Alert& alert);
// Adds the key "alerts" with the array of alerts to an object being written.
void write_alerts_json(const std::vector<Alert>& alerts, Json& object);
Json health_snapshot_json(const HealthStatus& status);

// A DeviceHealth from the bytes of the cache file (object or array form, nothing after it).
Result<DeviceHealth> read_device_health(std::string_view bytes);
Result<DeviceHealth> read_device_health_value(const Json& value);
// One alert of an upload reply; keys outside the four are ignored, a repeated key rejects.
Result<Alert> read_alert(const Json& value);

Json preferences_json(const Preferences& preferences);
std::string write_preferences_json(const Preferences& preferences);
// The reading rules of the preferences (object, or the array of the eleven values).
Result<Preferences> read_preferences(const Json& value);
Result<Preferences> read_preferences_text(std::string_view bytes);

Json notice_json(const Notice& notice);
Json write_notices_json(const std::vector<Notice>& notices);
Result<Notice> read_notice(const Json& value);
Json center_json(const Center& center);
// The centre file: {entries, cooldowns} (or their array); other outer keys are ignored, a
// cooldown key given twice keeps its later value. A notice the notice reader refuses, or a
// cooldown whose time is not an unsigned integer, is left out; only the outer shape can make
// the whole file unreadable.
Result<Center> read_center(std::string_view bytes);
// The same, with the number of notices and cooldowns that were left out.
struct CenterRead {
  Center center;
  std::size_t left_out = 0;
};
Result<CenterRead> read_center_counting(std::string_view bytes);

// Parses JSON like the strict reader, except that a key repeated in an object keeps its later
// value and the object records the repeated names under kRepeatedKeys (a name that no parsed
// text can hold, since it is not UTF-8).
inline constexpr std::string_view kRepeatedKeys = "\xff";
Result<Json> parse_json_noting_repeats(std::string_view text);
bool has_repeated_key(const Json& object, std::string_view key);
bool has_any_repeated_key(const Json& object);

// Replaces every ill-formed UTF-8 sequence with U+FFFD, so the text can be written as JSON.
std::string make_valid_utf8(std::string_view text);

}  // namespace kadrel::health
