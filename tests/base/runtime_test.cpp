#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace kadrel {
namespace {

using namespace std::chrono_literals;

// The bound of every wait here; each ends as soon as what it waits for happens.
constexpr auto kLimit = 30s;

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
  ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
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
  ASSERT_EQ(finished.get_future().wait_for(kLimit), std::future_status::ready);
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
  ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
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
  EXPECT_EQ(second.get_future().wait_for(kLimit), std::future_status::ready);
}

// Waits until `done` holds, or gives up at the limit.
template <class Condition>
bool eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BlockingPool, StartsThreadsForWorkAndLetsIdleOnesGo) {
  BlockingPool pool(8, 100ms);
  EXPECT_EQ(pool.threads(), 0u) << "no thread before any work";
  std::atomic<int> ran{0};
  for (int round = 0; round < 2; ++round) {  // a pool that went idle starts again
    // The jobs hold their threads until they are let go, so the count is read while it stands.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < 3; ++i) {
      pool.post([&ran, &running, released] {
        ++running;
        released.wait();
        ++ran;
      });
    }
    ASSERT_TRUE(eventually([&] { return running == 3; }));
    EXPECT_EQ(pool.threads(), 3u) << "one thread for each job, and no more";
    release.set_value();
    ASSERT_TRUE(eventually([&] { return ran == 3 * (round + 1); }));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle threads end";
  }
}

TEST(BlockingPool, StalledJobsDoNotHoldBackOthersBelowTheLimitAndQueueAtIt) {
  constexpr int kLimit = 4;
  BlockingPool pool(kLimit, 10s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stalled{0};
  for (int i = 0; i < kLimit - 1; ++i) {
    pool.post([released, &stalled] {
      ++stalled;
      released.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return stalled == kLimit - 1; }));
  std::atomic<int> quick{0};
  pool.post([&quick] { ++quick; });
  EXPECT_TRUE(eventually([&] { return quick == 1; })) << "a free thread under the limit runs it";

  // At the limit, a further job waits for a running one to end.
  pool.post([released, &stalled] {
    ++stalled;
    released.wait();
  });
  ASSERT_TRUE(eventually([&] { return stalled == kLimit; }));
  pool.post([&quick] { ++quick; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(quick, 1) << "no thread beyond the limit";
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kLimit));
  release.set_value();
  EXPECT_TRUE(eventually([&] { return quick == 2; }));
}

TEST(BlockingPool, StopWaitsForRunningJobsAndDropsQueuedOnes) {
  BlockingPool pool(1, 10s);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto dropped = std::make_shared<int>(0);
  pool.post([&started, &finished, released] {
    started.set_value();
    released.wait();
    finished = true;
  });
  std::atomic<bool> ran_queued{false};
  pool.post([&ran_queued, dropped] { ran_queued = true; });
  ASSERT_EQ(started.get_future().wait_for(kLimit), std::future_status::ready);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.stop();
    stopped = true;
  });
  // Once stop() has taken the threads and the queue, none is counted; the running job goes on
  // and stop() waits for it.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ran_queued);
  EXPECT_EQ(dropped.use_count(), 1) << "the queued job was destroyed";
  pool.post([&ran_queued] { ran_queued = true; });  // after stop: dropped, not run
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran_queued);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(Runtime, DefaultSizesDoNotFollowTheProcessorCount) {
  Runtime runtime;
  EXPECT_EQ(runtime.blocking_threads(), 0u) << "blocking threads start with the first job";
  std::promise<int> done;
  runtime.spawn_fn([&]() -> Task<void> {
    auto job = [] { return 7; };
    done.set_value(co_await runtime.blocking(std::move(job)));
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(future.get(), 7);
}

}  // namespace
}  // namespace kadrel
