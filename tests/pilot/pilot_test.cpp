#include <gtest/gtest.h>

#include "health/services.hpp"
#include "health_support.hpp"
#include "pilot/scenario.hpp"
#include "support/test_app.hpp"

namespace kadrel::pilot {
namespace {

using kadrel::testing::journal;
using kadrel::testing::run_task;
using kadrel::testing::TestApp;

struct Pilot {
  TestApp t;
  Result<bool> account = true;
  int checks = 0;
  int stops = 0;
  Pilot() {
    health::install_health_hooks(t.app());
    t->hooks.stop_remote_activity = [this] { ++stops; };
  }
  Reply act(const std::string& action) {
    return run_task(*t.runtime, pilot_action(t.app(), action, [this](App&) -> Task<Result<bool>> {
      ++checks;
      co_return account;
    }));
  }
};

TEST(Pilot, CodesAndAccount) {
  Pilot p;
  for (const char* bad : {"stop", " STOP", "STORAGE", ""}) EXPECT_EQ(p.act(bad).error(), "Scénario de recette incorrect.");
  p.account = false;
  EXPECT_TRUE(p.act("STOP")) << "STOP needs no account";
  EXPECT_EQ(p.checks, 0);
  for (const char* code : {"TOAST", "DEVICE_OFFLINE", "STORAGE_WARNING", "BACKUP_NOT_CONFIGURED"}) {
    EXPECT_EQ(p.act(code).error(), "Connectez le compte pilote à la recette.");
  }
  p.account = fail("Tuvik est injoignable. Aucune action n’est confirmée.");
  EXPECT_EQ(p.act("STORAGE_CRITICAL").error(), "Tuvik est injoignable. Aucune action n’est confirmée.");
  EXPECT_EQ(p.t->health.revision.load(), 1u) << "only the STOP";
}

TEST(Pilot, ReplacementExpiryAndJournal) {
  Pilot p;
  ASSERT_TRUE(p.act("STORAGE_WARNING"));
  p.t.clock.advance_ms(1000);
  ASSERT_TRUE(p.act("STORAGE_CRITICAL"));
  EXPECT_EQ(current_pilot_scenario(p.t.app()), "STORAGE_CRITICAL");
  EXPECT_EQ(p.t->health.revision.load(), 2u);
  EXPECT_EQ(journal(p.t.app()), (std::vector<std::string>{"PILOT_SCENARIO CHANGED", "PILOT_SCENARIO CHANGED"}));
  p.t.clock.advance_ms(899'999);
  EXPECT_EQ(current_pilot_scenario(p.t.app()), "STORAGE_CRITICAL");
  p.t.clock.advance_ms(1);
  EXPECT_FALSE(current_pilot_scenario(p.t.app()));
  EXPECT_EQ(p.t->health.revision.load(), 3u);
  EXPECT_FALSE(current_pilot_scenario(p.t.app()));
  EXPECT_EQ(p.t->health.revision.load(), 3u) << "a lapse bumps once";
  p.t->pilot.current.poison();
  EXPECT_FALSE(current_pilot_scenario(p.t.app()));
  EXPECT_EQ(p.act("STOP").error(), "Simulateur indisponible.");
}

TEST(Pilot, OfflineNeedsASynchronisedDevice) {
  Pilot p;
  EXPECT_EQ(p.act("DEVICE_OFFLINE").error(), "Synchronisez d’abord cet appareil avec la recette.");
  EXPECT_EQ(p.stops, 0);
  (*p.t->health.status.lock())->connected = true;
  ASSERT_TRUE(p.act("DEVICE_OFFLINE"));
  EXPECT_EQ(p.stops, 1);
  EXPECT_EQ(current_pilot_scenario(p.t.app()), "DEVICE_OFFLINE");
  p.t->health.status.poison();
  EXPECT_EQ(p.act("DEVICE_OFFLINE").error(), "Santé indisponible.");
}

TEST(Pilot, ToastPostsTheTestNoticeOnly) {
  Pilot p;
  ASSERT_TRUE(p.act("TOAST"));
  ASSERT_TRUE(p.act("TOAST"));
  auto center = **p.t->health.center.lock();
  ASSERT_EQ(center.entries.size(), 1u) << "the second within 60 s posts nothing";
  EXPECT_EQ(center.entries[0].title, "Notification de test / Recette. Aucun accès à distance n’est démarré.");
  EXPECT_EQ(center.entries[0].section, "Stockage");
  EXPECT_TRUE(center.cooldowns.contains("recette-toast"));
  EXPECT_EQ(p.t->health.revision.load(), 0u);
  EXPECT_FALSE(current_pilot_scenario(p.t.app()));
}

}  // namespace
}  // namespace kadrel::pilot
