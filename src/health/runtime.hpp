#pragma once
// The health runtime: its schedule as pure functions and one tick of the task.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "health/neighbours.hpp"
#include "app/health_records.hpp"
#include "health/upload.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

inline constexpr std::uint64_t kHealthTickMs = 5'000;
inline constexpr std::uint64_t kEnrollmentRecheckMs = 30'000;

struct HealthRuntimeState {
  std::uint64_t nextCollectAtMs = 0;
  std::uint64_t nextUploadAtMs = 0;
  std::uint64_t seenRevision = 0;
  std::uint32_t failureCount = 0;
  bool sharingOffAcknowledged = false;
};

// 30 s doubled per earlier failure, at most 1,800 s.
std::uint64_t retry_delay_seconds(std::uint32_t failures_before);
// Notes the revision counter; true (and everything due at once) when it changed.
bool take_revision(HealthRuntimeState& state, std::uint64_t revision);
bool collection_due(HealthRuntimeState& state, std::uint64_t revision, std::uint64_t now_ms);
bool upload_due(const HealthRuntimeState& state, bool agent, bool offline, std::uint64_t now_ms,
                bool sharing);
void on_upload_accepted(HealthRuntimeState& state, std::uint64_t now_ms, const Preferences& preferences);
// Schedules the retry and answers its time.
std::uint64_t on_upload_failed(HealthRuntimeState& state, std::uint64_t now_ms);

// The alert notice key: device id, type and volume id (empty when none) joined by colons.
std::string alert_notice_key(std::string_view device_id, const Alert& alert);

// What a tick calls outside this folder; tests give their own.
struct HealthRuntimeDeps {
  std::function<Task<Result<DeviceHealth>>(App&)> collect;
  std::function<Result<std::optional<Enrollment>>(App&)> enrollment;
  std::function<Task<UploadOutcome>(App&, const Enrollment&, const DeviceHealth&, const Preferences&)> upload;
};
HealthRuntimeDeps default_health_runtime_deps();

// One tick; false when the task must end (the preferences lock is poisoned).
Task<bool> health_tick(App& app, HealthRuntimeState& state, const HealthRuntimeDeps& deps);

}  // namespace kadrel::health
