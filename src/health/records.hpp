#pragma once
// The health records and the notification centre as kept in HealthState.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
