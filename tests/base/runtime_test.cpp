#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace kadrel {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesWithItsResult) {
  Runtime runtime(1, 2);
  std::promise<std::pair<int, bool>> done;
  auto worker_id = std::make_shared<std::thread::id>();
  runtime.spawn_fn([&]() -> Task<void> {
    *worker_id = std::this_thread::get_id();
    const auto blocking_id = std::make_shared<std::thread::id>();
    auto job = [blocking_id] {
      *blocking_id = std::this_thread::get_id();
      return 42;
    };
    int value = co_await runtime.blocking(std::move(job));
    done.set_value({value, *blocking_id != *worker_id});
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [value, elsewhere] = future.get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(elsewhere);
}

TEST(Runtime, PeriodicWaitCountsFromTheEndOfEachPass) {
  Runtime runtime(2, 2);
  std::atomic<int> passes{0};
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
  std::mutex mutex;
  std::promise<void> finished;
  runtime.spawn_fn([&]() -> Task<void> {
    co_await run_periodic([&]() -> Task<std::chrono::steady_clock::duration> {
      {
        std::lock_guard<std::mutex> held(mutex);
        starts.push_back(std::chrono::steady_clock::now());
      }
      co_await sleep_for(30ms);  // the pass itself takes time
      {
        std::lock_guard<std::mutex> held(mutex);
        ends.push_back(std::chrono::steady_clock::now());
      }
      if (++passes == 3) finished.set_value();
      co_return 20ms;
    });
  });
  ASSERT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
  runtime.stop();
  std::lock_guard<std::mutex> held(mutex);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(starts[i] - ends[i - 1], 20ms);
}

Task<int> fails_on_the_pool(Runtime& runtime) {
  auto job = []() -> int { throw std::runtime_error("pool"); };
  try {
    co_return co_await runtime.blocking(std::move(job));
  } catch (const std::runtime_error&) {
    co_return -1;
  }
}

TEST(Runtime, ExceptionOfBlockingWorkIsRethrownInTheCoroutine) {
  Runtime runtime(1, 1);
  std::promise<int> done;
  asio::co_spawn(runtime.context(), fails_on_the_pool(runtime),
                 [&](std::exception_ptr, int value) { done.set_value(value); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), -1);
}

TEST(Runtime, EscapingExceptionDoesNotStopOtherTasks) {
  Runtime runtime(1, 1);
  std::promise<void> second;
  runtime.spawn_fn([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  runtime.spawn_fn([&]() -> Task<void> {
    second.set_value();
    co_return;
  });
  EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace kadrel
