// The redirect wait sleeps while nothing happens: its thread is not woken to look for a cancel,
// and a cancel, before or during the wait, ends it at once. Linux only: it reads how often the
// waiting thread ran from /proc.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/loopback.hpp"
#include "auth/texts.hpp"
#include "support/proc_files.hpp"

namespace kadrel::auth {
namespace {

using namespace std::chrono_literals;

const std::string kState = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_";

// How many times the thread was given a processor (the third figure of its schedstat).
std::uint64_t runs_of(pid_t thread) {
  const auto text = kadrel::testing::read_proc_file("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  unsigned long long on_cpu = 0, waited = 0, runs = 0;
  if (!text || std::sscanf(text->c_str(), "%llu %llu %llu", &on_cpu, &waited, &runs) != 3) return 0;
  return runs;
}

// Whether the thread sleeps (state "S" in its stat line).
bool asleep(pid_t thread) {
  const auto stat = kadrel::testing::process_stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  return stat && stat->state == 'S';
}

struct Waiting {
  std::shared_ptr<RedirectCancel> cancel = std::make_shared<RedirectCancel>();
  std::atomic<pid_t> thread{0};
  std::future<Result<std::string>> result;

  void start() {
    auto opened = LoopbackListener::open();
    ASSERT_TRUE(opened);
    result = std::async(std::launch::async, [listener = std::move(*opened), this]() mutable {
      thread = ::gettid();
      return wait_for_redirect(std::move(listener), kState, cancel);
    });
  }
  Result<std::string> finish() {
    if (result.wait_for(20s) != std::future_status::ready) {
      cancel->cancel();
      ADD_FAILURE() << "the wait did not end at its cancel";
    }
    return result.get();
  }
  ~Waiting() {
    cancel->cancel();
    if (result.valid()) result.wait();
  }
};

TEST(LoopbackSleep, TheWaitSleepsUntilItsCancel) {
  Waiting waiting;
  waiting.start();
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while ((waiting.thread == 0 || !asleep(waiting.thread)) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(asleep(waiting.thread)) << "the wait never slept";
  const std::uint64_t before = runs_of(waiting.thread);
  std::this_thread::sleep_for(1s);
  // Looking for the cancel every 40 ms would be some 25 runs.
  EXPECT_LE(runs_of(waiting.thread) - before, 2u) << "the wait woke while nothing happened";
  waiting.cancel->cancel();
  waiting.cancel->cancel();  // a second cancel changes nothing
  auto cancelled = waiting.finish();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), texts::kCancelled);
}

TEST(LoopbackSleep, ACancelBeforeTheWaitEndsItAtOnce) {
  Waiting waiting;
  waiting.cancel->cancel();
  waiting.start();
  auto cancelled = waiting.finish();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), texts::kCancelled);
}

}  // namespace
}  // namespace kadrel::auth
