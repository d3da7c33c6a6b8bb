#pragma once
// Bounds an exchange by a total time limit: the caller resumes at the limit even when the
// transfer itself is stalled (it then finishes, or gives up, on its own).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/runtime.hpp"

namespace kadrel::health {

inline constexpr std::chrono::milliseconds kTimeLimitStep{50};

// The exchange's result, or none once `limit` has passed.
template <class T>
Task<std::optional<T>> within_time_limit(Runtime& runtime, Task<T> exchange, std::chrono::milliseconds limit) {
  struct Outcome {
    std::mutex mutex;
    std::optional<T> value;
    std::atomic<bool> done{false};
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(
      runtime.context(),
      [outcome, exchange = std::move(exchange)]() mutable -> Task<void> {
        auto value = co_await std::move(exchange);
        std::lock_guard<std::mutex> held(outcome->mutex);
        outcome->value.emplace(std::move(value));
        outcome->done.store(true);
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outcome->done.load() && std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(kTimeLimitStep);
  }
  std::lock_guard<std::mutex> held(outcome->mutex);
  co_return std::move(outcome->value);
}

}  // namespace kadrel::health
