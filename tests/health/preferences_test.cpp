#include <gtest/gtest.h>

#include "health/preferences.hpp"
#include "app/health_records.hpp"
#include "health_support.hpp"
#include "support/system.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using kadrel::testing::journal;
using kadrel::testing::read_text;
using kadrel::testing::run_task;
using kadrel::testing::TestApp;

constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(PreferencesValidation, Bounds) {
  struct Case {
    std::uint32_t version;
    std::uint64_t interval, snooze;
    bool valid;
  };
  const Case cases[] = {
      {1, 60, 0, true},   {1, 3600, 0, true},  {1, 59, 0, false},
      {1, 3601, 0, false}, {2, 300, 0, false}, {1, 300, kNow + 2'678'400'000, true},
      {1, 300, kNow + 2'678'400'001, false},   {1, 300, 1, true},
  };
  for (const auto& c : cases) {
    Preferences p;
    p.version = c.version;
    p.collectionIntervalSeconds = c.interval;
    p.backupReminderSnoozedUntilMs = c.snooze;
    auto valid = validate_preferences(p, kNow);
    EXPECT_EQ(valid.has_value(), c.valid) << c.interval << " " << c.snooze;
    if (!valid) {
      EXPECT_EQ(valid.error(), "Préférences invalides.");
    }
  }
  Preferences before_1970;
  before_1970.backupReminderSnoozedUntilMs = 2'678'400'000;
  EXPECT_TRUE(validate_preferences(before_1970, 0));
}

// An account check that answers a fixed value and counts its calls.
struct Account {
  Result<bool> answer = true;
  int calls = 0;
  AccountCheck check() {
    return [this](App&) -> Task<Result<bool>> {
      ++calls;
      co_return answer;
    };
  }
};

Reply save(TestApp& t, const Preferences& p, Account& account) {
  return run_task(*t.runtime, set_preferences(t.app(), preferences_json(p), account.check()));
}

TEST(PreferencesSave, AccountMatrix) {
  struct Case {
    const char* name;
    void (*change)(Preferences&);
    bool needs_account;
  };
  const Case cases[] = {
      {"unchanged", [](Preferences&) {}, false},
      {"sharing off", [](Preferences& p) { p.healthSharingEnabled = false; }, false},
      {"autostart", [](Preferences& p) { p.autostart = false; }, false},
      {"a notification switch", [](Preferences& p) { p.healthNotifications = false; }, false},
      {"automatic updates", [](Preferences& p) { p.automaticUpdates = false; }, false},
      {"interval", [](Preferences& p) { p.collectionIntervalSeconds = 600; }, true},
      {"snooze", [](Preferences& p) { p.backupReminderSnoozedUntilMs = kNow + 1000; }, true},
  };
  for (const auto& c : cases) {
    for (const bool connected : {false, true}) {
      TestApp t;
      Account account;
      account.answer = connected;
      Preferences wanted;
      c.change(wanted);
      auto reply = save(t, wanted, account);
      const bool saved = !c.needs_account || connected;
      EXPECT_EQ(reply.has_value(), saved) << c.name << " connected=" << connected;
      EXPECT_EQ(account.calls, c.needs_account ? 1 : 0) << c.name;
      EXPECT_EQ(t->health.revision.load(), saved ? 1u : 0u) << c.name;
      if (saved) {
        EXPECT_EQ(reply->dump(), write_preferences_json(wanted));
        EXPECT_EQ(read_text(t.data_dir() / "kadrel-preferences.json"), write_preferences_json(wanted));
        EXPECT_EQ(**t->health.preferences.lock(), wanted);
        EXPECT_EQ(journal(t.app()).back(), wanted.autostart ? "AUTOSTART ENABLED" : "AUTOSTART DISABLED");
        EXPECT_EQ(t.autostart.enabled, wanted.autostart);
      } else {
        EXPECT_EQ(reply.error(), "Connectez-vous avec Tuvik ID pour enregistrer ces préférences.");
        EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "kadrel-preferences.json"));
        EXPECT_TRUE(t.autostart.calls.empty());
      }
    }
  }
  // Switching sharing back on needs the account; the refresh's own sentence is passed on.
  TestApp t;
  (*t->health.preferences.lock())->healthSharingEnabled = false;
  Account account;
  account.answer = fail("Tuvik est injoignable. Aucune action n’est confirmée.");
  EXPECT_EQ(save(t, Preferences{}, account).error(), "Tuvik est injoignable. Aucune action n’est confirmée.");
}

TEST(PreferencesSave, RefusalsChangeNothing) {
  TestApp t;
  Account account;
  Preferences bad;
  bad.collectionIntervalSeconds = 59;
  EXPECT_EQ(save(t, bad, account).error(), "Préférences invalides.");
  auto unreadable = run_task(*t.runtime, set_preferences(t.app(), Json::parse(R"({"version":1})"), account.check()));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("invalid args `preferences` for command `kadrel_set_preferences`: "));
  t.autostart.fail_read = true;
  EXPECT_EQ(save(t, Preferences{}, account).error(), "Démarrage " KADREL_SYSTEM_NAME " indisponible.");
  t.autostart.fail_read = false;
  t.autostart.fail_write = true;
  EXPECT_EQ(save(t, Preferences{}, account).error(), "Préférence " KADREL_SYSTEM_NAME " non appliquée.");
  t.autostart.fail_write = false;
  t.paths.broken = "no home";
  EXPECT_TRUE(save(t, Preferences{}, account).error().starts_with("Impossible de déterminer le dossier Tuvik Remote : "));
  t.paths.broken.reset();
  t->health.preferences.poison();
  EXPECT_EQ(save(t, Preferences{}, account).error(), "Préférences indisponibles.");
  EXPECT_EQ(t->health.revision.load(), 0u);
  EXPECT_TRUE(journal(t.app()).empty());
}

TEST(PreferencesSave, FailedWriteRestoresLaunchAtLogin) {
  TestApp t;
  Account account;
  t.autostart.enabled = false;
  std::filesystem::create_directories(t.data_dir() / "kadrel-preferences.json");  // a folder in the way
  Preferences wanted;  // autostart true
  EXPECT_EQ(save(t, wanted, account).error(), "État local non enregistré.");
  EXPECT_FALSE(t.autostart.enabled);
  EXPECT_EQ(t.autostart.calls, (std::vector<std::string>{"enable", "disable"}));
  EXPECT_EQ(t->health.revision.load(), 0u);
  EXPECT_EQ(**t->health.preferences.lock(), Preferences{});
}

// A preferences file that the start could not use is the user's last record: the save that
// replaces it keeps a copy first, and refuses when it cannot.
TEST(PreferencesSave, AnUnusableFileIsCopiedBeforeASaveReplacesIt) {
  struct Case {
    const char* name;
    std::string text;
    bool copied;
  };
  const Case cases[] = {
      {"not JSON", "{\"version\":1,", true},
      {"an extra key", R"({"version":1,"x":1})", true},
      {"an interval of 30 s", R"([1,true,true,true,true,true,true,true,true,30,0])", true},
      {"65,537 bytes", write_preferences_json(Preferences{}) + std::string(65'537 - 292, ' '), true},
      {"usable", write_preferences_json(Preferences{}), false},
  };
  const std::string stamp = std::to_string(kNow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    Account account;
    const auto file = t.data_dir() / "kadrel-preferences.json";
    std::filesystem::create_directories(t.data_dir());
    kadrel::testing::write_text(file, c.text);
    Preferences wanted;
    wanted.automaticUpdates = false;
    ASSERT_TRUE(save(t, wanted, account));
    EXPECT_EQ(read_text(file), write_preferences_json(wanted));
    const auto copy = t.data_dir() / ("kadrel-preferences.json.damaged-" + stamp);
    ASSERT_EQ(std::filesystem::exists(copy), c.copied);
    if (c.copied) {
      EXPECT_EQ(read_text(copy), c.text);
      if (const auto mode = kadrel::testing::posix_mode(copy)) {
        EXPECT_EQ(*mode, std::filesystem::perms(0600));
      }
    }
  }

  // No copy can be made (every name it could take is taken): nothing is replaced or applied.
  TestApp t;
  Account account;
  const auto file = t.data_dir() / "kadrel-preferences.json";
  std::filesystem::create_directories(t.data_dir());
  kadrel::testing::write_text(file, "{");
  for (std::uint64_t at = kNow; at < kNow + 64; ++at) {
    kadrel::testing::write_text(t.data_dir() / ("kadrel-preferences.json.damaged-" + std::to_string(at)), "earlier");
  }
  EXPECT_EQ(save(t, Preferences{}, account).error(), "État local non enregistré.");
  EXPECT_EQ(read_text(file), "{");
  EXPECT_TRUE(t.autostart.calls.empty());
  EXPECT_EQ(t->health.revision.load(), 0u);
}

TEST(PreferencesSave, AnIdenticalSaveStillAppliesWritesJournalsAndBumps) {
  TestApp t;
  Account account;
  ASSERT_TRUE(save(t, Preferences{}, account));
  ASSERT_TRUE(save(t, Preferences{}, account));
  EXPECT_EQ(t.autostart.calls, (std::vector<std::string>{"enable", "enable"}));
  EXPECT_EQ(t->health.revision.load(), 2u);
  EXPECT_EQ(account.calls, 0);
}

TEST(PreferencesRead, AutostartIsReadLive) {
  TestApp t;
  t.autostart.enabled = false;
  auto reply = preferences_reply(t.app());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["autostart"], false);
  EXPECT_TRUE((*t->health.preferences.lock())->autostart);
  t.autostart.fail_read = true;
  EXPECT_EQ(preferences_reply(t.app()).error(), "Démarrage " KADREL_SYSTEM_NAME " indisponible.");
  t->health.preferences.poison();
  EXPECT_EQ(preferences_reply(t.app()).error(), "Préférences indisponibles.");
}

}  // namespace
}  // namespace kadrel::health
