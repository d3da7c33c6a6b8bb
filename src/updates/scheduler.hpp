#pragma once
// The automatic check's decisions, as pure functions of the scheduler's memory, the user's
// preference, the update status and the time, and the pass that applies them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::updates {

inline constexpr std::chrono::milliseconds kSchedulerTick{30'000};
inline constexpr std::uint64_t kRegularIntervalMs = 21'600'000;           // 6 h
inline constexpr std::uint64_t kWaitingAssistanceIntervalMs = 30'000;
inline constexpr std::uint64_t kBackoffBaseSeconds = 60;
inline constexpr std::uint64_t kBackoffCapSeconds = 1'800;
inline constexpr std::uint32_t kBackoffMaxExponent = 5;

// What the scheduler remembers of its own checks.
struct SchedulerMemory {
  std::uint64_t lastRun = 0;   // Unix ms at which its last check ended; 0 before the first
  std::uint32_t failures = 0;  // consecutive own checks that ended OFFLINE or ERROR (saturating)
};

// The interval before the next check for a status; none for READY (no check while an update
// is prepared). `status` none stands for an unreadable snapshot.
std::optional<std::uint64_t> scheduled_interval_ms(std::optional<std::string_view> status, std::uint32_t failures);

// Whether the scheduler runs a check now.
bool scheduled_check_due(const SchedulerMemory& memory, bool automatic_updates,
                         std::optional<std::string_view> status, std::uint64_t now_ms);

// After its own check: the time it ended and the status it left (none when unreadable).
void record_scheduled_check(SchedulerMemory& memory, std::uint64_t now_ms, std::optional<std::string_view> status_after);

// One tick: reads the preference and the status, runs `check` when due and records it.
using CheckRunner = std::function<Task<void>(App&)>;
Task<void> scheduler_pass(App& app, SchedulerMemory& memory, const CheckRunner& check);

// The check the scheduler and the tray run, its result dropped.
Task<void> run_update_check_dropping_result(App& app);

}  // namespace kadrel::updates
