#include "base/clock.hpp"

namespace kadrel {

std::int64_t SystemClock::now_unix_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t now_unix_ms(const Clock& clock) {
  const std::int64_t ns = clock.now_unix_ns();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

std::uint64_t now_unix_seconds(const Clock& clock) {
  const std::int64_t ns = clock.now_unix_ns();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000'000);
}

Result<std::string> now_unix_ms_text(const Clock& clock) {
  const std::int64_t ns = clock.now_unix_ns();
  if (ns < 0) return fail(kClockInvalid);
  return std::to_string(static_cast<std::uint64_t>(ns / 1'000'000));
}

}  // namespace kadrel
