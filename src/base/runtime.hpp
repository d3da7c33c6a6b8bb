#pragma once
// The asynchronous runtime: an io_context run by a few threads for tasks and asynchronous
// command bodies (C++20 coroutines), and a separate pool for blocking work (transfers,
// listeners, collection, child processes) that starts threads when work comes and lets them
// go when it stays idle.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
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
#include <asio/use_awaitable.hpp>

namespace kadrel {

template <class T = void>
using Task = asio::awaitable<T>;

// Threads for blocking jobs, started on demand up to a limit. A job waits only when `limit`
// jobs are running; a thread with nothing to do for `idle` ends, so a program at rest holds
// none. Jobs still queued at stop are destroyed without running.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;
  explicit BlockingPool(std::size_t limit, std::chrono::steady_clock::duration idle = std::chrono::seconds(30));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(Job job);
  // Lets the running jobs finish, ends every thread and drops what is still queued.
  void stop();
  // Threads alive now (running a job or waiting for one).
  std::size_t threads() const;

 private:
  void serve();
  void join_retired(std::unique_lock<std::mutex>& held);

  const std::size_t limit_;
  const std::chrono::steady_clock::duration idle_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;  // ended on their own, not yet joined
  std::size_t waiting_ = 0;
  bool stopped_ = false;
};

class Runtime {
 public:
  // The workers run coroutines, which wait without holding a thread: the program's tasks and
  // command bodies only hold theirs for short work, and the only waits for the UI thread (a
  // window created or the monitors read for the guidance overlay) last a few milliseconds. One
  // worker is enough, and it is cheaper at rest: with two, every timer wakes both threads
  // (one waits for events, the other runs the handler). 0 means the default. `blocking` bounds
  // the blocking jobs that run at once (the rest queue): every transfer (the page's calls to
  // the back end, the session refresh, the notification poll, the health upload, the engine's
  // signed requests, the update check and download), the sign-in listener, the health
  // collection and the screen diagnostic each hold a thread while they last, so the bound is
  // set well above what can stall together.
  static constexpr unsigned kDefaultWorkers = 1;
  static constexpr unsigned kDefaultBlocking = 32;
  explicit Runtime(unsigned workers = kDefaultWorkers, unsigned blocking = kDefaultBlocking);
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
          [](auto handler, BlockingPool* pool, F job) {
            pool->post([handler = std::move(handler), job = std::move(job)]() mutable {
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
          [](auto handler, BlockingPool* pool, F job) {
            pool->post([handler = std::move(handler), job = std::move(job)]() mutable {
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

  std::size_t blocking_threads() const { return pool_.threads(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// A function that resumes the awaiting coroutine of an async_initiate handler on its own
// executor; it may be called from any thread, once.
template <class Handler>
std::function<void()> resumer(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  return [handler = std::make_shared<Handler>(std::move(handler)), executor]() mutable {
    asio::post(executor, [handler]() mutable { std::move (*handler)(); });
  };
}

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
