#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "health/centre.hpp"

#include "app/health_records.hpp"
#include "health/restore.hpp"
#include "health/services.hpp"
#include "health_support.hpp"
#include "support/system.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using kadrel::testing::read_text;
using kadrel::testing::TestApp;
using kadrel::testing::TestAppOptions;
using kadrel::testing::write_text;

constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string health_file(std::uint64_t collected, std::uint32_t schema = 1) {
  DeviceHealth h;
  h.schemaVersion = schema;
  h.deviceName = "cache";
  h.collectedAtMs = collected;
  return device_health_json(h).dump();
}

std::string notice(int i, const std::string& section = "Accueil", std::size_t title_bytes = 5) {
  return notice_json(Notice{"n" + std::to_string(i), std::string(title_bytes, 't'), "", std::nullopt, std::nullopt,
                            false, section, 1, false})
      .dump();
}

TEST(Restore, FirstStartSavesDefaultsAndSwitchesLaunchAtLoginOn) {
  TestApp t;
  EXPECT_FALSE(restore_local_state(t.app()));
  EXPECT_TRUE(t.autostart.enabled);
  EXPECT_EQ(read_text(t.data_dir() / "kadrel-preferences.json"), write_preferences_json(Preferences{}));
  EXPECT_FALSE((*t->health.status.lock())->health);
  EXPECT_TRUE((*t->health.center.lock())->entries.empty());
  EXPECT_EQ(t->health.revision.load(), 0u);
}

TEST(Restore, FirstStartAutostartTable) {
  struct Case {
    std::optional<std::string> marker;
    bool no_autostart_switch;
    bool autostart;
  };
  const Case cases[] = {
      {" 0\n", false, false}, {"0", true, false},   {"1", false, true},  {"false", false, true},
      {"1", true, false},     {std::nullopt, true, false}, {std::nullopt, false, true}, {"\xFF" "0", false, true},
  };
  for (const auto& c : cases) {
    TestAppOptions options;
    if (c.no_autostart_switch) options.args.push_back("--no-autostart");
    TestApp t(options);
    if (c.marker) write_text(t.data_dir() / "kadrel-first-start-autostart", *c.marker);
    ASSERT_FALSE(restore_local_state(t.app()));
    EXPECT_EQ((*t->health.preferences.lock())->autostart, c.autostart) << c.marker.value_or("(none)");
    EXPECT_EQ(t.autostart.enabled, c.autostart);
  }
}

TEST(Restore, ExistingPreferencesIgnoreTheSwitchAndLaunchAtLogin) {
  TestAppOptions options;
  options.args.push_back("--no-autostart");
  TestApp t(options);
  Preferences stored;
  stored.collectionIntervalSeconds = 900;
  write_text(t.data_dir() / "kadrel-preferences.json", write_preferences_json(stored));
  EXPECT_FALSE(restore_local_state(t.app()));
  EXPECT_EQ(**t->health.preferences.lock(), stored);
  EXPECT_TRUE(t.autostart.calls.empty());
}

TEST(Restore, PreferencesFileSizesAndContent) {
  const std::string base = write_preferences_json(Preferences{});
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {"65,536 bytes", base + std::string(65'536 - base.size(), ' '), std::nullopt},
      {"65,537 bytes", base + std::string(65'537 - base.size(), ' '), "Préférences locales illisibles ; partage suspendu."},
      {"without automaticUpdates",
       R"({"version":1,"autostart":true,"healthSharingEnabled":true,"notificationsEnabled":true,"collectionIntervalSeconds":300,"backupReminderSnoozedUntilMs":0})",
       std::nullopt},
      {"without autostart",
       R"({"version":1,"healthSharingEnabled":true,"notificationsEnabled":true,"collectionIntervalSeconds":300,"backupReminderSnoozedUntilMs":0})",
       "Préférences locales illisibles ; partage suspendu."},
      {"not JSON", "{", "Préférences locales illisibles ; partage suspendu."},
      {"interval 30", R"([1,true,true,true,true,true,true,true,true,30,0])", "Préférences invalides."},
      {"snooze too far", "[1,true,true,true,true,true,true,true,true,300," + std::to_string(kNow + 2'678'400'001) + "]",
       "Préférences invalides."},
  };
  for (const auto& c : cases) {
    TestApp t;
    write_text(t.data_dir() / "kadrel-preferences.json", c.text);
    write_text(t.data_dir() / "kadrel-health.json", health_file(kNow));
    auto result = restore_local_state(t.app());
    EXPECT_EQ(result, c.sentence) << c.name;
    // After a failed preferences step the health cache is not read.
    EXPECT_EQ((*t->health.status.lock())->health.has_value(), !c.sentence.has_value()) << c.name;
    EXPECT_EQ(read_text(t.data_dir() / "kadrel-preferences.json"), c.text) << "never rewritten";
  }
}

TEST(Restore, HealthCacheFreshness) {
  struct Case {
    const char* name;
    std::string text;
    bool restored;
  };
  const Case cases[] = {
      {"23 h 59 min old", health_file(kNow - 86'340'000), true},
      {"24 h old", health_file(kNow - 86'400'000), false},
      {"60,000 ms ahead", health_file(kNow + 60'000), true},
      {"60,001 ms ahead", health_file(kNow + 60'001), false},
      {"schema 2", health_file(kNow, 2), false},
      {"corrupt", "{\"schemaVersion\":1", false},
      {"65,537 bytes", health_file(kNow) + std::string(65'537 - health_file(kNow).size(), ' '), false},
  };
  for (const auto& c : cases) {
    TestApp t;
    write_text(t.data_dir() / "kadrel-health.json", c.text);
    EXPECT_FALSE(restore_local_state(t.app())) << c.name;
    EXPECT_EQ((*t->health.status.lock())->health.has_value(), c.restored) << c.name;
  }
}

TEST(Restore, CentreFilteringAndLimits) {
  {
    TestApp t;
    std::string entries;
    entries += notice(100, "Mon ordinateur") + "," + notice(101, "Accueil", 201) + ",";
    for (int i = 0; i < 60; ++i) entries += notice(i) + (i + 1 < 60 ? "," : "");
    Json cooldowns = Json::object();
    cooldowns["fresh"] = kNow - 1000;
    cooldowns[std::string(161, 'k')] = kNow;
    cooldowns["future"] = kNow + 1000;
    cooldowns["old"] = kNow - 604'800'000;
    write_text(t.data_dir() / "kadrel-notifications.json",
               R"({"entries":[)" + entries + R"(],"cooldowns":)" + cooldowns.dump() + R"(,"extra":true})");
    EXPECT_FALSE(restore_local_state(t.app()));
    auto center = **t->health.center.lock();
    ASSERT_EQ(center.entries.size(), 50u);
    EXPECT_EQ(center.entries.front().id, "n0");
    EXPECT_EQ(center.entries.back().id, "n49");
    EXPECT_EQ(center.cooldowns.size(), 1u);
    EXPECT_TRUE(center.cooldowns.contains("fresh"));
  }
  for (const int count : {256, 257}) {
    TestApp t;
    Json cooldowns = Json::object();
    for (int i = 0; i < count; ++i) cooldowns["k" + std::to_string(i)] = kNow;
    write_text(t.data_dir() / "kadrel-notifications.json",
               R"({"entries":[)" + notice(1) + R"(],"cooldowns":)" + cooldowns.dump() + "}");
    EXPECT_FALSE(restore_local_state(t.app()));
    auto center = **t->health.center.lock();
    EXPECT_EQ(center.cooldowns.size(), count == 256 ? 256u : 0u);
    EXPECT_EQ(center.entries.size(), 1u);
  }
  {
    TestApp t;
    // Empty title and a long message are restored: only the section and title length count.
    Notice odd{"n", "", std::string(3000, 'm'), std::nullopt, std::nullopt, false, "Accueil", 1, false};
    write_text(t.data_dir() / "kadrel-notifications.json",
               R"({"entries":[)" + notice_json(odd).dump() + R"(],"cooldowns":{}})");
    EXPECT_FALSE(restore_local_state(t.app()));
    EXPECT_EQ((*t->health.center.lock())->entries.size(), 1u);
  }
  {
    TestApp t;
    write_text(t.data_dir() / "kadrel-notifications.json",
               R"({"entries":[{"id":"n","title":"T","section":"Accueil","createdAtMs":1,"read":false,"x":1},)" +
                   notice(2) + R"(],"cooldowns":{"background-first":)" + std::to_string(kNow) + "}}");
    EXPECT_FALSE(restore_local_state(t.app()));
    // Only the notice with a key outside the record is left out.
    auto center = **t->health.center.lock();
    ASSERT_EQ(center.entries.size(), 1u);
    EXPECT_EQ(center.entries[0].id, "n2");
    EXPECT_TRUE(center.cooldowns.contains("background-first"));
  }
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Restore, NoticesSurviveAFailedPreferencesStep) {
  const std::string centre = R"({"entries":[)" + notice(1) + R"(],"cooldowns":{"background-first":)" +
                             std::to_string(kNow - 1000) + R"(,"backend:b1":)" + std::to_string(kNow - 1000) + "}}";
  struct Case {
    const char* name;
    std::optional<std::string> preferences;  // none: first start
    std::function<void(TestApp&)> spoil;
    std::string sentence;
  };
  const Case cases[] = {
      {"unreadable", "{", nullptr, "Préférences locales illisibles ; partage suspendu."},
      {"extra key", R"({"version":1,"x":1})", nullptr, "Préférences locales illisibles ; partage suspendu."},
      {"invalid", R"([1,true,true,true,true,true,true,true,true,30,0])", nullptr, "Préférences invalides."},
      {"first start cannot save", std::nullopt, [](TestApp& t) { t.autostart.fail_read = true; },
       "Démarrage " KADREL_SYSTEM_NAME " indisponible."},
      {"poisoned preferences", write_preferences_json(Preferences{}),
       [](TestApp& t) { t->health.preferences.poison(); }, "Préférences indisponibles."},
  };
  for (const auto& c : cases) {
    TestApp t;
    if (c.preferences) write_text(t.data_dir() / "kadrel-preferences.json", *c.preferences);
    write_text(t.data_dir() / "kadrel-notifications.json", centre);
    if (c.spoil) c.spoil(t);
    EXPECT_EQ(restore_local_state(t.app()), c.sentence) << c.name;
    auto center = **t->health.center.lock();
    ASSERT_EQ(center.entries.size(), 1u) << c.name;
    EXPECT_EQ(center.cooldowns.size(), 2u) << c.name;
    EXPECT_EQ(read_text(t.data_dir() / "kadrel-notifications.json"), centre) << c.name;
    // So the one-time notice and the back end's notices do not come again.
    post_preset_notice(t.app(), "BACKGROUND", "background-first", 31'536'000);
    EXPECT_EQ((*t->health.center.lock())->entries.size(), 1u) << c.name;
  }
}

TEST(Restore, AnUnreadableCentreFileIsSetAsideBeforeANewOneIsWritten) {
  const std::string stamp = std::to_string(kNow);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{\"entries\":["},
      {"65,537 bytes", R"({"entries":[],"cooldowns":{}})" + std::string(65'537 - 29, ' ')},
      {"entries not an array", R"({"entries":7,"cooldowns":{}})"},
      {"cooldowns missing", R"({"entries":[]})"},
      {"junk after the value", R"({"entries":[],"cooldowns":{}}])"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    TestApp t;
    const auto file = t.data_dir() / "kadrel-notifications.json";
    write_text(file, c.text);
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    EXPECT_FALSE(restore_local_state(t.app())) << c.name;
    EXPECT_TRUE((*t->health.center.lock())->entries.empty()) << c.name;
    const auto copy = t.data_dir() / ("kadrel-notifications.json.damaged-" + stamp);
    EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    EXPECT_EQ(read_text(copy), c.text) << c.name;
    if (const auto mode = testing::posix_mode(copy)) {
      EXPECT_EQ(*mode, std::filesystem::perms(0600)) << c.name;
    }
    post_preset_notice(t.app(), "TEST_TOAST", "test-toast", 2);
    EXPECT_EQ(read_text(file), center_json(**t->health.center.lock()).dump()) << c.name;
    EXPECT_EQ(read_text(copy), c.text) << c.name;
  }
}

// A notice or a cooldown that the restore leaves out would be gone for good at the next save:
// a copy of the whole file is kept first, and the file itself stays until that save.
TEST(Restore, AFileFromWhichTheRestoreLeavesSomethingOutIsCopiedFirst) {
  const std::string stamp = std::to_string(kNow);
  const std::string good = notice(2);
  struct Case {
    const char* name;
    std::string entries;   // inside the array
    std::string cooldowns;  // inside the object
    std::size_t kept;      // notices restored
    bool copied;
  };
  const Case cases[] = {
      {"a key repeated in a notice",
       R"({"id":"n","title":"T","title":"U","section":"Accueil","createdAtMs":1,"read":false},)" + good, "", 1, true},
      {"a read flag that is text", R"({"id":"n","title":"T","section":"Accueil","createdAtMs":1,"read":"no"},)" + good,
       "", 1, true},
      {"a cooldown that is not a time", good, R"("test-toast":"demain")", 1, true},
      {"an unknown section", notice(1, "Mon ordinateur") + "," + good, "", 1, true},
      {"a title of 201 bytes", notice(1, "Accueil", 201) + "," + good, "", 1, true},
      {"everything read", good, R"("test-toast":)" + std::to_string(kNow - 10), 1, false},
      {"an old cooldown, dropped as it expires", good, R"("test-toast":1)", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    const auto file = t.data_dir() / "kadrel-notifications.json";
    const std::string text = R"({"entries":[)" + c.entries + R"(],"cooldowns":{)" + c.cooldowns + "}}";
    write_text(file, text);
    EXPECT_FALSE(restore_local_state(t.app()));
    EXPECT_EQ((*t->health.center.lock())->entries.size(), c.kept);
    const auto copy = t.data_dir() / ("kadrel-notifications.json.damaged-" + stamp);
    EXPECT_EQ(read_text(file), text);
    ASSERT_EQ(std::filesystem::exists(copy), c.copied);
    if (!c.copied) continue;
    EXPECT_EQ(read_text(copy), text);
    if (const auto mode = testing::posix_mode(copy)) {
      EXPECT_EQ(*mode, std::filesystem::perms(0600));
    }
    // A start again before any save finds the copy made: no second one.
    t.clock.set_ms(kNow + 5);
    EXPECT_FALSE(restore_local_state(t.app()));
    EXPECT_EQ(folder_names(t.data_dir()),
              (std::vector<std::string>{"kadrel-notifications.json", copy.filename().string(), "kadrel-preferences.json"}));
    // The next save writes what was restored; the copy keeps what it left out.
    post_preset_notice(t.app(), "TEST_TOAST", "test-toast", 2);
    EXPECT_EQ(read_text(file), center_json(**t->health.center.lock()).dump());
    EXPECT_EQ(read_text(copy), text);
  }
}

TEST(Restore, OnlyTheThreeNewestSetAsideCopiesStay) {
  TestApp t;
  const auto folder = t.data_dir();
  const std::string prefix = "kadrel-notifications.json.damaged-";
  write_text(folder / (prefix + "1"), "one");
  write_text(folder / (prefix + "2"), "two");
  write_text(folder / (prefix + "4"), "four");
  write_text(folder / (prefix + std::to_string(kNow)), "taken");
  write_text(folder / (prefix + "x"), "not a copy");
  write_text(folder / "kadrel-notifications.json", "[");
  EXPECT_FALSE(restore_local_state(t.app()));
  EXPECT_EQ(folder_names(folder),
            (std::vector<std::string>{"kadrel-notifications.json.damaged-" + std::to_string(kNow),
                                      "kadrel-notifications.json.damaged-" + std::to_string(kNow + 1),
                                      "kadrel-notifications.json.damaged-4", "kadrel-notifications.json.damaged-x",
                                      "kadrel-preferences.json"}));
  EXPECT_EQ(read_text(folder / (prefix + std::to_string(kNow + 1))), "[");
  EXPECT_EQ(read_text(folder / (prefix + std::to_string(kNow))), "taken") << "an earlier copy is never replaced";
}

TEST(Restore, FailuresAndPoisonedLocks) {
  {
    TestApp t;
    t.paths.broken = "no home";
    EXPECT_EQ(restore_local_state(t.app()), "Impossible de déterminer le dossier Tuvik Remote : no home");
  }
  {
    TestApp t;
    t.autostart.fail_read = true;
    EXPECT_EQ(restore_local_state(t.app()), "Démarrage " KADREL_SYSTEM_NAME " indisponible.");
    EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "kadrel-preferences.json"));
  }
  {
    TestApp t;
    t->health.preferences.poison();
    EXPECT_EQ(restore_local_state(t.app()), "Préférences indisponibles.");
  }
  {
    TestApp t;
    write_text(t.data_dir() / "kadrel-health.json", health_file(kNow));
    t->health.status.poison();
    EXPECT_EQ(restore_local_state(t.app()), "État indisponible.");
  }
  {
    TestApp t;
    write_text(t.data_dir() / "kadrel-notifications.json", R"({"entries":[],"cooldowns":{}})");
    t->health.center.poison();
    EXPECT_EQ(restore_local_state(t.app()), "Notifications indisponibles.");
  }
}

}  // namespace
}  // namespace kadrel::health
