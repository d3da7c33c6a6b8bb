// The guidance overlay on a Wayland session, with a headless weston of its own: with XWayland the
// program runs its windows through it, and the overlay is watched as a user would through the
// frames a back end sends (watched_guidance.hpp), the screen read from weston's output, on a
// quiet machine and on a slow one; a picture taken down right after it replaced another leaves
// weston's screen at once; without XWayland the program runs on Wayland, refuses frames with one
// journal entry, and the session goes on. GTK chooses its display once per process:
// each case runs alone (--gtest_filter, see CMakeLists.txt). Skipped with the reason when weston
// is missing.
#include <gtest/gtest.h>

#include "guidance/overlay_scene.hpp"
#include "guidance/watched_guidance.hpp"

#include <X11/Xutil.h>
#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "platform/linux/screen_link.hpp"
#include "platform/linux/x11_display.hpp"
#include "support/child_process.hpp"
#include "support/fakes.hpp"
#include "support/screen_link_options.hpp"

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

// XWayland passes a window's new picture on only once weston has shown the one before: the overlay
// taken down a moment after a picture replaced another in its window (its clear held back behind
// that one) leaves the screen all the same, and nothing of either picture comes back while
// XWayland keeps the window's surface (a second after the window went).
TEST(OverlayOnWayland, PictureTakenDownRightAfterAnotherLeavesTheScreenAtOnce) {
  using platform::linux_desktop::Job;
  using platform::linux_desktop::Place;
  using platform::linux_desktop::ScreenLink;
  Weston weston;
  if (auto why = weston.start(true); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(platform::linux_desktop::prefer_x11_backend());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_NE(x, nullptr);
  XVisualInfo argb{};
  ASSERT_TRUE(XMatchVisualInfo(x.get(), DefaultScreen(x.get()), 32, TrueColor, &argb)) << "XWayland's ARGB visual";
  ScreenWatch watch(-1, true);
  ASSERT_TRUE(watch.running(patient(30s))) << watch.complaints();

  const Place place{300, 200, 400, 300};
  using Shot = std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)>;
  auto painted = [&](double r, double g, double b) {
    Shot shot(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 300), cairo_surface_destroy);
    cairo_t* cr = cairo_create(shot.get());
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(shot.get());
    return shot;
  };
  const Shot red = painted(0.8, 0.1, 0.1);
  const Shot blue = painted(0.1, 0.2, 0.8);
  const std::uint32_t kRed = 0xCC1A1A;
  const std::uint32_t kBlue = 0x1A33CC;
  std::atomic<int> finished{0};
  std::atomic<int> shown{0};
  // The blue picture is taken down as soon as it is on screen, on the overlay's thread itself.
  std::atomic<ScreenLink*> taking_down{nullptr};
  std::atomic<std::int64_t> down{0};
  ScreenLink::Options options = kadrel::testing::link_options(
      DisplayString(x.get()), "overlay", "Overlay", "guidance-overlay", 400 * 300 * 4);
  options.done = [&](std::unique_ptr<Job> job) {
    if (ScreenLink* link = taking_down.load(); link != nullptr && job->shown) {
      link->take_down();
      down = real_now_us();
    }
    shown += job->shown ? 1 : 0;
    ++finished;
  };
  auto job_of = [&](std::uint64_t serial, const Shot& picture) {
    cairo_surface_t* shot = picture.get();
    auto job = std::make_unique<Job>();
    job->serial = serial;
    job->shot = cairo_surface_reference(shot);
    job->pixels = cairo_image_surface_get_data(shot);
    job->width = 400;
    job->height = 300;
    job->stride = cairo_image_surface_get_stride(shot);
    job->place = place;
    job->deadline = std::chrono::steady_clock::now() + 600s;
    job->composited = true;
    job->argb_visual = static_cast<std::uint32_t>(argb.visualid);
    job->in_place = true;
    return job;
  };
  auto probe = [&](int id) { return watch.picture(id).at(500, 350); };
  ScreenLink link(options);
  options.latest->store(1);
  link.submit(job_of(1, red));
  ASSERT_TRUE(watch.steady(200ms, patient(20s), [&](int id) { return near(probe(id), kRed, 8); })) << "the red picture";
  options.latest->store(2);
  taking_down = &link;
  link.submit(job_of(2, blue));
  ASSERT_TRUE(spin(patient(10s), [&] { return finished == 2; }));
  ASSERT_EQ(shown, 2) << "the blue picture went into the window on screen";
  // Past the second in which XWayland keeps the window's surface.
  spin(1600ms, [] { return false; });
  std::optional<std::int64_t> cleared;
  std::optional<std::int64_t> late;  // the last sample showing a picture from 500 ms on
  int judged = 0;
  std::int64_t previous = down;
  std::int64_t longest = 0;  // between two samples, from the take-down on
  for (const Sample& sample : watch.read()) {
    if (sample.before < down) continue;
    longest = std::max(longest, sample.before - previous);
    previous = sample.before;
    const std::uint32_t p = probe(sample.picture);
    const bool picture = near(p, kRed, 8) || near(p, kBlue, 8);
    if (!picture && !cleared) cleared = sample.after;
    if (sample.before < down + 500'000 || sample.before > down + 1'500'000) continue;
    ++judged;
    if (picture) late = sample.before;
  }
  EXPECT_FALSE(late) << "a picture still on screen " << (late.value_or(0) - down) / 1000 << " ms after the take-down";
  if (late) return;
  if (judged < 20) GTEST_SKIP() << "the watch sampled the screen " << judged << " times in that second";
  ASSERT_TRUE(cleared.has_value());
  std::cout << "off the screen " << (*cleared - down) / 1000 << " ms after the take-down (samples at most "
            << longest / 1000 << " ms apart)\n";
}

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
