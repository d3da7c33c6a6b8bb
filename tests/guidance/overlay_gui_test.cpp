// The guidance overlay as a user sees it, on a virtual display under each of Debian's window
// managers and compositors the table names (and on the bare display): the program's real shell
// and page, a frame sent before the overlay page has loaded, and the screen looked at as the
// user would. The overlay covers the whole monitor, panel included, stays above a window raised
// after it, takes no focus and no taskbar entry, lets a click through to the window beneath,
// changes no pixel that its page does not paint, and shows a long message at the bottom right
// whole. A desktop whose programs are not installed is skipped with the reason.
// Run under xvfb-run and dbus-run-session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include "guidance/overlay_scene.hpp"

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

struct Desktop {
  const char* name;
  bool window_manager;      // openbox, with the tint2 panel
  const char* compositor;   // none, "xcompmgr" or "picom"
};

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

bool has_class(Display* display, XWindow window, const char* name) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  const bool found = (hint.res_name != nullptr && std::string(hint.res_name) == name) ||
                     (hint.res_class != nullptr && strcasecmp(hint.res_class, name) == 0);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return found;
}

// The mapped window of that class, among the root's children and theirs (a frame's client). A
// window listed may be gone when it is read (a panel that ends): its error is noted, not fatal.
std::optional<XWindow> find_class(Display* display, const char* name) {
  GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
  gdk_x11_display_error_trap_push(gdk);
  struct Pop {
    GdkDisplay* gdk;
    ~Pop() { gdk_x11_display_error_trap_pop_ignored(gdk); }
  } pop{gdk};
  std::function<std::optional<XWindow>(XWindow, int)> search = [&](XWindow parent, int depth) -> std::optional<XWindow> {
    XWindow root = 0;
    XWindow up = 0;
    XWindow* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return std::nullopt;
    std::optional<XWindow> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      if (has_class(display, children[i], name)) found = children[i];
      else if (depth > 0) found = search(children[i], depth - 1);
    }
    if (children != nullptr) XFree(children);
    return found;
  };
  return search(DefaultRootWindow(display), 2);
}

// The root's children and theirs, with their class and map state: what a failed start saw.
std::string describe_windows(Display* display) {
  GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
  gdk_x11_display_error_trap_push(gdk);
  std::string out;
  std::function<void(XWindow, int)> list = [&](XWindow parent, int depth) {
    XWindow root = 0;
    XWindow up = 0;
    XWindow* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
      XClassHint hint{};
      std::string name = "-";
      if (XGetClassHint(display, children[i], &hint) != 0) {
        if (hint.res_name != nullptr) name = hint.res_name;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
      }
      out += std::string(static_cast<std::size_t>(2 - depth) * 2, ' ') + std::to_string(children[i]) + " " + name +
             " map_state " + std::to_string(attributes.map_state) + "\n";
      if (depth > 0) list(children[i], depth - 1);
    }
    if (children != nullptr) XFree(children);
  };
  list(DefaultRootWindow(display), 2);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return out;
}

bool composited() { return gdk_screen_is_composited(gdk_screen_get_default()); }

// The desktop's own programs, started on the test's display and ended with it.
class Session {
 public:
  // Empty when the desktop runs, else why it cannot; `missing` when a program is not installed.
  std::string start(const Desktop& desktop, bool& missing) {
    missing = false;
    Display* display = gdk_x_display();
    std::vector<std::string> wanted;
    if (desktop.window_manager) wanted = {"openbox", "tint2"};
    if (desktop.compositor != nullptr) wanted.emplace_back(desktop.compositor);
    for (const auto& name : wanted) {
      if (!find_program(name)) {
        missing = true;
        return name + " is not installed";
      }
    }
    if (desktop.window_manager) {
      // A window manager that ended leaves its mark on the root window: wait for the new one's.
      XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
      XSync(display, False);
      launch("openbox", {"--sm-disable"});
      if (!spin(20s, [&] { return !x_property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); })) {
        return "openbox did not start: " + output();
      }
      const auto config = folder_.path() / "tint2rc";
      std::ofstream(config) << "panel_items = T\npanel_position = bottom center horizontal\npanel_size = 100% 32\n"
                               "panel_layer = top\nstrut_policy = follow_size\n";
      launch("tint2", {"-c", config.string()});
      if (!spin(30s, [&] { return find_class(display, "tint2").has_value(); })) {
        return "tint2 did not start: " + output() + "windows:\n" + describe_windows(display);
      }
    }
    if (desktop.compositor != nullptr) {
      if (std::string(desktop.compositor) == "picom") launch("picom", {"--backend", "xrender", "--config", "/dev/null"});
      else launch(desktop.compositor, {});
      if (!spin(20s, composited)) return std::string(desktop.compositor) + " did not start: " + output();
    }
    return {};
  }

  ~Session() {
    processes_.clear();  // each ended with SIGTERM
    Display* display = gdk_x_display();
    spin(5s, [&] { return !composited() && !find_class(display, "tint2"); });
  }

 private:
  void launch(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), find_program(name)->string());
    processes_.push_back(std::make_unique<Process>(args, environment(), folder_.path() / (name + ".log")));
  }
  std::string output() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      if (entry.path().extension() == ".log") all += kadrel::testing::read_text(entry.path());
    }
    return all;
  }

  kadrel::testing::TempDir folder_;
  std::vector<std::unique_ptr<Process>> processes_;
};

// The screen once it no longer changes (the windows beneath repainted after their exposures).
Picture settled(Display* display, DesktopWindow& beneath) {
  Picture last;
  for (int i = 0; i < 40; ++i) {
    beneath.paint();
    spin(100ms, [] { return false; });
    Picture now = x_screenshot(display);
    if (!now.pixels.empty() && now == last) return now;
    last = std::move(now);
  }
  return last;
}

// The screen once it shows what `shown` looks for, then settled: the page, the shell and a
// compositor each take their turn, which a loaded machine may give late. The last screen when
// it never does within the limit.
Picture settled_showing(Display* display, DesktopWindow& beneath, const std::function<bool(const Picture&)>& shown) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    beneath.paint();
    Picture now = x_screenshot(display);
    if (!now.pixels.empty() && shown(now)) break;
    spin(50ms, [] { return false; });
  }
  return settled(display, beneath);
}

// The inner corners of a message box as the page laid it out (past its border and rounding).
std::vector<std::pair<int, int>> inner_corners(const Json& box) {
  const int left = static_cast<int>(box["left"].get<double>()) + 8;
  const int top = static_cast<int>(box["top"].get<double>()) + 8;
  const int right = static_cast<int>(box["right"].get<double>()) - 9;
  const int bottom = static_cast<int>(box["bottom"].get<double>()) - 9;
  return {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
}

constexpr std::uint32_t kBoxColour = 0xF5F9FF;  // a message box's background

bool shows_box(const Picture& screen, const std::vector<std::pair<int, int>>& corners) {
  return std::all_of(corners.begin(), corners.end(), [&](const auto& c) { return screen.at(c.first, c.second) == kBoxColour; });
}

const char* const kMessageBox =
    "JSON.stringify((({left, top, right, bottom}) => ({left, top, right, bottom}))"
    "(document.querySelector('.guide-message').getBoundingClientRect()))";

XWindow input_focus(Display* display) {
  XWindow focused = 0;
  int revert = 0;
  XGetInputFocus(display, &focused, &revert);
  return focused;
}

class OverlayOnDesktop : public ::testing::TestWithParam<Desktop> {};

TEST_P(OverlayOnDesktop, CoversTheMonitorAboveEveryWindowAndChangesOnlyWhatThePagePaints) {
  const Desktop& desktop = GetParam();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  Session session;
  bool missing = false;
  if (auto why = session.start(desktop, missing); !why.empty()) {
    if (missing) GTEST_SKIP() << desktop.name << ": " << why;
    FAIL() << desktop.name << ": " << why;
  }
  Display* x = gdk_x_display();
  ASSERT_EQ(composited(), desktop.compositor != nullptr);

  kadrel::testing::TempDir data;
  kadrel::testing::FixedPaths paths(data.path());
  Program program(paths);
  ASSERT_TRUE(program.authorised());
  ASSERT_TRUE(program.open_main_window(60s)) << "the main window and its page";
  const platform::Monitor monitor = program.monitor();
  ASSERT_GT(monitor.width, 0u);
  const int width = static_cast<int>(monitor.width);
  const int height = static_cast<int>(monitor.height);

  // The desktop beneath: a striped window over the screen, which has the focus.
  DesktopWindow beneath(0, 0, width, height, "Bureau");
  ASSERT_TRUE(beneath.open());
  ASSERT_TRUE(spin(10s, [&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x, beneath.id(), &attributes) != 0 && attributes.map_state == IsViewable;
  }));
  beneath.take_focus(desktop.window_manager);
  ASSERT_TRUE(spin(10s, [&] { return input_focus(x) == beneath.id(); })) << "the desktop window has the focus";
  const Picture before = settled(x, beneath);
  ASSERT_FALSE(before.pixels.empty());

  // The first frame: sent before the overlay window and its page exist.
  const std::vector<GuideItem> items = guide_items(five_hundred_characters());
  const GuideFrame frame = program.frame(1, items);
  const kadrel::Status synced = program.sync(frame);
  ASSERT_TRUE(synced) << synced.error();
  ASSERT_FALSE(program.overlay_on_screen()) << "never on screen before its page has painted";
  int renewed = 0;
  const std::string drawn = program.first_frame_on_screen(frame, renewed);
  ASSERT_TRUE(drawn.empty()) << drawn;
  if (renewed > 0) std::cerr << "the overlay page was ready late; " << renewed << " renewed frame(s)\n";
  const XWindow overlay = program.overlay_xid();
  ASSERT_NE(overlay, 0u);
  // The engine renews the frame as a back end does, so that the checks below see it drawn.
  std::uint64_t sequence = 1 + static_cast<std::uint64_t>(renewed);
  ASSERT_TRUE(program.renew(++sequence, items));
  const Json box = Json::parse(program.evaluate(kMessageBox));
  const std::vector<std::pair<int, int>> corners = inner_corners(box);
  const Picture after = settled_showing(x, beneath, [&](const Picture& screen) { return shows_box(screen, corners); });
  write_ppm(after, std::filesystem::path(KADREL_PICTURE_FOLDER) / (std::string("overlay-") + desktop.name + ".ppm"));

  // The whole monitor, panel included, by a window no window manager manages or lists.
  const XRect placed = x_geometry(x, overlay);
  EXPECT_EQ(placed.x, monitor.x);
  EXPECT_EQ(placed.y, monitor.y);
  EXPECT_EQ(placed.width, width);
  EXPECT_EQ(placed.height, height);
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, overlay, &attributes);
  EXPECT_TRUE(attributes.override_redirect);
  EXPECT_EQ(x_input_area(x, overlay), 0) << "every click goes through";
  if (desktop.window_manager) {
    const auto clients = x_property(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", XA_WINDOW);
    EXPECT_NE(std::find(clients.begin(), clients.end(), beneath.id()), clients.end()) << "the list is read";
    EXPECT_EQ(std::find(clients.begin(), clients.end(), overlay), clients.end()) << "no taskbar entry";
    auto panel = find_class(x, "tint2");
    ASSERT_TRUE(panel);
    const XRect bar = x_geometry(x, *panel);
    EXPECT_GE(bar.y, placed.y);
    EXPECT_LE(bar.y + bar.height, placed.y + placed.height) << "the panel lies within the overlay";
    EXPECT_GT(x_stack_index(x, overlay), x_stack_index(x, x_top_level(x, *panel))) << "above the panel";
  }
  EXPECT_EQ(input_focus(x), beneath.id()) << "the focused window keeps the focus";

  // What changed on screen is what the page paints, and no more; the page paints something.
  ASSERT_TRUE(program.renew(++sequence, items));
  int page_width = 0;
  int page_height = 0;
  const std::vector<std::uint8_t> alpha = program.page_alpha(page_width, page_height);
  ASSERT_EQ(page_width, width);
  ASSERT_EQ(page_height, height);
  // The page's own rendering and the screen's may smooth an edge differently: a pixel within two of
  // one the page paints counts as painted.
  std::vector<std::uint8_t> near(alpha.size(), 0);
  for (int y = 0; y < height; ++y) {
    for (int px = 0; px < width; ++px) {
      if (alpha[static_cast<std::size_t>(y) * width + px] == 0) continue;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int nx = px + dx;
          const int ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < width && ny < height) near[static_cast<std::size_t>(ny) * width + nx] = 1;
        }
      }
    }
  }
  long changed = 0;
  long outside = 0;
  std::string where;
  for (int y = 0; y < height; ++y) {
    for (int px = 0; px < width; ++px) {
      if (before.at(px, y) == after.at(px, y)) continue;
      ++changed;
      if (near[static_cast<std::size_t>(y) * width + px] != 0) continue;
      if (++outside <= 5) {
        char text[64];
        std::snprintf(text, sizeof text, " (%d,%d) %06x->%06x", px, y, before.at(px, y), after.at(px, y));
        where += text;
      }
    }
  }
  EXPECT_GT(changed, 5'000);
  EXPECT_EQ(outside, 0) << "pixels changed where the page paints nothing:" << where;

  // The long message at the bottom right is whole on screen: the box's background shows at each
  // of its inner corners.
  EXPECT_GE(box["left"].get<double>(), 0);
  EXPECT_GE(box["top"].get<double>(), 0);
  EXPECT_LE(box["right"].get<double>(), width);
  EXPECT_LE(box["bottom"].get<double>(), height);
  for (const auto& [px, py] : corners) EXPECT_EQ(after.at(px, py), kBoxColour) << "message box at " << px << "," << py;

  // A later frame in the same window, its message elsewhere: drawn whole at its new place, and
  // nothing left where it was.
  std::vector<GuideItem> moved = items;
  moved.back().x = 0.05;
  moved.back().y = 0.45;
  moved.back().text = "Puis cliquez ici.";
  ASSERT_TRUE(program.renew(++sequence, moved));
  ASSERT_TRUE(spin(10s, [&] {
    return program.evaluate("document.querySelector('.guide-message .guide-text').textContent") == moved.back().text;
  })) << "the page draws the later frame";
  const std::vector<std::pair<int, int>> moved_corners = inner_corners(Json::parse(program.evaluate(kMessageBox)));
  const auto [old_x, old_y] = corners[3];
  const Picture later_frame = settled_showing(x, beneath, [&](const Picture& screen) {
    return shows_box(screen, moved_corners) && screen.at(old_x, old_y) == before.at(old_x, old_y);
  });
  for (const auto& [px, py] : moved_corners) EXPECT_EQ(later_frame.at(px, py), kBoxColour) << "moved box at " << px << "," << py;
  EXPECT_EQ(later_frame.at(old_x, old_y), before.at(old_x, old_y)) << "nothing left where the message was";
  ASSERT_TRUE(program.renew(++sequence, items));

  // A click on a drawn item (the halo's ring) goes to the window beneath.
  const int ring_x = static_cast<int>(0.3 * width) + 32;
  const int ring_y = static_cast<int>(0.4 * height);
  EXPECT_NE(before.at(ring_x, ring_y), after.at(ring_x, ring_y)) << "the ring is drawn there";
  EXPECT_TRUE(beneath.click_reaches(ring_x, ring_y));
  // And so does one where nothing is drawn (inside the window, away from its frame's buttons).
  const XRect client = x_geometry(x, beneath.id());
  EXPECT_TRUE(beneath.click_reaches(client.x + 50, client.y + client.height / 2));

  // A window raised after the overlay: the overlay comes back above it.
  ASSERT_TRUE(program.renew(++sequence, items));
  DesktopWindow later(100, 100, 500, 300, "Plus tard");
  ASSERT_TRUE(later.open());
  later.take_focus(desktop.window_manager);
  EXPECT_TRUE(spin(10s, [&] {
    later.paint();
    const int raised = x_stack_index(x, x_top_level(x, later.id()));
    return raised >= 0 && x_stack_index(x, overlay) > raised;
  })) << "above the window raised after it";

  // Cleared, it leaves the screen.
  clear_guidance_overlay(program.app());
  EXPECT_TRUE(spin(5s, [&] { return !program.overlay_on_screen(); }));
  XGetWindowAttributes(x, overlay, &attributes);
  EXPECT_NE(attributes.map_state, IsViewable);
}

const Desktop kDesktops[] = {
    {"bare", false, nullptr},
    {"bare_xcompmgr", false, "xcompmgr"},
    {"openbox_tint2", true, nullptr},
    {"openbox_tint2_xcompmgr", true, "xcompmgr"},
    {"openbox_tint2_picom", true, "picom"},
};

INSTANTIATE_TEST_SUITE_P(Desktops, OverlayOnDesktop, ::testing::ValuesIn(kDesktops),
                         [](const ::testing::TestParamInfo<Desktop>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kadrel::guidance
