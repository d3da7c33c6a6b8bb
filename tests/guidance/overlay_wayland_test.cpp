// The guidance overlay on a Wayland session, with a headless weston of its own: with XWayland the
// program runs its windows through it, and the overlay is watched as a user would through the
// frames a back end sends (watched_guidance.hpp), the screen read from weston's output, on a
// quiet machine and on a slow one; without XWayland the program runs on Wayland, refuses frames
// with one journal entry, and the session goes on. GTK chooses its display once per process:
// each case runs alone (--gtest_filter, see CMakeLists.txt). Skipped with the reason when weston
// is missing.
#include <gtest/gtest.h>

#include "guidance/overlay_scene.hpp"
#include "guidance/watched_guidance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "platform/linux/x11_display.hpp"
#include "support/child_process.hpp"
#include "support/fakes.hpp"

extern char** environ;

namespace kadrel::guidance {
namespace {

using namespace scene;

// A headless weston on a socket of its own, in a private runtime folder.
class Weston {
 public:
  // Empty when it runs, else why not. With XWayland, `display` is its X display (":N").
  std::string start(bool xwayland) {
    if (::access("/usr/bin/weston", X_OK) != 0) return "weston is not installed";
    if (xwayland && ::access("/usr/bin/Xwayland", X_OK) != 0) return "Xwayland is not installed";
    runtime_ = folder_.path() / "runtime";
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    socket_ = "kadrel-test-" + std::to_string(::getpid());
    const auto log = folder_.path() / "weston.log";
    // Drawn by the CPU, so that its output can be read (--debug lets the watch read it), without
    // the panel and its clock, without animations: nothing on screen changes by itself.
    const auto config = folder_.path() / "weston.ini";
    std::ofstream(config) << "[shell]\npanel-position=none\nbackground-color=0xff303030\nlocking=false\n"
                             "animation=none\nclose-animation=none\nstartup-animation=none\nfocus-animation=none\n";
    std::vector<std::string> args{"/usr/bin/weston", "--backend=headless-backend.so", "--use-pixman", "--debug",
                                  "--config=" + config.string(), "--socket=" + socket_, "--width=1280",
                                  "--height=900", "--idle-time=0", "--log=" + log.string()};
    if (xwayland) args.emplace_back("--xwayland");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") &&
          !entry.starts_with("XDG_RUNTIME_DIR=")) {
        env.push_back(entry);
      }
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    weston_ = std::make_unique<kadrel::testing::Process>(args, env, folder_.path() / "weston.out");
    const std::regex listening("xserver listening on display (:[0-9]+)");
    const bool ready = kadrel::testing::eventually(std::chrono::seconds(30), [&] {
      const std::string text = kadrel::testing::read_text(log);
      if (!std::filesystem::exists(runtime_ / socket_)) return false;
      if (!xwayland) return text.find("launching") != std::string::npos;
      std::smatch found;
      if (!std::regex_search(text, found, listening)) return false;
      display_ = found[1];
      return true;
    });
    if (!ready) return "weston did not start: " + kadrel::testing::read_text(log);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::unsetenv("GDK_BACKEND");
    if (xwayland) ::setenv("DISPLAY", display_.c_str(), 1);
    else ::unsetenv("DISPLAY");
    return {};
  }

 private:
  kadrel::testing::TempDir folder_;
  std::filesystem::path runtime_;
  std::string socket_;
  std::string display_;
  std::unique_ptr<kadrel::testing::Process> weston_;
};

// Weston with XWayland: the program on the X display, the screen read from weston.
void watch_on_xwayland(bool slow) {
  Weston weston;
  if (auto why = weston.start(true); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(platform::linux_desktop::prefer_x11_backend()) << "a Wayland session with an X display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_TRUE(platform::linux_desktop::x11_display()) << "GTK runs on XWayland";
  WatchedDesktop watched;
  watched.name = slow ? "weston_xwayland_slow" : "weston_xwayland";
  watched.window_manager = true;    // weston's own
  watched.slow = slow;
  watched.compositor_watch = true;
  watched.clicks = false;           // XTest stays inside XWayland
  watched.focus = false;            // a headless weston has no keyboard
  watch_guidance(watched);
}

TEST(OverlayOnWayland, XWaylandRunsTheWindowsAndTheOverlayShowsOnlyAllowedPicturesAboveThem) { watch_on_xwayland(false); }

TEST(OverlayOnWayland, SlowXWaylandStillShowsTheFirstFrameWithinItsLife) { watch_on_xwayland(true); }

TEST(OverlayOnWayland, NoXWaylandRefusesFramesWithOneJournalEntryAndTheSessionGoesOn) {
  Weston weston;
  if (auto why = weston.start(false); !why.empty()) GTEST_SKIP() << why;
  EXPECT_FALSE(platform::linux_desktop::prefer_x11_backend()) << "no X display to run through";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_FALSE(platform::linux_desktop::x11_display());

  kadrel::testing::TempDir data;
  kadrel::testing::FixedPaths paths(data.path());
  Program program(paths);
  ASSERT_TRUE(program.authorised());
  EXPECT_FALSE(program.shell().places_windows());
  platform::WindowDescription main;
  main.label = "main";
  main.page = "index.html";
  main.permission_set = "default";
  ASSERT_TRUE(program.shell().create_window(main));
  ASSERT_TRUE(spin(patient(30s), [&] { return program.shell().mirror().get("main")->visible; }));

  platform::Monitor monitor{"", 0, 0, 1280, 900, 1.0};
  if (auto monitors = program.shell().monitors(); monitors && !monitors->empty()) monitor = monitors->front();
  for (std::uint64_t sequence : {1u, 2u}) {
    GuideFrame frame = program.frame(sequence, guide_items("Cliquez sur Démarrer."));
    frame.monitorId = display_id(monitor).value();
    EXPECT_EQ(program.sync(frame).error(), "Cet affichage ne permet pas de placer le guide au-dessus des fenêtres.");
  }
  EXPECT_FALSE(program.shell().window_exists("guidance-overlay"));
  int entries = 0;
  for (const auto& event : program.app().diagnostics.events.lock()->get()) entries += event.event == "GUIDANCE_OVERLAY";
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(program.shell().mirror().get("main")->visible) << "the session goes on";
}

}  // namespace
}  // namespace kadrel::guidance
