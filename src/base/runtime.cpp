#include "base/runtime.hpp"

#include <asio/this_coro.hpp>

namespace kadrel {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : work_(asio::make_work_guard(io_)), pool_(blocking == 0 ? 1 : blocking) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  pool_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  pool_.join();
}

Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kadrel
