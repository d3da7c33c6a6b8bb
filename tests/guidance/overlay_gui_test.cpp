// The guidance overlay as a user sees it, on a virtual display under each of Debian's window
// managers and compositors the table names (and on the bare display), on a quiet machine and on
// a slow one (the program pinned to one core beside busy processes): the program's real shell,
// page and monitor watch, and the frames a back end really sends: a first frame sent once and
// never renewed, cleared at its expiry; a second frame with other items once the overlay was
// hidden; a third frame in its place while it is shown; a window raised above the overlay; the
// user's local stop. A watch process reads the whole screen every 10 ms, and every picture it
// saw must be one of those allowed at its time: the desktop alone, the desktop with the current
// frame exactly as it settles, or, while a newer frame is prepared, the one before it unchanged;
// never black, never the page's background, never a cleared or replaced frame again, never a
// change outside the frames' boxes. Each frame reaches the screen within its life, the raised
// window is covered again, and the stop takes the guidance off the screen. The overlay covers
// the whole monitor, panel included, takes no focus and no taskbar entry, lets a click through
// to the window beneath, changes no pixel that its page does not paint, and shows a long
// message at the bottom right whole. A desktop whose programs are not installed is skipped with
// the reason. Run under xvfb-run and dbus-run-session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include "guidance/overlay_scene.hpp"
#include "guidance/watched_guidance.hpp"
#include "guidance/desktop_session.hpp"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>

#include "support/child_process.hpp"
#include "support/fakes.hpp"

extern char** environ;

namespace kadrel::guidance {
namespace {

using namespace scene;
using kadrel::testing::Process;

struct Case {
  Desktop desktop;
  bool slow;  // the program pinned to one core beside busy processes
};

class OverlayOnDesktop : public ::testing::TestWithParam<Case> {};

TEST_P(OverlayOnDesktop, ShowsOnlyAllowedPicturesThroughTheBackEndsFramesAndCoversTheMonitorAboveEveryWindow) {
  const Case& test_case = GetParam();
  const Desktop& desktop = test_case.desktop;
  const std::string name = std::string(desktop.name) + (test_case.slow ? "_slow" : "");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  Session session;
  bool missing = false;
  if (auto why = session.start(desktop, missing); !why.empty()) {
    if (missing) GTEST_SKIP() << desktop.name << ": " << why;
    FAIL() << desktop.name << ": " << why;
  }
  ASSERT_EQ(composited(), desktop.compositor != nullptr);

  WatchedDesktop watched = watched_on(desktop, name, test_case.slow);
  // What a window manager and its panel show: the overlay in no list, the panel within it and
  // beneath it.
  watched.desktop_checks = [&desktop](Display* x, XWindow overlay, XWindow beneath) {
    if (!desktop.window_manager) return;
    const XRect placed = x_geometry(x, overlay);
    const auto clients = x_property(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", XA_WINDOW);
    EXPECT_NE(std::find(clients.begin(), clients.end(), beneath), clients.end()) << "the list is read";
    EXPECT_EQ(std::find(clients.begin(), clients.end(), overlay), clients.end()) << "no taskbar entry";
    auto panel = find_class(x, "tint2");
    ASSERT_TRUE(panel);
    const XRect bar = x_geometry(x, *panel);
    EXPECT_GE(bar.y, placed.y);
    EXPECT_LE(bar.y + bar.height, placed.y + placed.height) << "the panel lies within the overlay";
    EXPECT_GT(x_stack_index(x, overlay), x_stack_index(x, x_top_level(x, *panel))) << "above the panel";
  };
  watch_guidance(watched);
}

std::vector<Case> cases(bool slow) {
  std::vector<Case> out;
  for (const Desktop& desktop : kDesktops) out.push_back({desktop, slow});
  return out;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.desktop.name); }

// The same table on a quiet machine and on a slow one.
INSTANTIATE_TEST_SUITE_P(Quiet, OverlayOnDesktop, ::testing::ValuesIn(cases(false)), case_name);
INSTANTIATE_TEST_SUITE_P(Slow, OverlayOnDesktop, ::testing::ValuesIn(cases(true)), case_name);

}  // namespace
}  // namespace kadrel::guidance
