#pragma once
// Back-end notification polling: one cycle and its schedule.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

inline constexpr std::uint32_t kPollTickSeconds = 5;
inline constexpr std::size_t kMaxPolledNotifications = 50;
inline constexpr std::size_t kMaxBackendIdBytes = 100;
inline constexpr std::uint64_t kBackendNoticeCooldown = 604'800;
// One stalled request must not stop the polling: past this, it counts as failed.
inline constexpr std::chrono::milliseconds kPollTotalLimit{60'000};

struct PollState {
  std::uint32_t failureCount = 0;
};

// Ticks of 5 s before the next cycle: 9 after a fetch that succeeded, else 45 s doubled per
// failure in a row up to four times.
std::uint32_t poll_wait_ticks(bool fetched, std::uint32_t failures);

// The two requests of a cycle; tests give their own.
struct PollDeps {
  std::function<Task<Result<Json>>(App&)> fetch;
  std::function<Task<Status>(App&, const std::string& backend_id)> report_read;
};
// The relay's requests, each abandoned (and its transfer ended) past `limit`.
PollDeps default_poll_deps(std::chrono::milliseconds limit = kPollTotalLimit);

// One cycle up to the journal line (steps 1 to 6); true when the fetch succeeded.
Task<bool> poll_cycle(App& app, PollState& state, const PollDeps& deps);
// Posts the unread notifications of a fetched reply, last to first.
void post_backend_notifications(App& app, const Json& reply);

}  // namespace kadrel::health
