// The guidance overlay through the end of its page's web process, which it shares with the main
// window's page: killed as the kernel ends a process (SIGKILL) or as a crash does (SIGSEGV). The
// program's real shell, page and core on a virtual display without a window manager: the
// picture on screen stays, the page loaded again draws the current frame, and a frame sent after
// the end reaches the screen; the journal tells each page loaded again. Run under xvfb-run and
// dbus-run-session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "guidance/overlay_scene.hpp"
#include "support/fakes.hpp"
#include "support/web_processes.hpp"
#include "technical/diagnostics.hpp"
#include "wiring/window_events.hpp"

namespace kadrel::guidance {
namespace {

using namespace scene;

// A message box alone, at (x, y) of the monitor.
std::vector<GuideItem> message_at(double x, double y) {
  return {GuideItem{"message", GuideItemKind::Message, x, y, {}, {}, std::string("Cliquez ici."), {}}};
}

inline constexpr std::uint32_t kBoxColour = 0xF5F9FF;  // a message box's background

// A point of the screen inside the message box the overlay page lays out, past its border and
// corner: where a picture of the frame shows the box's own colour.
std::optional<std::pair<int, int>> inside_box(Program& program) {
  auto box = parse_json_strict(program.evaluate(
      "JSON.stringify((({left, top}) => ({left, top}))(document.querySelector('.guide-message').getBoundingClientRect()))"));
  if (!box || !box->is_object() || !box->contains("left")) return std::nullopt;
  return std::pair{static_cast<int>((*box)["left"].get<double>()) + 20, static_cast<int>((*box)["top"].get<double>()) + 6};
}

std::uint32_t screen_pixel(int x, int y) {
  Display* display = gdk_x_display();
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
  XDestroyImage(image);
  return pixel;
}

bool page_draws_a_frame(Program& program) {
  return program.evaluate("document.querySelector('.guide-label') !== null") == "true";
}

// A frame of `items` on screen as `shown` says, within its life: a frame the page draws too late
// for its life on a busy machine never reaches the screen, so a newer one is sent (four at most).
bool on_screen_within_life(Program& program, std::uint64_t& sequence, const std::vector<GuideItem>& items,
                           const std::function<bool()>& shown) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const GuideFrame frame = program.frame(sequence + 1, items);
    if (!program.renew(++sequence, items)) continue;
    const auto left = std::max<std::int64_t>(0, static_cast<std::int64_t>(frame.expiresAtMs) - real_now_ms());
    if (spin(std::chrono::milliseconds(left), shown)) return true;
  }
  return false;
}

int journal_entries(App& app, const std::string& event, const std::string& outcome) {
  int count = 0;
  auto events = technical::kadrel_diagnostics(app);
  if (!events) return -1;
  for (const auto& e : *events) count += e["event"] == event && e["outcome"] == outcome;
  return count;
}

TEST(OverlayWebProcess, TheOverlayPageLoadedAgainDrawsTheCurrentFrameAndTheNextReachesTheScreen) {
  kadrel::testing::no_core_files();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default())) << "a bare display: opaque pixels on screen";
  for (const int signal : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(strsignal(signal));
    kadrel::testing::TempDir data;
    kadrel::testing::FixedPaths paths{data.path()};
    Program program{paths};
    ASSERT_TRUE(program.authorised());
    program.shell().set_page_recovery_report([&program](std::string_view label, platform::PageRecovery recovery) {
      record_page_recovery(program.app(), label, recovery);
    });
    ASSERT_TRUE(program.open_main_window(30s));
    program.session_started();
    auto overlay_ready = [&] { return program.shell().page_listens("guidance-overlay", "tuvik-guidance"); };
    ASSERT_TRUE(spin(patient(30s), overlay_ready));

    // A frame on screen, renewed just before the end so that its life outlasts the new page's load.
    std::uint64_t sequence = 0;
    ASSERT_TRUE(on_screen_within_life(program, sequence, message_at(0.1, 0.1), [&] { return program.overlay_on_screen(); }));
    const GuideFrame shown = program.frame(++sequence, message_at(0.1, 0.1));
    ASSERT_TRUE(program.renew(sequence, message_at(0.1, 0.1)));
    const std::set<int> killed = kadrel::testing::end_web_processes(signal, spin);
    ASSERT_FALSE(killed.empty());
    EXPECT_TRUE(program.overlay_on_screen()) << "the picture stays while the page is loaded again";
    EXPECT_NE(program.overlay_xid(), 0u);
    ASSERT_TRUE(spin(patient(30s), [&] {
      return overlay_ready() && journal_entries(program.app(), "GUIDANCE_WEB_PROCESS", "RELOADED") == 1 &&
             journal_entries(program.app(), "MAIN_WEB_PROCESS", "RELOADED") == 1;
    })) << "both pages loaded again, each told once";
    // The new page draws the current frame while it lives. A page back too late for that (a very
    // busy machine) is not judged on it.
    auto life_left = [&] {
      return std::chrono::milliseconds(std::max<std::int64_t>(0, static_cast<std::int64_t>(shown.expiresAtMs) - real_now_ms()));
    };
    if (life_left() > 1s) {
      EXPECT_TRUE(spin(life_left(), [&] { return page_draws_a_frame(program); })) << "the current frame drawn again";
    } else {
      std::cout << "[ INFO ] the page came back at the end of the frame's life: its drawing is not judged\n";
    }

    // A frame sent after the end: its message box, elsewhere, reaches the screen.
    std::optional<std::pair<int, int>> point;
    EXPECT_TRUE(on_screen_within_life(program, sequence, message_at(0.5, 0.6), [&] {
      if (!point) point = inside_box(program);
      return point && screen_pixel(point->first, point->second) == kBoxColour;
    })) << "the new frame on screen"
        << (point ? ", at " + std::to_string(point->first) + "," + std::to_string(point->second) : std::string());
    EXPECT_TRUE(program.overlay_on_screen());

    // The session ends as the engine ends it: the overlay cleared, then destroyed with its page.
    drop_guidance_overlay(program.app());
    EXPECT_TRUE(spin(patient(5s), [&] { return !program.shell().window_exists("guidance-overlay"); }));
  }
}

}  // namespace
}  // namespace kadrel::guidance
