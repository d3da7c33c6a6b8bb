#include "health/runtime.hpp"

#include <algorithm>
#include <exception>

#include "base/files.hpp"
#include "health/centre.hpp"
#include "health/collect.hpp"
#include "health/services.hpp"
#include "health/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"
#include "pilot/scenario.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::health {
namespace {

constexpr std::string_view kOffline = "DEVICE_OFFLINE";

std::uint64_t after(std::uint64_t now_ms, std::uint64_t delta_ms) {
  return now_ms > UINT64_MAX - delta_ms ? UINT64_MAX : now_ms + delta_ms;
}

bool offline_now(App& app) {
  auto scenario = pilot::current_pilot_scenario(app);
  return scenario && *scenario == kOffline;
}

// Writes the cache file; every failure is dropped.
void write_health_cache(App& app, const DeviceHealth& health) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return;
  auto bytes = dump_json(device_health_json(health));
  if (!bytes) return;
  (void)write_state_bytes(*folder / texts::kHealthFile, *bytes);
}

}  // namespace

std::uint64_t retry_delay_seconds(std::uint32_t failures_before) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures_before, 6);
  return std::min<std::uint64_t>(30ull << doublings, 1'800);
}

bool take_revision(HealthRuntimeState& state, std::uint64_t revision) {
  if (revision == state.seenRevision) return false;
  state.seenRevision = revision;
  state.sharingOffAcknowledged = false;
  state.nextCollectAtMs = 0;
  state.nextUploadAtMs = 0;
  return true;
}

bool collection_due(HealthRuntimeState& state, std::uint64_t revision, std::uint64_t now_ms) {
  if (take_revision(state, revision)) return true;
  return now_ms >= state.nextCollectAtMs;
}

bool upload_due(const HealthRuntimeState& state, bool agent, bool offline, std::uint64_t now_ms,
                bool sharing) {
  return agent && !offline && now_ms >= state.nextUploadAtMs &&
         (sharing || !state.sharingOffAcknowledged);
}

void on_upload_accepted(HealthRuntimeState& state, std::uint64_t now_ms, const Preferences& preferences) {
  state.failureCount = 0;
  state.sharingOffAcknowledged = !preferences.healthSharingEnabled;
  state.nextUploadAtMs = after(now_ms, preferences.collectionIntervalSeconds * 1000);
}

std::uint64_t on_upload_failed(HealthRuntimeState& state, std::uint64_t now_ms) {
  state.nextUploadAtMs = after(now_ms, retry_delay_seconds(state.failureCount) * 1000);
  if (state.failureCount != UINT32_MAX) ++state.failureCount;
  return state.nextUploadAtMs;
}

std::string alert_notice_key(std::string_view device_id, const Alert& alert) {
  std::string key(device_id);
  key.append(":").append(alert.type).append(":").append(alert.volumeId.value_or(""));
  return key;
}

HealthRuntimeDeps default_health_runtime_deps() {
  HealthRuntimeDeps deps;
  deps.collect = [](App& app) -> Task<Result<DeviceHealth>> {
    if (app.platform.facts == nullptr) co_return fail(texts::kCollectionUnavailable);
    const std::uint64_t now = now_unix_ms(app.clock);
    co_return co_await app.runtime.blocking([&app, now]() -> Result<DeviceHealth> {
      try {
        return collect_device_health(*app.platform.facts, now);
      } catch (const std::exception&) {
        return fail(texts::kCollectionUnavailable);
      }
    });
  };
  deps.enrollment = [](App& app) { return read_enrollment(app); };
  deps.upload = [](App& app, const Enrollment& enrollment, const DeviceHealth& health,
                   const Preferences& preferences) {
    return send_health_upload(app, enrollment, health, preferences);
  };
  return deps;
}

Task<bool> health_tick(App& app, HealthRuntimeState& state, const HealthRuntimeDeps& deps) {
  const std::uint64_t now = now_unix_ms(app.clock);
  Preferences preferences;
  {
    auto held = app.health.preferences.lock();
    if (!held) co_return false;
    preferences = **held;
  }

  if (collection_due(state, app.health.revision.load(), now)) {
    const auto scenario = pilot::current_pilot_scenario(app);
    auto collected = co_await deps.collect(app);
    if (!collected) {
      if (auto status = app.health.status.lock()) {
        technical::record_diagnostic(app, texts::kEventCollect, texts::kOutcomeUnavailable);
        (*status)->error = texts::kCollectionUnavailable;
      }
    } else {
      apply_pilot_replacement(*collected, scenario);
      technical::record_diagnostic(app, texts::kEventCollect, texts::kOutcomeOk);
      if (!scenario) write_health_cache(app, *collected);
      if (auto status = app.health.status.lock()) {
        (*status)->health = std::move(*collected);
        (*status)->simulation = scenario;
      }
    }
    state.nextCollectAtMs = after(now, preferences.collectionIntervalSeconds * 1000);
  }

  if (offline_now(app)) {
    if (auto status = app.health.status.lock()) {
      (*status)->connected = false;
      (*status)->nextRetryAtMs.reset();
      (*status)->error = texts::kOfflineSimulation;
    }
  }

  if (!upload_due(state, is_agent_role(app), offline_now(app), now, preferences.healthSharingEnabled)) {
    co_return true;
  }

  std::optional<DeviceHealth> record;
  if (auto status = app.health.status.lock()) {
    if ((*status)->health) record = copy_device_health(*(*status)->health);
  }
  auto enrollment = deps.enrollment(app);
  if (!enrollment || !*enrollment || !record) {
    state.nextUploadAtMs = after(now, kEnrollmentRecheckMs);
    co_return true;
  }
  const Enrollment enrolled = **enrollment;
  if (auto status = app.health.status.lock()) (*status)->deviceId = enrolled.deviceId;

  auto outcome = co_await deps.upload(app, enrolled, *record, preferences);
  if (outcome) {
    on_upload_accepted(state, now, preferences);
    if (outcome->alerts) {
      for (const auto& alert : *outcome->alerts) {
        post_preset_notice(app, alert.type, alert_notice_key(enrolled.deviceId, alert),
                           outcome->cooldownSeconds);
      }
    }
    if (auto status = app.health.status.lock()) {
      if (outcome->alerts) (*status)->alerts = *outcome->alerts;
      (*status)->connected = true;
      (*status)->lastSentAtMs = now;
      (*status)->nextRetryAtMs.reset();
      (*status)->error.reset();
    }
  } else {
    technical::record_diagnostic(app, texts::kEventRetry, texts::kOutcomeScheduled);
    const std::uint64_t retry_at = on_upload_failed(state, now);
    if (auto status = app.health.status.lock()) {
      (*status)->connected = false;
      (*status)->nextRetryAtMs = retry_at;
      (*status)->error = outcome.error();
    }
  }
  co_return true;
}

Task<void> health_runtime(App& app) {
  HealthRuntimeState state;
  const HealthRuntimeDeps deps = default_health_runtime_deps();
  while (co_await health_tick(app, state, deps)) {
    co_await sleep_for(std::chrono::milliseconds(kHealthTickMs));
  }
}

}  // namespace kadrel::health
