#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace kadrel {
namespace {

struct ClockCase {
  std::int64_t ns;  // since the epoch; 100 ns is one system tick
  const char* text;
  std::uint64_t ms;
  std::uint64_t seconds;
};

TEST(Clock, ReadingsAroundTheEpoch) {
  const ClockCase cases[] = {
      {0, "0", 0, 0},
      {9'999 * 100, "0", 0, 0},
      {10'000 * 100, "1", 1, 0},
      {1'700'000'000'123'456'789, "1700000000123", 1'700'000'000'123, 1'700'000'000},
      {-100, nullptr, 0, 0},
      {-1'000'000'000'000, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    clock.set_ns(c.ns);
    SCOPED_TRACE(c.ns);
    auto text = now_unix_ms_text(clock);
    if (c.text == nullptr) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), "Horloge système invalide.");
    } else {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.text);
    }
    EXPECT_EQ(now_unix_ms(clock), c.ms);
    EXPECT_EQ(now_unix_seconds(clock), c.seconds);
  }
}

TEST(Clock, SystemClockIsAfter2020) {
  SystemClock clock;
  EXPECT_GT(now_unix_ms(clock), 1'577'836'800'000u);
}

}  // namespace
}  // namespace kadrel
