// How long putting the guidance overlay's pictures on screen holds the UI thread: the program's
// real shell, page and core on the display it runs on (its first monitor, whatever its size), a
// sequence of frames a back end sends (one in place of another while shown, and one after the
// overlay was hidden, in turn), and for each picture the longest single dispatch of the UI
// thread's loop from the frame's receipt by the core to its picture on screen (read back from
// the X server at a point only that frame paints). Quiet, or with the program and its web
// processes pinned to one core beside busy processes (`slow`).
//
//   overlay_ui_bench DESKTOP [slow] [FRAMES]
//
// Prints one line a picture, "ui_block MS" and "on_screen MS", then "monitor WIDTHxHEIGHT".
// Ends with 1 when a picture did not reach the screen within its frame's life, 3 when the
// desktop did not start.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "guidance/desktop_session.hpp"
#include "guidance/screen_watch.hpp"
#include "guidance/watched_guidance.hpp"
#include "support/web_processes.hpp"

namespace {

using namespace kadrel::guidance;
using namespace kadrel::guidance::scene;
using namespace std::chrono_literals;

const Desktop* g_desktop = nullptr;
bool g_slow = false;
int g_frames = 20;

// Every thread of this process and of its web processes on one core.
void pin_program(int core) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  std::set<int> processes = kadrel::testing::web_processes();
  processes.insert(static_cast<int>(::getpid()));
  for (const int pid : processes) {
    for (const pid_t tid : kadrel::testing::proc_ids("/proc/" + std::to_string(pid) + "/task")) {
      sched_setaffinity(tid, sizeof one, &one);
    }
  }
}

std::uint32_t screen_pixel(Display* x, int px, int py) {
  XImage* image = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
  XDestroyImage(image);
  return pixel;
}

TEST(OverlayUiBench, LongestBlockOfTheUiThreadPerPicture) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  Session session;
  session.start_or_exit(*g_desktop);
  Display* x = gdk_x_display();
  kadrel::testing::TempDir data;
  kadrel::testing::FixedPaths paths{data.path()};
  Program program{paths};
  ASSERT_TRUE(program.authorised());
  ASSERT_TRUE(program.open_main_window(60s)) << "the main window and its page";
  const kadrel::platform::Monitor monitor = program.monitor();
  const int width = static_cast<int>(monitor.width);
  const int height = static_cast<int>(monitor.height);
  program.session_started();
  ASSERT_TRUE(spin(60s, [&] { return program.shell().page_listens("guidance-overlay", "tuvik-guidance"); }))
      << "the overlay's page ready";
  // As in the program, where the page is made ready with the session, a heartbeat or more before
  // its first frame: its first paint is behind it.
  spin(1s, [] { return false; });
  std::optional<SlowMachine> slow;
  if (g_slow) {
    const int core = SlowMachine::last_core();
    slow.emplace(core, 3);
    pin_program(core);
  }

  // Two frames whose message boxes lie apart: the inner corner of one box is drawn only while
  // its frame is on screen.
  const std::vector<GuideItem> items[2] = {first_items(), second_items()};
  const std::pair<int, int> probes[2] = {{static_cast<int>(0.1 * width) + 14, static_cast<int>(0.62 * height) + 14},
                                         {static_cast<int>(0.05 * width) + 14, static_cast<int>(0.45 * height) + 14}};
  constexpr std::uint32_t kBox = 0xF5F9FF;
  bool late = false;
  for (int i = 0; i < g_frames; ++i) {
    const int which = i % 2;
    // Every third picture comes after the overlay was hidden, the others in place of the one shown.
    if (i % 3 == 2) {
      clear_guidance_overlay(program.app());
      spin(5s, [&] { return !program.overlay_on_screen(); });
      spin(200ms, [] { return false; });
    }
    program.keep_session_fresh();
    const GuideFrame frame = program.frame(static_cast<std::uint64_t>(i + 1), items[which]);
    std::atomic<bool> synced{false};
    const auto sent = std::chrono::steady_clock::now();
    std::thread engine([&] {
      (void)sync_guidance_overlay(program.app(), frame);
      synced = true;
    });
    // The UI thread's loop, one dispatch at a time, until the frame's box is on screen.
    std::chrono::steady_clock::duration longest{};
    bool shown = false;
    const auto end = sent + 5s;
    while (std::chrono::steady_clock::now() < end) {
      while (gtk_events_pending()) {
        const auto before = std::chrono::steady_clock::now();
        gtk_main_iteration_do(FALSE);
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
      }
      if (synced && program.overlay_on_screen() && screen_pixel(x, probes[which].first, probes[which].second) == kBox &&
          screen_pixel(x, probes[1 - which].first, probes[1 - which].second) != kBox) {
        shown = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const auto on_screen = std::chrono::steady_clock::now() - sent;
    engine.join();
    using ms = std::chrono::duration<double, std::milli>;
    std::printf("ui_block %.1f\non_screen %.1f\n", ms(longest).count(), shown ? ms(on_screen).count() : -1.0);
    if (!shown) {
      late = true;
      ADD_FAILURE() << "picture " << i + 1 << " not on screen within its frame's life";
    }
  }
  std::printf("monitor %dx%d\n", width, height);
  std::fflush(stdout);
  if (slow) slow->end();
  EXPECT_FALSE(late);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "slow") == 0) g_slow = true;
    else if (std::isdigit(static_cast<unsigned char>(argv[i][0]))) g_frames = std::max(1, std::atoi(argv[i]));
    else if (const Desktop* desktop = desktop_named(argv[i])) g_desktop = desktop;
  }
  if (g_desktop == nullptr) {
    std::fprintf(stderr, "usage: overlay_ui_bench DESKTOP [slow] [FRAMES]; DESKTOP one of: %s\n", desktop_names().c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
