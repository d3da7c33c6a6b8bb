#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/guarded.hpp"
#include "base/result.hpp"

namespace kadrel {
namespace {

TEST(Result, FailJoinsSentenceAndCauseWithSpacedColon) {
  Result<int> plain = fail("Connexion interrompue.");
  EXPECT_EQ(plain.error(), "Connexion interrompue.");
  Status with_cause = fail("Impossible de lire l'association Tuvik", "fichier absent");
  EXPECT_EQ(with_cause.error(), "Impossible de lire l'association Tuvik : fichier absent");
}

TEST(Guarded, LockGivesTheValueAndKeepsWrites) {
  Guarded<int> value(41);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard += 1;
  }
  EXPECT_EQ(**value.lock(), 42);
  EXPECT_FALSE(value.poisoned());
}

TEST(Guarded, ExceptionThroughAHeldGuardPoisonsEveryLaterLock) {
  Guarded<int> value(1);
  EXPECT_THROW(
      {
        auto guard = value.lock();
        **guard = 2;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  EXPECT_FALSE(value.lock().has_value());
  // The mutex was released: another thread is refused too instead of blocking.
  bool refused = false;
  std::thread other([&] { refused = !value.lock().has_value(); });
  other.join();
  EXPECT_TRUE(refused);
}

TEST(Guarded, GuardTakenDuringUnwindingOfAnotherExceptionDoesNotPoison) {
  // A guard created and released inside a destructor that runs during unwinding saw the same
  // number of live exceptions at both ends: it did not unwind itself.
  Guarded<int> value(0);
  struct Cleanup {
    Guarded<int>& v;
    ~Cleanup() {
      auto guard = v.lock();
      if (guard) **guard = 7;
    }
  };
  try {
    Cleanup cleanup{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(**value.lock(), 7);
}

TEST(Guarded, MovedGuardPoisonsOnlyOnce) {
  Guarded<int> value(0);
  {
    auto first = value.lock();
    auto moved = std::move(*first);
    *moved = 5;
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(**value.lock(), 5);
}

}  // namespace
}  // namespace kadrel
