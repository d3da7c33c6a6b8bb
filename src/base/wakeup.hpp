#pragma once
// A wake-up for one waiting coroutine: `notify` from any thread resumes the coroutine waiting in
// `wait`, or lets its next `wait` return at once. Nothing is held while it waits: no thread, no
// timer.
#include <functional>
#include <mutex>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace kadrel {

class Wakeup {
 public:
  Task<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::function<void()> resume = resumer(std::move(handler));
          std::unique_lock<std::mutex> held(mutex_);
          if (pending_) {
            pending_ = false;
            held.unlock();
            resume();
          } else {
            waiter_ = std::move(resume);
          }
        },
        asio::use_awaitable);
  }

  void notify() {
    std::function<void()> resume;
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (!waiter_) {
        pending_ = true;
        return;
      }
      resume = std::move(waiter_);
      waiter_ = nullptr;
    }
    resume();
  }

 private:
  std::mutex mutex_;  // held only to look at the waiter
  std::function<void()> waiter_;
  bool pending_ = false;
};

}  // namespace kadrel
