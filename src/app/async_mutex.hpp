#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking a worker,
// and the lock is never held by a thread across a wait. Works with any executor.
#include <deque>
#include <functional>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace kadrel::engine {

class AsyncMutex {
 public:
  class Lock {
   public:
    explicit Lock(AsyncMutex* owner) : owner_(owner) {}
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    AsyncMutex* owner_;
  };

  // Suspends until the mutex is free; the returned lock releases it when dropped.
  Task<Lock> acquire() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::function<void()> resume = resumer(std::move(handler));
          std::unique_lock<std::mutex> held(mutex_);
          if (!locked_) {
            locked_ = true;
            held.unlock();
            resume();
          } else {
            waiting_.push_back(std::move(resume));
          }
        },
        asio::use_awaitable);
    co_return Lock(this);
  }

 private:
  void release() {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (waiting_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();  // ownership passes to the next waiter
  }

  std::mutex mutex_;  // held only to look at the queue
  bool locked_ = false;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace kadrel::engine
