// The setup step, the main window's close and the second start, against the fake shell.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "context/config.hpp"
#include "app/app.hpp"
#include "wiring/setup.hpp"
#include "wiring/window_events.hpp"
#include "support/fifo.hpp"
#include "support/test_app.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

// The setup step's own journal events; the background tasks it started may add theirs meanwhile.
std::vector<std::string> journal(App& app) {
  std::vector<std::string> out;
  auto events = technical::kadrel_diagnostics(app);
  if (!events) return out;
  for (const auto& e : *events) {
    if (e["event"] != "TRAY") continue;
    out.push_back(e["event"].get<std::string>() + " " + e["outcome"].get<std::string>());
  }
  return out;
}

bool tray_available(App& app) {
  auto status = app.health.status.lock();
  return status && (*status)->trayAvailable;
}

void create_main(TestApp& t) {
  platform::WindowDescription main;
  main.label = "main";
  main.visible = false;
  ASSERT_TRUE(t.shell.create_window(main));
}

bool called(const TestApp& t, const std::string& call) {
  auto calls = t.shell.calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TestAppOptions with_args(std::vector<std::string> extra) {
  TestAppOptions options;
  for (auto& arg : extra) options.args.push_back(std::move(arg));
  return options;
}

TEST(Setup, ForeignIdentifierStopsBeforeAnythingHappens) {
  TestApp t;
  create_main(t);
  context::Config foreign = context::build_config();
  foreign.identifier = "com.autre.kadrel";
  App app(foreign, {}, t->platform, t.clock, *t.runtime, t->args);
  std::ostringstream errors;
  auto result = setup_application(app, errors);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "La build Recette exige son identifiant et stockage isolés.");
  EXPECT_FALSE(t.tray.built);
  EXPECT_TRUE(journal(app).empty());
  EXPECT_EQ(errors.str(), "");
  EXPECT_FALSE(std::filesystem::exists(t.temp.path() / "data"));
  EXPECT_EQ(t.shell.calls(), std::vector<std::string>{"create main"});
}

struct WindowCase {
  const char* name;
  bool tray_works;
  std::vector<std::string> args;
  bool fail_hide;
  bool shown;
  std::vector<std::string> journal;
};

TEST(Setup, TrayAndBackgroundDecideTheMainWindow) {
  const WindowCase cases[] = {
      {"tray, normal start", true, {}, false, true, {"TRAY READY"}},
      {"tray, login start", true, {"--background"}, false, false, {"TRAY READY"}},
      {"no tray, login start", false, {"--background"}, false, true, {"TRAY FAILED"}},
      {"no tray, normal start", false, {}, false, true, {"TRAY FAILED"}},
      {"switch in another case", true, {"--Background"}, false, true, {"TRAY READY"}},
      {"switch with a suffix", true, {"--background=1"}, false, true, {"TRAY READY"}},
      {"hide fails", true, {"--background"}, true, false, {"TRAY READY", "TRAY FAILED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t(with_args(c.args));
    create_main(t);
    t.tray.fail_build = !c.tray_works;
    if (c.fail_hide) t.shell.fail_on("hide");
    std::ostringstream errors;
    ASSERT_TRUE(setup_application(t.app(), errors));
    EXPECT_EQ(called(t, "show main"), c.shown);
    EXPECT_EQ(t.shell.mirror().get("main")->visible, c.shown);
    EXPECT_EQ(tray_available(t.app()), c.tray_works);
    EXPECT_EQ(journal(t.app()), c.journal);
    EXPECT_EQ(errors.str(), "");
  }
}

// A desktop that answers after the step (its panel comes after the program): a login start's
// window waits for the first answer, and a tray shown at any time makes the close hide.
struct LateCase {
  const char* name;
  bool background;
  std::vector<bool> desktop;  // the desktop's answers after the step
  bool shown;                 // the window at the end
  std::vector<std::string> journal;
  CloseOutcome close;
};

TEST(Setup, ATrayThatAnswersLaterDecidesTheLoginWindowAndTheClose) {
  const LateCase cases[] = {
      {"login start, shown within the wait", true, {true}, false, {"TRAY READY"}, CloseOutcome::Prevented},
      {"login start, not shown", true, {false}, true, {"TRAY FAILED"}, CloseOutcome::Proceed},
      {"login start, shown after the wait", true, {false, true}, true, {"TRAY FAILED", "TRAY READY"},
       CloseOutcome::Prevented},
      {"normal start, shown later", false, {true}, true, {"TRAY READY"}, CloseOutcome::Prevented},
      {"normal start, not shown", false, {false}, true, {"TRAY FAILED"}, CloseOutcome::Proceed},
      {"normal start, shown after the wait", false, {false, true}, true, {"TRAY FAILED", "TRAY READY"},
       CloseOutcome::Prevented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t(with_args(c.background ? std::vector<std::string>{"--background"} : std::vector<std::string>{}));
    create_main(t);
    t.tray.shows_later = true;
    std::ostringstream errors;
    ASSERT_TRUE(setup_application(t.app(), errors));
    EXPECT_EQ(t.tray.patience, std::chrono::milliseconds(5000));
    // A login start leaves the window hidden until the desktop answers; a normal one shows it.
    EXPECT_EQ(called(t, "show main"), !c.background);
    EXPECT_FALSE(tray_available(t.app()));
    EXPECT_TRUE(journal(t.app()).empty());
    for (const bool shown : c.desktop) t.tray.answer_shown(shown);
    EXPECT_EQ(t.shell.mirror().get("main")->visible, c.shown);
    EXPECT_FALSE(called(t, "hide main")) << "a window shown stays shown";
    EXPECT_EQ(journal(t.app()), c.journal);
    EXPECT_EQ(on_main_window_event(t.app(), "main", WindowEvent::CloseRequested), c.close);
  }
}

TEST(Setup, TrayCarriesTheNineEntriesAndItsHandlers) {
  TestApp t;
  create_main(t);
  std::ostringstream errors;
  ASSERT_TRUE(setup_application(t.app(), errors));
  ASSERT_TRUE(t.tray.built);
  EXPECT_EQ(t.tray.built->id, "tuvik-kadrel");
  EXPECT_EQ(t.tray.built->tooltip, "Tuvik Kadrel Recette");
  EXPECT_FALSE(t.tray.built->menu_on_left_click);
  std::vector<std::string> ids;
  for (const auto& item : t.tray.built->menu) ids.push_back(item.separator ? "-" : item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"title", "-", "open", "notifications", "assistance", "updates",
                                           "preferences", "-", "quit"}));
  EXPECT_TRUE(t.tray.menu_handler);
  EXPECT_TRUE(t.tray.click_handler);
}

TEST(Setup, UnreadablePreferencesSwitchSharingOffAndSayItOnce) {
  TestApp t;
  create_main(t);
  std::filesystem::create_directories(t.data_dir());
  std::ofstream(t.data_dir() / "kadrel-preferences.json") << "{ pas du JSON";
  std::ostringstream errors;
  ASSERT_TRUE(setup_application(t.app(), errors));
  const std::string text = errors.str();
  EXPECT_TRUE(text.starts_with("Préférences Kadrel : ")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  auto preferences = t->health.preferences.lock();
  ASSERT_TRUE(preferences);
  EXPECT_FALSE((*preferences)->healthSharingEnabled);
}

TEST(Setup, InvalidLocalStopEndsTheStartWithoutShowingTheWindow) {
  TestApp t;
  create_main(t);
  std::filesystem::create_directories(t.data_dir());
  std::ofstream(t.data_dir() / "agent-local-stop.json") << "42";
  std::ostringstream errors;
  auto result = setup_application(t.app(), errors);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Arrêt local invalide.");
  EXPECT_FALSE(called(t, "show main"));
}

TEST(Setup, LeftoversOfInterruptedWritesAreRemovedBeforeTheRestore) {
  TestApp t;
  create_main(t);
  std::filesystem::create_directories(t.data_dir());
  const std::string uuid = "0123456789ab4def8123456789abcdef";
  const std::vector<std::string> leftovers{"kadrel-session.tmp-" + uuid, "agent-ed25519.tmp-" + uuid,
                                           "device-id.tmp-" + uuid, "kadrel-notifications.pending",
                                           "kadrel-preferences.pending", "tuvik-kadrel-tray.tmp-" + uuid};
  for (const auto& name : leftovers) std::ofstream(t.data_dir() / name) << "sealed copy";
  std::ofstream(t.data_dir() / "notes.tmp-0123456789ab4def8123456789abcdef") << "not ours";
  std::ostringstream errors;
  ASSERT_TRUE(setup_application(t.app(), errors));
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(t.data_dir() / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(t.data_dir() / "notes.tmp-0123456789ab4def8123456789abcdef"));
  EXPECT_TRUE(std::filesystem::exists(t.data_dir() / "kadrel-preferences.json"));
  // Launch at login and the protection key clean their own folders too.
  EXPECT_EQ(t.autostart.cleanups, 1);
  EXPECT_EQ(t.protection.cleanups, 1);
  EXPECT_EQ(t.autostart.calls, (std::vector<std::string>{"enable"}));
}

// A FIFO standing in place of the first-start marker or of a state file: the start goes on at
// once, as with an unreadable file.
TEST(Setup, FifosInPlaceOfTheMarkerOrAStateFileNeitherHangNorCount) {
  struct Case {
    const char* file;
    bool autostart;             // launch at login switched on by a first start
    const char* error_line;     // what the start says, if anything
  };
  const Case cases[] = {
      {"kadrel-first-start-autostart", true, ""},
      {"kadrel-health.json", true, ""},
      {"kadrel-notifications.json", true, ""},
      {"kadrel-preferences.json", false,
       "Préférences Kadrel : Préférences locales illisibles ; partage suspendu.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TestApp t;
    create_main(t);
    std::filesystem::create_directories(t.data_dir());
    const auto fifo = t.data_dir() / c.file;
    ASSERT_TRUE(kadrel::testing::plant_fifo(fifo));
    std::ostringstream errors;
    Status result = fail("pas lancé");
    ASSERT_TRUE(kadrel::testing::returns_within(std::chrono::seconds(10),
                                                 [&] { result = setup_application(t.app(), errors); }, {fifo}));
    EXPECT_TRUE(result);
    EXPECT_EQ(errors.str(), c.error_line);
    EXPECT_EQ(t.autostart.enabled, c.autostart);
    // The health record itself is not looked at: the health task the setup step starts may
    // already have collected one, which says nothing about the FIFO, and written it in the
    // FIFO's place (a new file renamed over it, never opened through it).
    const auto type = std::filesystem::symlink_status(fifo).type();
    if (std::string_view(c.file) == "kadrel-health.json" && type == std::filesystem::file_type::regular) continue;
    EXPECT_EQ(type, std::filesystem::file_type::fifo);
  }
}

struct CloseCase {
  const char* label;
  bool tray;
  bool poisoned;
  CloseOutcome outcome;
  bool stops;
  bool hides;
};

TEST(MainWindowClose, ActsOnTheMainWindowsCloseRequestOnly) {
  const CloseCase cases[] = {
      {"main", true, false, CloseOutcome::Prevented, true, true},
      {"main", false, false, CloseOutcome::Proceed, true, false},
      {"main", true, true, CloseOutcome::Proceed, true, false},
      {"guidance-overlay", true, false, CloseOutcome::Proceed, false, false},
      {"tuvik-login-1", true, false, CloseOutcome::Proceed, false, false},
      {"Main", true, false, CloseOutcome::Proceed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.tray ? " tray" : " no tray") + (c.poisoned ? " poisoned" : ""));
    TestApp t;
    create_main(t);
    int stops = 0;
    std::vector<std::string> notices;
    t->hooks.stop_remote_activity = [&] { ++stops; };
    t->hooks.post_preset_notice = [&](std::string_view kind, std::string_view key, std::uint64_t cooldown) {
      notices.push_back(std::string(kind) + " " + std::string(key) + " " + std::to_string(cooldown));
    };
    if (auto status = t->health.status.lock()) (*status)->trayAvailable = c.tray;
    if (c.poisoned) t->health.status.poison();
    EXPECT_EQ(on_main_window_event(t.app(), c.label, WindowEvent::CloseRequested), c.outcome);
    EXPECT_EQ(stops, c.stops ? 1 : 0);
    EXPECT_EQ(called(t, "hide main"), c.hides);
    EXPECT_EQ(notices, c.hides ? std::vector<std::string>{"BACKGROUND background-first 31536000"}
                               : std::vector<std::string>{});
  }
  TestApp t;
  create_main(t);
  EXPECT_EQ(on_main_window_event(t.app(), "main", WindowEvent::Other), CloseOutcome::Proceed);
  EXPECT_EQ(t.shell.calls(), std::vector<std::string>{"create main"});
}

TEST(MainWindowClose, WithoutTrayTheProgramEndsWithCodeZero) {
  TestApp t;
  create_main(t);
  handle_main_close_request(t.app());
  EXPECT_TRUE(called(t, "destroy main"));
  EXPECT_EQ(t.shell.exit_code(), 0);

  TestApp kept;
  create_main(kept);
  if (auto status = kept->health.status.lock()) (*status)->trayAvailable = true;
  handle_main_close_request(kept.app());
  EXPECT_FALSE(called(kept, "destroy main"));
  EXPECT_FALSE(kept.shell.exit_code());
  EXPECT_TRUE(kept.shell.window_exists("main"));
}

struct SecondCase {
  const char* name;
  std::vector<std::string> args;
  bool main_exists;
  std::vector<std::string> calls;
};

TEST(SecondStart, BringsTheWindowForwardUnlessItIsALaunchAtLogin) {
  const SecondCase cases[] = {
      {"plain", {"/usr/bin/Tuvik-Kadrel-Recette"}, true, {"show main", "focus main"}},
      {"login", {"/usr/bin/Tuvik-Kadrel-Recette", "--background"}, true, {}},
      {"login among others", {"/usr/bin/Tuvik-Kadrel-Recette", "--x", "--background", "y"}, true, {}},
      {"switch in capitals", {"/usr/bin/Tuvik-Kadrel-Recette", "--BACKGROUND"}, true, {"show main", "focus main"}},
      {"switch with more", {"/usr/bin/Tuvik-Kadrel-Recette", "--background "}, true, {"show main", "focus main"}},
      {"window closed", {"/usr/bin/Tuvik-Kadrel-Recette"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    if (c.main_exists) create_main(t);
    on_second_instance(t.app(), c.args, "/home/u");
    auto calls = t.shell.calls();
    if (c.main_exists) calls.erase(calls.begin());
    EXPECT_EQ(calls, c.calls);
  }
}

// The shell's word that it loaded a window's page again after its web process ended, or stopped
// doing so: one journal entry each, whose event names the window.
TEST(PageRecovery, EachIsOneJournalEntryNamingTheWindow) {
  using platform::PageRecovery;
  const struct {
    const char* label;
    PageRecovery recovery;
    const char* event;
    const char* outcome;
  } cases[] = {
      {"main", PageRecovery::Reloaded, "MAIN_WEB_PROCESS", "RELOADED"},
      {"main", PageRecovery::Stopped, "MAIN_WEB_PROCESS", "FAILED"},
      {"guidance-overlay", PageRecovery::Reloaded, "GUIDANCE_WEB_PROCESS", "RELOADED"},
      {"guidance-overlay", PageRecovery::Stopped, "GUIDANCE_WEB_PROCESS", "FAILED"},
      {"tuvik-login-3", PageRecovery::Reloaded, "LOGIN_WEB_PROCESS", "RELOADED"},
      {"mainly", PageRecovery::Stopped, "WEB_PROCESS", "FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestApp t;
    record_page_recovery(t.app(), c.label, c.recovery);
    auto events = technical::kadrel_diagnostics(t.app());
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0]["event"], c.event);
    EXPECT_EQ((*events)[0]["outcome"], c.outcome);
    EXPECT_TRUE((*events)[0]["status"].is_null());
  }
}

}  // namespace
}  // namespace kadrel
