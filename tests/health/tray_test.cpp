#include <gtest/gtest.h>

#include "health/tray.hpp"
#include "health_support.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using kadrel::testing::journal;
using kadrel::testing::TestApp;

TEST(Tray, DescriptionAndBuilding) {
  TestApp t;
  ASSERT_TRUE(build_tray(t.app()));
  ASSERT_TRUE(t.tray.built);
  const auto& d = *t.tray.built;
  EXPECT_EQ(d.id, "tuvik-kadrel");
  EXPECT_EQ(d.tooltip, "Tuvik Kadrel Recette");
  EXPECT_FALSE(d.menu_on_left_click);
  std::vector<std::string> items;
  for (const auto& item : d.menu) {
    items.push_back(item.separator ? "---" : item.id + "|" + item.label + (item.enabled ? "" : "|off"));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"title|Tuvik Kadrel Recette|off", "---", "open|Ouvrir Tuvik Kadrel Recette",
                                             "notifications|Notifications", "assistance|Assistance",
                                             "updates|Vérifier les mises à jour", "preferences|Paramètres", "---",
                                             "quit|Quitter Tuvik Kadrel"}));
  EXPECT_EQ(journal(t.app()), (std::vector<std::string>{"TRAY READY"}));
  EXPECT_TRUE((*t->health.status.lock())->trayAvailable);
}

TEST(Tray, BuildFailureLeavesNoTray) {
  TestApp t;
  t.tray.fail_build = true;
  EXPECT_FALSE(build_tray(t.app()));
  EXPECT_EQ(journal(t.app()), (std::vector<std::string>{"TRAY FAILED"}));
  EXPECT_FALSE((*t->health.status.lock())->trayAvailable);
  refresh_tray_tooltip(t.app());
  EXPECT_TRUE(t.tray.tooltips.empty());
}

TEST(Tray, MenuItemsAndLeftClick) {
  TestApp t;
  ASSERT_TRUE(t.shell.create_window({.label = "main", .visible = false}));
  int update_checks = 0;
  std::vector<std::string> order;
  t->hooks.start_update_check = [&] { ++update_checks; };
  t->hooks.stop_remote_activity = [&] { order.push_back("stop"); };
  ASSERT_TRUE(build_tray(t.app()));
  const std::pair<const char*, const char*> table[] = {
      {"open", "Accueil"}, {"notifications", "Notifications"}, {"assistance", "Assistance"},
      {"preferences", "Paramètres"}, {"updates", "Paramètres"}};
  for (const auto& [id, section] : table) {
    const auto before = t.shell.events().size();
    t.tray.menu_handler(id);
    ASSERT_EQ(t.shell.events().size(), before + 1) << id;
    EXPECT_EQ(t.shell.events().back().payload, Json(section)) << id;
  }
  EXPECT_EQ(update_checks, 1);
  const auto before = t.shell.events().size();
  t.tray.menu_handler("title");
  t.tray.menu_handler("Open");
  EXPECT_EQ(t.shell.events().size(), before);
  t.tray.click_handler();
  EXPECT_EQ(t.shell.events().back().payload, Json("Accueil"));
  EXPECT_FALSE(t.shell.exit_code());
  t.tray.menu_handler("quit");
  EXPECT_EQ(order, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(t.shell.exit_code(), 0);
}

TEST(Tray, TooltipFollowsTheAssistance) {
  TestApp t;
  ASSERT_TRUE(build_tray(t.app()));
  const char* statuses[] = {"WAITING_CONSENT", "AUTHORIZED", "ACTIVE", "ENDED", "REQUESTED"};
  for (const char* status : statuses) {
    engine::AgentRemoteSession session;
    session.id = "s1";
    session.status = status;
    (*t->remote.runtime.lock())->session = session;
    refresh_tray_tooltip(t.app());
  }
  (*t->remote.runtime.lock())->session.reset();
  refresh_tray_tooltip(t.app());
  const std::string busy = "Tuvik Kadrel Recette — Assistance Tuvik en cours";
  EXPECT_EQ(t.tray.tooltips, (std::vector<std::string>{busy, busy, busy, "Tuvik Kadrel Recette", "Tuvik Kadrel Recette",
                                                       "Tuvik Kadrel Recette"}));
  t->remote.runtime.poison();
  refresh_tray_tooltip(t.app());
  EXPECT_EQ(t.tray.tooltips.back(), busy) << "a poisoned runtime lock counts as in progress";
}

}  // namespace
}  // namespace kadrel::health
