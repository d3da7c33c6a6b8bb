#include "updates/scheduler.hpp"

#include <algorithm>
#include <limits>

#include "app/app.hpp"
#include "updates/check.hpp"
#include "updates/state.hpp"
#include "updates/texts.hpp"

namespace kadrel::updates {
namespace {

bool failed_status(std::optional<std::string_view> status) {
  return !status || *status == kStatusOffline || *status == kStatusError;
}

bool automatic_updates_enabled(App& app) {
  auto preferences = app.health.preferences.lock();
  return preferences && (*preferences)->automaticUpdates;
}

std::optional<std::string> current_status(App& app) {
  auto snapshot = update_snapshot(app);
  if (!snapshot) return std::nullopt;
  return std::move(snapshot->status);
}

}  // namespace

std::optional<std::uint64_t> scheduled_interval_ms(std::optional<std::string_view> status, std::uint32_t failures) {
  const std::string_view s = status.value_or(kStatusNone);
  if (s == kStatusReady) return std::nullopt;
  if (s == kStatusWaitingAssistance) return kWaitingAssistanceIntervalMs;
  if (s == kStatusOffline || s == kStatusError) {
    const std::uint32_t n = std::min(failures, kBackoffMaxExponent);
    return std::min(kBackoffBaseSeconds << n, kBackoffCapSeconds) * 1'000;
  }
  return kRegularIntervalMs;
}

bool scheduled_check_due(const SchedulerMemory& memory, bool automatic_updates,
                         std::optional<std::string_view> status, std::uint64_t now_ms) {
  if (!automatic_updates) return false;
  const auto interval = scheduled_interval_ms(status, memory.failures);
  if (!interval) return false;
  const std::uint64_t elapsed = now_ms > memory.lastRun ? now_ms - memory.lastRun : 0;
  return elapsed >= *interval;
}

void record_scheduled_check(SchedulerMemory& memory, std::uint64_t now_ms, std::optional<std::string_view> status_after) {
  memory.lastRun = now_ms;
  if (failed_status(status_after)) {
    if (memory.failures < std::numeric_limits<std::uint32_t>::max()) ++memory.failures;
  } else {
    memory.failures = 0;
  }
}

Task<void> scheduler_pass(App& app, SchedulerMemory& memory, const CheckRunner& check) {
  const bool automatic = automatic_updates_enabled(app);
  const std::optional<std::string> status = current_status(app);
  if (!scheduled_check_due(memory, automatic, status, now_unix_ms(app.clock))) co_return;
  co_await check(app);
  const std::optional<std::string> after = current_status(app);
  record_scheduled_check(memory, now_unix_ms(app.clock), after);
}

Task<void> run_update_check_dropping_result(App& app) {
  try {
    Result<UpdateSnapshot> ignored = co_await run_update_check(app);
    (void)ignored;
  } catch (const std::exception&) {
    // The check's outcome is in the state; nothing else to tell.
  }
}

}  // namespace kadrel::updates
