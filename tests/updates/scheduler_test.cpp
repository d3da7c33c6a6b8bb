#include "updates/scheduler.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/app.hpp"
#include "support/test_app.hpp"
#include "updates/state.hpp"

namespace kadrel::updates {
namespace {

TEST(UpdateScheduler, IntervalByStatus) {
  struct Case {
    std::optional<std::string_view> status;
    std::uint32_t failures;
    std::optional<std::uint64_t> interval;
  };
  const Case cases[] = {
      {"OFFLINE", 0, 60'000},      {"OFFLINE", 1, 120'000},       {"ERROR", 2, 240'000},
      {"ERROR", 3, 480'000},       {"OFFLINE", 4, 960'000},       {"OFFLINE", 5, 1'800'000},
      {"ERROR", 6, 1'800'000},     {"OFFLINE", 4'294'967'295u, 1'800'000},
      {"WAITING_ASSISTANCE", 0, 30'000}, {"WAITING_ASSISTANCE", 7, 30'000},
      {"READY", 0, std::nullopt},  {"READY", 9, std::nullopt},
      {"UP_TO_DATE", 3, 21'600'000}, {"", 0, 21'600'000},       {"CHECKING", 0, 21'600'000},
      {"DOWNLOADING", 2, 21'600'000}, {"INSTALLING", 0, 21'600'000}, {std::nullopt, 4, 21'600'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduled_interval_ms(c.status, c.failures), c.interval)
        << c.status.value_or("<unreadable>") << " after " << c.failures;
  }
}

TEST(UpdateScheduler, DueDecisions) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    SchedulerMemory memory;
    bool automatic;
    std::optional<std::string_view> status;
    std::uint64_t now_ms;
    bool due;
  };
  const Case cases[] = {
      {"first tick", {0, 0}, true, "", now, true},
      {"first tick, automatic updates off", {0, 0}, false, "", now, false},
      {"prepared update", {0, 0}, true, "READY", now, false},
      {"6 h not yet", {now - 21'599'999, 0}, true, "UP_TO_DATE", now, false},
      {"6 h reached", {now - 21'600'000, 0}, true, "UP_TO_DATE", now, true},
      {"waiting, 29.999 s", {now - 29'999, 0}, true, "WAITING_ASSISTANCE", now, false},
      {"waiting, 30 s", {now - 30'000, 0}, true, "WAITING_ASSISTANCE", now, true},
      {"offline left by the page, no failure yet", {now - 60'000, 0}, true, "OFFLINE", now, true},
      {"offline after one failure, 60 s", {now - 60'000, 1}, true, "OFFLINE", now, false},
      {"offline after one failure, 120 s", {now - 120'000, 1}, true, "OFFLINE", now, true},
      {"clock went back before the last run", {now + 5'000, 0}, true, "OFFLINE", now, false},
      {"clock before 1970", {now, 0}, true, "UP_TO_DATE", 0, false},
      {"unreadable state, first tick", {0, 0}, true, std::nullopt, now, true},
      {"unreadable state, 1 h later", {now - 3'600'000, 1}, true, std::nullopt, now, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduled_check_due(c.memory, c.automatic, c.status, c.now_ms), c.due) << c.name;
  }
}

TEST(UpdateScheduler, FailuresFollowTheStatusLeft) {
  SchedulerMemory memory;
  record_scheduled_check(memory, 10, "OFFLINE");
  record_scheduled_check(memory, 20, "ERROR");
  record_scheduled_check(memory, 30, std::nullopt);
  EXPECT_EQ(memory.failures, 3u);
  EXPECT_EQ(memory.lastRun, 30u);
  record_scheduled_check(memory, 40, "CHECKING");  // a check refused because another ran
  EXPECT_EQ(memory.failures, 0u);
  memory.failures = 4'294'967'295u;
  record_scheduled_check(memory, 50, "OFFLINE");
  EXPECT_EQ(memory.failures, 4'294'967'295u);
}

// Ticks every 30 s from `start_ms` for `ticks` ticks; `outcome` gives the status each check
// leaves. Answers the seconds after start at which checks ran.
std::vector<std::int64_t> run_ticks(testing::TestApp& t, int ticks, std::function<std::string(int)> outcome) {
  const std::int64_t start_ms = 1'700'000'000'000;
  std::vector<std::int64_t> runs;
  SchedulerMemory memory;
  int checks = 0;
  const CheckRunner check = [&](App& app) -> Task<void> {
    const std::string status = outcome(checks++);
    set_update_status(app, status, std::nullopt);
    runs.push_back((now_unix_ms(app.clock) - start_ms) / 1'000);
    co_return;
  };
  for (int i = 1; i <= ticks; ++i) {
    t.clock.set_ms(start_ms + i * 30'000);
    asio::io_context context;
    asio::co_spawn(context, scheduler_pass(t.app(), memory, check), asio::detached);
    context.run();
  }
  return runs;
}

TEST(UpdateScheduler, BacksOffWhileTheChannelIsUnreachable) {
  testing::TestApp t;
  const auto runs = run_ticks(t, 200, [](int n) { return n < 7 ? "OFFLINE" : "UP_TO_DATE"; });
  // 120, 240, 480, 960, 1800, 1800 s after each failure, then 6 h once a check succeeds.
  const std::vector<std::int64_t> expected{30, 150, 390, 870, 1830, 3630, 5430};
  ASSERT_GE(runs.size(), expected.size());
  EXPECT_EQ(std::vector<std::int64_t>(runs.begin(), runs.begin() + 7), expected);
  EXPECT_EQ(runs.size(), 7u);  // the 7th succeeded at 5430 s: the next is due at 27030 s
}

TEST(UpdateScheduler, SixHoursWhileUpToDate) {
  testing::TestApp t;
  const auto runs = run_ticks(t, 2 * 21'600 / 30 + 2, [](int) { return "UP_TO_DATE"; });
  EXPECT_EQ(runs, (std::vector<std::int64_t>{30, 30 + 21'600, 30 + 2 * 21'600}));
}

TEST(UpdateScheduler, EveryTickWhileAnAssistanceWaits) {
  testing::TestApp t;
  const auto runs = run_ticks(t, 5, [](int) { return "WAITING_ASSISTANCE"; });
  EXPECT_EQ(runs, (std::vector<std::int64_t>{30, 60, 90, 120, 150}));
}

TEST(UpdateScheduler, NeverWhileReadyOrSwitchedOff) {
  {
    testing::TestApp t;
    set_update_status(t.app(), "READY", std::nullopt);
    EXPECT_TRUE(run_ticks(t, 2'000, [](int) { return "READY"; }).empty());
  }
  {
    testing::TestApp t;
    (*t->health.preferences.lock())->automaticUpdates = false;
    EXPECT_TRUE(run_ticks(t, 100, [](int) { return "UP_TO_DATE"; }).empty());
  }
  {
    testing::TestApp t;
    t->health.preferences.poison();
    EXPECT_TRUE(run_ticks(t, 100, [](int) { return "UP_TO_DATE"; }).empty());
  }
}

TEST(UpdateScheduler, CheckOfThePageLeavingOfflineGivesSixtySeconds) {
  testing::TestApp t;
  const std::int64_t start_ms = 1'700'000'000'000;
  SchedulerMemory memory{static_cast<std::uint64_t>(start_ms), 0};  // own check at start, succeeded
  set_update_status(t.app(), "OFFLINE", std::nullopt);               // then the page's check failed
  int checks = 0;
  const CheckRunner check = [&](App&) -> Task<void> {
    ++checks;
    co_return;
  };
  for (const auto& [at, expected] : {std::pair{30'000, 0}, std::pair{60'000, 1}}) {
    t.clock.set_ms(start_ms + at);
    asio::io_context context;
    asio::co_spawn(context, scheduler_pass(t.app(), memory, check), asio::detached);
    context.run();
    EXPECT_EQ(checks, expected) << at;
  }
  // The page's OFFLINE is still there after the run: it counts as the scheduler's failure.
  EXPECT_EQ(memory.failures, 1u);
}

}  // namespace
}  // namespace kadrel::updates
