#pragma once
// Bounds an exchange by a total time limit. The exchange is made with a cancellation of its
// own; at the limit the cancellation ends the transfer, so its connection closes and its
// blocking-pool thread is free again, and the caller resumes with nothing once the exchange
// has wound down (at most `kWindDownLimit` later), so a retry never runs beside it. The caller
// waits for whichever comes first, the exchange's end or the limit; nothing polls.
//
//   auto start = [&](std::shared_ptr<http::Cancellation> cancellation) {
//     request.cancellation = std::move(cancellation);
//     return client.send(std::move(request));
//   };
//   auto sent = co_await within_time_limit(app.runtime, std::move(start), limit);  // none: expired
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/http.hpp"
#include "base/runtime.hpp"

namespace kadrel::health {

// How long a caller that gave up waits for the cancelled exchange to end: a transfer ends at
// once, so only an exchange stuck in something no cancellation reaches takes it.
inline constexpr std::chrono::milliseconds kWindDownLimit{2'000};

template <class T>
struct TaskValue;
template <class T>
struct TaskValue<Task<T>> {
  using type = T;
};

// The exchange's result, or none once `limit` has passed (the exchange is cancelled then).
template <class Start,
          class T = typename TaskValue<std::invoke_result_t<Start&, std::shared_ptr<http::Cancellation>>>::type>
Task<std::optional<T>> within_time_limit(Runtime& runtime, Start start, std::chrono::milliseconds limit) {
  // One message each from the exchange's end (true) and the limit (false); the first one read
  // decides. The channel is safe to send to from any thread.
  using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  struct Outcome {
    explicit Outcome(const asio::any_io_executor& executor) : signal(executor, 2) {}
    std::mutex mutex;
    std::optional<T> value;
    Signal signal;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<Outcome>(executor);
  auto cancellation = std::make_shared<http::Cancellation>();
  auto exchange = start(cancellation);
  auto run = [outcome, exchange = std::move(exchange)]() mutable -> Task<void> {
    auto value = co_await std::move(exchange);
    {
      std::lock_guard<std::mutex> held(outcome->mutex);
      outcome->value.emplace(std::move(value));
    }
    (void)outcome->signal.try_send(std::error_code(), true);
  };
  asio::co_spawn(runtime.context(), std::move(run), asio::detached);

  asio::steady_timer deadline(executor, limit);
  auto expire = [outcome](std::error_code error) {
    if (!error) (void)outcome->signal.try_send(std::error_code(), false);
  };
  deadline.async_wait(expire);
  const bool finished = co_await outcome->signal.async_receive(asio::use_awaitable);
  deadline.cancel();
  if (finished) {
    std::lock_guard<std::mutex> held(outcome->mutex);
    co_return std::move(outcome->value);
  }
  cancellation->cancel();
  deadline.expires_after(kWindDownLimit);
  deadline.async_wait(std::move(expire));
  (void)co_await outcome->signal.async_receive(asio::use_awaitable);  // ended, or past the wind-down
  deadline.cancel();
  co_return std::nullopt;
}

}  // namespace kadrel::health
