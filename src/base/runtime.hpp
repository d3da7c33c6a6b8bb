#pragma once
// The asynchronous runtime: an io_context run by one thread per processor for tasks and
// asynchronous command bodies (C++20 coroutines), and a separate pool for blocking work
// (transfers, listeners, collection, child processes).
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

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

  // Runs a blocking function on the pool and resumes the awaiting coroutine with its result.
  template <class F>
  auto blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        pool_.get_executor(),
        [fn = std::move(fn)]() mutable -> Task<R> {
          if constexpr (std::is_void_v<R>) {
            fn();
            co_return;
          } else {
            co_return fn();
          }
        },
        asio::use_awaitable);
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
