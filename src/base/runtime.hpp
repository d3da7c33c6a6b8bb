#pragma once
// The asynchronous runtime: an io_context run by one thread per processor for tasks and
// asynchronous command bodies (C++20 coroutines), and a separate pool for blocking work
// (transfers, listeners, collection, child processes).
#include <chrono>
#include <exception>
#include <optional>
#include <variant>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace kadrel {

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // workers 0 means one per processor; the blocking pool is sized so that stalled transfers
  // cannot starve it.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 32);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a coroutine nobody awaits. An exception escaping it is swallowed: every task and
  // body turns its own failures into sentences before that.
  void spawn(Task<void> task);
  template <class F>
  void spawn_fn(F&& make_task) {
    asio::co_spawn(io_, std::forward<F>(make_task), [](std::exception_ptr) {});
  }

  // Runs a blocking function on the pool and resumes the awaiting coroutine, on its own
  // executor, with the function's result (which must be default-constructible, or void). An
  // exception of the function is rethrown in the coroutine.
  //
  // g++ 12 destroys a capturing lambda written inside a co_await expression twice. Name the
  // job first and move it in:
  //   auto job = [path] { return read(path); };
  //   auto bytes = co_await app.runtime.blocking(std::move(job));
  template <class F>
  auto blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
          [](auto handler, asio::thread_pool* pool, F job) {
            asio::post(*pool, [handler = std::move(handler), job = std::move(job)]() mutable {
              std::exception_ptr error;
              try {
                job();
              } catch (...) {
                error = std::current_exception();
              }
              auto executor = asio::get_associated_executor(handler);
              asio::post(executor, [handler = std::move(handler), error]() mutable { handler(error); });
            });
          },
          asio::use_awaitable, &pool_, std::move(fn));
    } else {
      static_assert(std::is_default_constructible_v<R>, "blocking work must return a default-constructible value");
      return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
          [](auto handler, asio::thread_pool* pool, F job) {
            asio::post(*pool, [handler = std::move(handler), job = std::move(job)]() mutable {
              std::exception_ptr error;
              R value{};
              try {
                value = job();
              } catch (...) {
                error = std::current_exception();
              }
              auto executor = asio::get_associated_executor(handler);
              asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                handler(error, std::move(value));
              });
            });
          },
          asio::use_awaitable, &pool_, std::move(fn));
    }
  }

  // Stops the workers and the pool and waits for them (used by tests and at exit).
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Waits on the current coroutine's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration delay);

// Runs `pass` forever; each wait counts from the end of the pass, and the pass returns the
// delay before the next one.
template <class Pass>
Task<void> run_periodic(Pass pass) {
  for (;;) {
    const std::chrono::steady_clock::duration delay = co_await pass();
    co_await sleep_for(delay);
  }
}

}  // namespace kadrel
