#pragma once
// Wall-clock readings as Unix time. The clock is injectable so tests can set it anywhere,
// before 1970 included.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace kadrel {

inline constexpr const char* kClockInvalid = "Horloge système invalide.";

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch; negative before 1970.
  virtual std::int64_t now_unix_ns() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ns() const override;
};

// A clock that stays where it is set, for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_ms = 1'700'000'000'000) : ns_(unix_ms * 1'000'000) {}
  std::int64_t now_unix_ns() const override { return ns_.load(); }
  void set_ns(std::int64_t ns) { ns_.store(ns); }
  void set_ms(std::int64_t ms) { ns_.store(ms * 1'000'000); }
  void advance_ms(std::int64_t ms) { ns_.fetch_add(ms * 1'000'000); }

 private:
  std::atomic<std::int64_t> ns_;
};

// Unix milliseconds, floor; 0 before 1970.
std::uint64_t now_unix_ms(const Clock& clock);
// Whole Unix seconds, floor; 0 before 1970.
std::uint64_t now_unix_seconds(const Clock& clock);
// Unix milliseconds as decimal text, or "Horloge système invalide." before 1970.
Result<std::string> now_unix_ms_text(const Clock& clock);

}  // namespace kadrel
