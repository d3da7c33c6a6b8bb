#pragma once
// A value behind a mutex. A guard destroyed while an exception unwinds poisons the value:
// every later lock() answers nothing, so callers give their "... indisponible." sentence and
// the program goes on.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kadrel {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The guard, or nothing when the value is poisoned (the mutex is then released at once).
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return Guard(this, std::move(held));
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the value poisoned, as a panic inside a holder would (used by tests of callers).
  void poison() {
    std::lock_guard<std::mutex> held(mutex_);
    poisoned_.store(true, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kadrel
