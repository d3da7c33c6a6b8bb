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
  ASSERT_TRUE(build_tray(t.app(), kTrayPatience, {}));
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
  std::vector<bool> answers;
  EXPECT_FALSE(build_tray(t.app(), kTrayPatience, [&](bool shown) { answers.push_back(shown); }));
  EXPECT_EQ(answers, std::vector<bool>{false}) << "answered within the call";
  EXPECT_EQ(journal(t.app()), (std::vector<std::string>{"TRAY FAILED"}));
  EXPECT_FALSE((*t->health.status.lock())->trayAvailable);
  refresh_tray_tooltip(t.app());
  EXPECT_TRUE(t.tray.tooltips.empty());
}

// The desktop's answers as they come: the journal, the tray flag and what the caller hears
// follow each. A tray that comes after the wait (a panel started late) still counts.
TEST(Tray, TheDesktopsAnswersDecideTheTray) {
  struct Case {
    const char* name;
    std::vector<bool> desktop;
    std::vector<std::string> journal;
    bool tray;
  };
  const Case cases[] = {
      {"no answer yet", {}, {}, false},
      {"shown within the wait", {true}, {"TRAY READY"}, true},
      {"not shown within the wait", {false}, {"TRAY FAILED"}, false},
      {"shown after the wait", {false, true}, {"TRAY FAILED", "TRAY READY"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    t.tray.shows_later = true;
    std::vector<bool> answers;
    ASSERT_TRUE(build_tray(t.app(), std::chrono::milliseconds(1234), [&](bool shown) { answers.push_back(shown); }));
    EXPECT_EQ(t.tray.patience, std::chrono::milliseconds(1234));
    EXPECT_TRUE(t.tray.exists("tuvik-kadrel")) << "built before any answer";
    for (const bool shown : c.desktop) t.tray.answer_shown(shown);
    EXPECT_EQ(answers, c.desktop);
    EXPECT_EQ(journal(t.app()), c.journal);
    EXPECT_EQ((*t->health.status.lock())->trayAvailable, c.tray);
  }
}

TEST(Tray, MenuItemsAndLeftClick) {
  TestApp t;
  ASSERT_TRUE(t.shell.create_window({.label = "main", .visible = false}));
  int update_checks = 0;
  std::vector<std::string> order;
  t->hooks.start_update_check = [&] { ++update_checks; };
  t->hooks.stop_remote_activity = [&] { order.push_back("stop"); };
  ASSERT_TRUE(build_tray(t.app(), kTrayPatience, {}));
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
  ASSERT_TRUE(build_tray(t.app(), kTrayPatience, {}));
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
