#include <gtest/gtest.h>

#include "health/centre.hpp"
#include "health/toast.hpp"
#include "app/core.hpp"
#include "health_support.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using kadrel::testing::journal;
using kadrel::testing::read_text;
using kadrel::testing::sign_in;
using kadrel::testing::TestApp;

NoticeRequest request(std::string title, std::string key, std::uint64_t cooldown = 60,
                      std::string section = "Stockage", std::string category = "INFORMATION") {
  NoticeRequest r;
  r.title = std::move(title);
  r.key = std::move(key);
  r.cooldownSeconds = cooldown;
  r.section = std::move(section);
  r.category = std::move(category);
  return r;
}

std::size_t notice_count(TestApp& t) { return (*t->health.center.lock())->entries.size(); }

TEST(NoticePath, RefusalTable) {
  struct Case {
    const char* name;
    NoticeRequest r;
    bool accepted;
  };
  auto with_message = [](std::string message) {
    auto r = request("Titre", "k");
    r.message = std::move(message);
    return r;
  };
  const Case cases[] = {
      {"200-byte title", request(std::string(200, 'a'), "k"), true},
      {"201-byte title", request(std::string(201, 'a'), "k"), false},
      {"empty title", request("", "k"), false},
      {"2000-byte message", with_message(std::string(2000, 'm')), true},
      {"2001-byte message", with_message(std::string(2001, 'm')), false},
      {"title with a tab", request("a\tb", "k"), false},
      {"title with a line feed", request("a\nb", "k"), false},
      {"title with U+0085", request("a\xC2\x85" "b", "k"), false},
      {"title with U+00A0", request("a\xC2\xA0" "b", "k"), true},
      {"title not UTF-8", request("a\xFF", "k"), false},
      {"message with a line feed", with_message("a\nb"), false},
      {"160-byte key", request("Titre", std::string(160, 'k')), true},
      {"161-byte key", request("Titre", std::string(161, 'k')), false},
      {"unknown section", request("Titre", "k", 60, "Mon ordinateur"), false},
      {"section in lower case", request("Titre", "k", 60, "accueil"), false},
  };
  for (const auto& c : cases) {
    TestApp t;
    post_notice(t.app(), c.r);
    EXPECT_EQ(notice_count(t), c.accepted ? 1u : 0u) << c.name;
  }
}

TEST(NoticePath, NoticeFieldsFileAndToast) {
  TestApp t;
  auto r = request("Titre", "k1");
  r.message = "Message";
  post_notice(t.app(), r);
  auto center = **t->health.center.lock();
  ASSERT_EQ(center.entries.size(), 1u);
  const Notice& n = center.entries[0];
  EXPECT_EQ(n.id.size(), 36u);
  EXPECT_EQ(n.id[14], '4');
  EXPECT_EQ(n.createdAtMs, 1'700'000'000'000u);
  EXPECT_FALSE(n.read || n.readSynced || n.backendId || n.ownerUserId);
  EXPECT_EQ(center.cooldowns.at("k1"), 1'700'000'000'000u);
  EXPECT_EQ(read_text(t.data_dir() / "kadrel-notifications.json"), center_json(center).dump());
  ASSERT_EQ(t.notifier.shown.size(), 1u);
  EXPECT_EQ(t.notifier.shown[0].title, "Tuvik Kadrel Recette");
  EXPECT_EQ(t.notifier.shown[0].body, "Titre\nMessage");
  EXPECT_EQ(journal(t.app()), (std::vector<std::string>{"NOTIFICATION API_ACCEPTED"}));
}

TEST(NoticePath, CooldownsPruningAndLimits) {
  TestApp t;
  post_notice(t.app(), request("Un", "same", 60));
  t.clock.advance_ms(59'999);
  post_notice(t.app(), request("Deux", "same", 60));
  EXPECT_EQ(notice_count(t), 1u);
  t.clock.advance_ms(1);
  post_notice(t.app(), request("Trois", "same", 60));
  EXPECT_EQ(notice_count(t), 2u);
  EXPECT_EQ((*t->health.center.lock())->cooldowns.at("same"), now_unix_ms(t.clock));
  // A cooldown of 0 never refuses; a time in the future counts as age 0.
  post_notice(t.app(), request("Quatre", "same", 0));
  EXPECT_EQ(notice_count(t), 3u);
  (*t->health.center.lock())->cooldowns["future"] = now_unix_ms(t.clock) + 10'000;
  post_notice(t.app(), request("Cinq", "future", 1));
  EXPECT_EQ(notice_count(t), 3u);
}

TEST(NoticePath, AFullSetOfKeysForgetsTheOldestInsteadOfRefusing) {
  TestApp t;
  const std::uint64_t now = now_unix_ms(t.clock);
  {
    auto center = t->health.center.lock();
    for (int i = 0; i < 255; ++i) (*center)->cooldowns["k" + std::to_string(i)] = now - (i < 10 ? 604'800'000 - 1 : 1);
    (*center)->cooldowns["background-first"] = now - 2;
  }
  auto keys = [&t] { return (*t->health.center.lock())->cooldowns; };
  post_notice(t.app(), request("Nouveau", "new"));
  EXPECT_EQ(notice_count(t), 1u);
  EXPECT_EQ(t.notifier.shown.size(), 1u);
  ASSERT_EQ(keys().size(), 256u);
  EXPECT_TRUE(keys().contains("new"));
  EXPECT_FALSE(keys().contains("k0")) << "the oldest key made room";
  EXPECT_TRUE(keys().contains("background-first"));
  EXPECT_EQ(read_text(t.data_dir() / "kadrel-notifications.json"), center_json(**t->health.center.lock()).dump());

  // A post whose own key is among them replaces it; no other key goes.
  auto before = keys();
  post_notice(t.app(), request("Encore", "k5", 0));
  EXPECT_EQ(notice_count(t), 2u);
  before["k5"] = now;
  EXPECT_EQ(keys(), before);

  // Keys a week old are still pruned first.
  t.clock.advance_ms(1);
  post_notice(t.app(), request("Titre", "later"));
  EXPECT_EQ(notice_count(t), 3u);
  EXPECT_EQ(keys().size(), 256u - 8 + 1) << "k1..k4 and k6..k9 pruned, k5 was renewed";
  EXPECT_TRUE(keys().contains("background-first"));
}

TEST(NoticePath, TheFileLimitDropsTheOldestSoTheNewestIsAlwaysSaved) {
  TestApp t;
  const auto file = t.data_dir() / "kadrel-notifications.json";
  // Quotes are written as two bytes each: 50 such notices are several times the file limit.
  auto large = [](int i) {
    auto r = request(std::to_string(i) + std::string(190, '"'), "k" + std::to_string(i), 60, "Stockage", "HEALTH");
    r.message = std::string(2000, '\\');
    return r;
  };
  for (int i = 0; i < 60; ++i) {
    post_notice(t.app(), large(i));
    const std::string written = read_text(file);
    ASSERT_LE(written.size(), 65'536u) << i;
    auto center = **t->health.center.lock();
    ASSERT_EQ(written, center_json(center).dump()) << "memory and file agree, " << i;
    ASSERT_EQ(center.entries.front().title, large(i).title) << i;
    EXPECT_EQ(center.cooldowns.size(), static_cast<std::size_t>(i + 1)) << "keys are small, none dropped";
  }
  EXPECT_EQ(t.notifier.shown.size(), 60u) << "every notice raised its toast";
  auto center = **t->health.center.lock();
  EXPECT_GE(center.entries.size(), 10u);
  EXPECT_LT(center.entries.size(), 50u);
  for (std::size_t i = 0; i < center.entries.size(); ++i) {
    EXPECT_EQ(center.entries[i].title, large(59 - static_cast<int>(i)).title) << "the newest, in order";
  }

  // A consent request still reaches the user.
  auto consent = request("Une intervention Tuvik nécessite votre accord.", "remote:s1", 86'400, "Assistance", "ASSISTANCE");
  post_notice(t.app(), consent);
  EXPECT_EQ(t.notifier.shown.size(), 61u);
  EXPECT_EQ((*t->health.center.lock())->entries.front().title, consent.title);
  EXPECT_NE(read_text(file).find("remote:s1"), std::string::npos);
}

TEST(NoticePath, KeysTooLargeForTheFileLeaveTheOldestOut) {
  TestApp t;
  const std::uint64_t now = now_unix_ms(t.clock);
  // Control characters in a key are written as six bytes each: 255 such keys exceed the limit.
  {
    auto center = t->health.center.lock();
    for (int i = 0; i < 255; ++i) {
      std::string key = std::to_string(1000 + i);
      key += std::string(156, '\x01');
      (*center)->cooldowns[key] = now - 1000 + static_cast<std::uint64_t>(i);
    }
  }
  post_notice(t.app(), request("Titre", "newest"));
  const std::string written = read_text(t.data_dir() / "kadrel-notifications.json");
  ASSERT_FALSE(written.empty());
  EXPECT_LE(written.size(), 65'536u);
  auto center = **t->health.center.lock();
  EXPECT_EQ(written, center_json(center).dump());
  EXPECT_EQ(center.entries.size(), 1u);
  EXPECT_TRUE(center.cooldowns.contains("newest"));
  EXPECT_LT(center.cooldowns.size(), 255u);
  EXPECT_GT(center.cooldowns.size(), 50u);
  // The keys that stayed are the newest ones.
  const std::string first_kept = std::to_string(1000 + 255 - static_cast<int>(center.cooldowns.size()) + 1);
  EXPECT_TRUE(center.cooldowns.contains(first_kept + std::string(156, '\x01')));
  EXPECT_EQ(t.notifier.shown.size(), 1u);
}

TEST(NoticePath, TheFiftyFirstPushesTheOldestOut) {
  TestApp t;
  for (int i = 0; i < 51; ++i) post_notice(t.app(), request("N" + std::to_string(i), "k" + std::to_string(i)));
  auto center = **t->health.center.lock();
  ASSERT_EQ(center.entries.size(), 50u);
  EXPECT_EQ(center.entries.front().title, "N50");
  EXPECT_EQ(center.entries.back().title, "N1");
  EXPECT_EQ(read_text(t.data_dir() / "kadrel-notifications.json").find(R"("title":"N0")"), std::string::npos);
}

TEST(NoticePath, SnoozeGatesAndOwners) {
  TestApp t;
  (*t->health.preferences.lock())->backupReminderSnoozedUntilMs = now_unix_ms(t.clock) + 1;
  post_notice(t.app(), request("Sauvegarde", "a", 60, "Sauvegardes", "HEALTH"));
  EXPECT_EQ(notice_count(t), 0u);
  post_notice(t.app(), request("Stockage", "b", 60, "Stockage", "HEALTH"));
  post_notice(t.app(), request("Info", "c", 60, "Sauvegardes", "INFORMATION"));
  EXPECT_EQ(notice_count(t), 2u);
  t.clock.advance_ms(1);
  post_notice(t.app(), request("Sauvegarde", "a", 60, "Sauvegardes", "HEALTH"));
  EXPECT_EQ(notice_count(t), 3u);

  auto backend = request("Du serveur", "backend:1");
  backend.backendId = "1";
  post_notice(t.app(), backend);
  EXPECT_EQ(notice_count(t), 3u) << "nobody signed in";
  sign_in(t.app(), "u1");
  post_notice(t.app(), backend);
  EXPECT_EQ((*t->health.center.lock())->entries[0].ownerUserId, "u1");
}

TEST(NoticePath, ToastGatesAndFailure) {
  struct Case {
    const char* name;
    std::string category;
    bool master, category_switch, toast;
  };
  const Case cases[] = {
      {"information on", "INFORMATION", true, true, true},
      {"master off", "INFORMATION", false, true, false},
      {"category off", "INFORMATION", true, false, false},
      {"unknown category", "OTHER", true, true, false},
      {"assistance", "ASSISTANCE", true, true, true},
  };
  for (const auto& c : cases) {
    TestApp t;
    {
      auto p = t->health.preferences.lock();
      (*p)->notificationsEnabled = c.master;
      (*p)->informationNotifications = c.category_switch;
    }
    (*t->health.status.lock())->notificationError = "before";
    post_notice(t.app(), request("Titre", "k", 60, "Accueil", c.category));
    EXPECT_EQ(notice_count(t), 1u) << c.name;
    EXPECT_EQ(t.notifier.shown.size(), c.toast ? 1u : 0u) << c.name;
    EXPECT_EQ(journal(t.app()).size(), c.toast ? 1u : 0u) << c.name;
    EXPECT_EQ((*t->health.status.lock())->notificationError.has_value(), !c.toast) << c.name;
  }
  TestApp t;
  t.notifier.fail_show = true;
  post_notice(t.app(), request("Titre", "k"));
  EXPECT_EQ(notice_count(t), 1u);
  EXPECT_EQ(journal(t.app()), (std::vector<std::string>{"NOTIFICATION FAILED"}));
  EXPECT_EQ((*t->health.status.lock())->notificationError,
            "Notifications " KADREL_SYSTEM_NAME " indisponibles. Le centre interne reste accessible.");
  t.notifier.fail_show = false;
  post_notice(t.app(), request("Titre", "k2"));
  EXPECT_FALSE((*t->health.status.lock())->notificationError);
}

TEST(NoticePath, UnwritableFileKeepsTheNoticeWithoutToast) {
  TestApp t;
  std::filesystem::create_directories(t.data_dir() / "kadrel-notifications.json");  // a folder in the way
  post_notice(t.app(), request("Titre", "k"));
  EXPECT_EQ(notice_count(t), 1u);
  EXPECT_TRUE(t.notifier.shown.empty());
  EXPECT_TRUE(journal(t.app()).empty());
  auto listed = visible_notices_json(t.app());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST(NoticePath, PresetsAndPurge) {
  TestApp t;
  post_preset_notice(t.app(), "TEST_TOAST", "test-toast", 2);
  post_preset_notice(t.app(), "test_toast", "other", 2);
  post_preset_notice(t.app(), "NO_SUCH", "other2", 2);
  post_preset_notice(t.app(), "BACKGROUND", std::string(161, 'k'), 2);
  ASSERT_EQ(notice_count(t), 1u);
  EXPECT_EQ((*t->health.center.lock())->entries[0].title, "Votre notification Tuvik fonctionne.");
  EXPECT_EQ((*t->health.center.lock())->entries[0].section, "Paramètres");

  sign_in(t.app(), "u1");
  auto backend = request("Du serveur", "backend:7");
  backend.backendId = "7";
  post_notice(t.app(), backend);
  EXPECT_EQ(notice_count(t), 2u);
  purge_backend_notices(t.app());
  auto center = **t->health.center.lock();
  ASSERT_EQ(center.entries.size(), 1u);
  EXPECT_FALSE(center.entries[0].backendId);
  EXPECT_TRUE(center.cooldowns.contains("test-toast"));
  EXPECT_FALSE(center.cooldowns.contains("backend:7"));
  EXPECT_EQ(read_text(t.data_dir() / "kadrel-notifications.json"), center_json(center).dump());
}

TEST(NoticePath, VisibilityByAccount) {
  TestApp t;
  sign_in(t.app(), "u1");
  auto backend = request("Du serveur", "backend:1");
  backend.backendId = "1";
  post_notice(t.app(), backend);
  post_notice(t.app(), request("Local", "local"));
  EXPECT_EQ(visible_notices_json(t.app())->size(), 2u);
  sign_in(t.app(), "u2");
  auto other = visible_notices_json(t.app());
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0]["title"], "Local");
  t->health.center.poison();
  EXPECT_EQ(visible_notices_json(t.app()).error(), "Notifications indisponibles.");
}

TEST(NoticeOpening, MarksReadSavesAndNavigates) {
  TestApp t;
  ASSERT_TRUE(t.shell.create_window({.label = "main", .visible = false}));
  post_notice(t.app(), request("Titre", "k", 60, "Protection"));
  const std::string id = (*t->health.center.lock())->entries[0].id;
  ASSERT_TRUE(open_notice(t.app(), id));
  EXPECT_TRUE((*t->health.center.lock())->entries[0].read);
  EXPECT_NE(read_text(t.data_dir() / "kadrel-notifications.json").find(R"("read":true)"), std::string::npos);
  auto events = t.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "kadrel:navigate");
  EXPECT_EQ(events[0].payload, Json("Protection"));
  EXPECT_EQ(t.shell.calls(), (std::vector<std::string>{"create main", "show main", "unminimize main", "focus main",
                                                      "emit main kadrel:navigate"}));
  // Opening again saves and navigates again.
  ASSERT_TRUE(open_notice(t.app(), id));
  EXPECT_EQ(t.shell.events().size(), 2u);
  EXPECT_EQ(open_notice(t.app(), "nope").error(), "Notification introuvable.");
}

TEST(NoticeOpening, OtherAccountToastClickAndFailures) {
  TestApp t;
  sign_in(t.app(), "u1");
  auto backend = request("Du serveur", "backend:1");
  backend.backendId = "1";
  post_notice(t.app(), backend);
  const std::string id = (*t->health.center.lock())->entries[0].id;
  sign_in(t.app(), "u2");
  EXPECT_EQ(open_notice(t.app(), id).error(), "Notification introuvable.");
  // A click on the toast journals first, then opens (here: not found, nothing else).
  ASSERT_EQ(t.notifier.clicks.size(), 1u);
  t.notifier.clicks[0]();
  EXPECT_EQ(journal(t.app()).back(), "NOTIFICATION_CLICK NAVIGATION_ONLY");
  sign_in(t.app(), "u1");
  t.notifier.clicks[0]();
  EXPECT_TRUE((*t->health.center.lock())->entries[0].read);

  std::filesystem::remove(t.data_dir() / "kadrel-notifications.json");
  std::filesystem::create_directories(t.data_dir() / "kadrel-notifications.json");
  EXPECT_EQ(open_notice(t.app(), id).error(), "État local non enregistré.");
  t->health.center.poison();
  EXPECT_EQ(open_notice(t.app(), id).error(), "Notifications indisponibles.");
}

TEST(Navigation, SectionsWindowAndEvent) {
  TestApp t;
  EXPECT_EQ(navigate_to_section(t.app(), "accueil").error(), "Rubrique incorrecte.");
  EXPECT_EQ(navigate_to_section(t.app(), "Mon ordinateur").error(), "Rubrique incorrecte.");
  EXPECT_TRUE(navigate_to_section(t.app(), "Notifications")) << "without a main window";
  EXPECT_TRUE(t.shell.calls().empty());
  ASSERT_TRUE(t.shell.create_window({.label = "main", .visible = false}));
  t.shell.fail_on("focus");
  t.shell.fail_on("unminimize");
  EXPECT_TRUE(navigate_to_section(t.app(), "Notifications"));
  EXPECT_TRUE(is_main_window_visible(t.app()));
  t.shell.fail_on("emit");
  EXPECT_EQ(navigate_to_section(t.app(), "Accueil").error(), "Navigation indisponible.");
  t.shell.fail_on("show");
  EXPECT_EQ(navigate_to_section(t.app(), "Accueil").error(), "Fenêtre indisponible.");
}

TEST(ToastContent, HostileTextsStayPlainText) {
  TestApp t;
  sign_in(t.app(), "u1");
  auto hostile = request("<b>Urgent</b> & <a href=\"https://x\">clic</a>", "backend:9");
  hostile.message = "</body><img src=x onerror=alert(1)>";
  hostile.backendId = "9";
  post_notice(t.app(), hostile);
  ASSERT_EQ(t.notifier.shown.size(), 1u);
  // The product line stays the product's; the notice's texts reach the notifier unchanged as
  // plain text, for it to escape.
  EXPECT_EQ(t.notifier.shown[0].title, "Tuvik Kadrel Recette");
  EXPECT_EQ(t.notifier.shown[0].body, hostile.title + "\n" + hostile.message);
  // The page receives them as JSON strings.
  auto listed = visible_notices_json(t.app());
  EXPECT_EQ((*listed)[0]["title"].get<std::string>(), hostile.title);
}

}  // namespace
}  // namespace kadrel::health
