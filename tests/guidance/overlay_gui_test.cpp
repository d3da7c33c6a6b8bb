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
#include "guidance/screen_watch.hpp"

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
      // The compositor before the panel, which otherwise draws itself anew once it appears.
      if (auto why = start_compositor(desktop); !why.empty()) return why;
      const auto config = folder_.path() / "tint2rc";
      std::ofstream(config) << "panel_items = T\npanel_position = bottom center horizontal\npanel_size = 100% 32\n"
                               "panel_layer = top\nstrut_policy = follow_size\n";
      launch("tint2", {"-c", config.string()});
      if (!spin(30s, [&] { return find_class(display, "tint2").has_value(); })) {
        return "tint2 did not start: " + output() + "windows:\n" + describe_windows(display);
      }
      return {};
    }
    return start_compositor(desktop);
  }

  std::string start_compositor(const Desktop& desktop) {
    if (desktop.compositor == nullptr) return {};
    if (std::string(desktop.compositor) == "picom") launch("picom", {"--backend", "xrender", "--config", "/dev/null"});
    else launch(desktop.compositor, {});
    if (!spin(20s, composited)) return std::string(desktop.compositor) + " did not start: " + output();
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

// The inner corners of a message box as the page laid it out (past its border and rounding).
std::vector<std::pair<int, int>> inner_corners(const Json& box) {
  const int left = static_cast<int>(box["left"].get<double>()) + 8;
  const int top = static_cast<int>(box["top"].get<double>()) + 8;
  const int right = static_cast<int>(box["right"].get<double>()) - 9;
  const int bottom = static_cast<int>(box["bottom"].get<double>()) - 9;
  return {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
}

constexpr std::uint32_t kBoxColour = 0xF5F9FF;  // a message box's background

const char* const kMessageBox =
    "JSON.stringify((({left, top, right, bottom}) => ({left, top, right, bottom}))"
    "(document.querySelector('.guide-message').getBoundingClientRect()))";

XWindow input_focus(Display* display) {
  XWindow focused = 0;
  int revert = 0;
  XGetInputFocus(display, &focused, &revert);
  return focused;
}

struct Case {
  Desktop desktop;
  bool slow;  // the program pinned to one core beside busy processes
};

class OverlayOnDesktop : public ::testing::TestWithParam<Case> {};

// The first frame's items, and two later frames with other items.
std::vector<GuideItem> first_items() {
  return {
      GuideItem{"halo", GuideItemKind::Halo, 0.3, 0.4, {}, {}, {}, {}},
      GuideItem{"pointer", GuideItemKind::Pointer, 0.6, 0.3, {}, {}, {}, {}},
      GuideItem{"arrow", GuideItemKind::Arrow, 0.1, 0.1, 0.25, 0.3, {}, {}},
      GuideItem{"message", GuideItemKind::Message, 0.1, 0.62, {}, {}, std::string("Cliquez sur Démarrer."), {}},
  };
}
std::vector<GuideItem> second_items() {
  return {
      GuideItem{"zone", GuideItemKind::Rectangle, 0.55, 0.55, 0.8, 0.7, {}, {}},
      GuideItem{"click", GuideItemKind::VisualClick, 0.7, 0.2, {}, {}, {}, {}},
      GuideItem{"step", GuideItemKind::Step, 0.05, 0.45, {}, {}, std::string("Puis cliquez ici."), std::uint8_t{2}},
  };
}

// Where two pictures differ: how many pixels, within which rectangle.
std::string differences(const Picture& a, const Picture& b) {
  if (a.pixels.size() != b.pixels.size()) return " pictures of different sizes";
  long count = 0;
  int left = a.width, top = a.height, right = -1, bottom = -1;
  for (int y = 0; y < a.height; ++y) {
    for (int px = 0; px < a.width; ++px) {
      if (a.at(px, y) == b.at(px, y)) continue;
      ++count;
      left = std::min(left, px);
      right = std::max(right, px);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  return " " + std::to_string(count) + " pixels within (" + std::to_string(left) + "," + std::to_string(top) + ")-(" +
         std::to_string(right) + "," + std::to_string(bottom) + ")";
}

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

  // The desktop beneath: a striped window over the screen, which has the focus. Nothing on the
  // desktop changes by itself (the panel has no clock).
  // It leaves the panel's place free (a frameless window of the monitor's size would be taken for
  // a fullscreen one, above the panel).
  DesktopWindow beneath(0, 0, width, height - 40, "Bureau", true);
  ASSERT_TRUE(beneath.open());
  ASSERT_TRUE(spin(10s, [&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x, beneath.id(), &attributes) != 0 && attributes.map_state == IsViewable;
  }));
  beneath.take_focus(desktop.window_manager);
  ASSERT_TRUE(spin(10s, [&] { return input_focus(x) == beneath.id(); })) << "the desktop window has the focus";
  program.watch_monitor();

  // The watch runs beside the program, never on the slowed program's core.
  const int core = SlowMachine::last_core();
  ScreenWatch watch(test_case.slow ? core : -1);
  ASSERT_TRUE(watch.running(10s)) << "the screen watch: " << watch.complaints();
  std::optional<SlowMachine> slow;
  if (test_case.slow) {
    slow.emplace(core, 3);
    ASSERT_EQ(SlowMachine::cores_now(), 1);
  }

  program.session_started();
  const auto desktop_seen = watched_desktop(watch);
  ASSERT_TRUE(desktop_seen) << "the desktop stays the same";
  const int desk_id = desktop_seen->first;
  const Picture& desk = desktop_seen->second;
  auto desk_picture = [&](int id) { return id == desk_id; };
  auto until = [](std::uint64_t at_ms) {
    return std::chrono::milliseconds(std::max<std::int64_t>(0, static_cast<std::int64_t>(at_ms) - real_now_ms()));
  };

  WatchPlan plan;
  plan.case_name = name;
  plan.from = real_now_us();
  if (test_case.slow) plan.expiry_margin = 2'500'000;
  auto send = [&](std::uint64_t sequence, const std::vector<GuideItem>& items, const std::string& frame_name,
                  const std::string& event) -> GuideFrame {
    program.keep_session_fresh();
    const std::int64_t at = real_now_us();
    GuideFrame frame = program.frame(sequence, items);
    plan.events.push_back({event, at});
    plan.frames.push_back({frame_name, at, static_cast<std::int64_t>(frame.expiresAtMs) * 1000, nullptr, nullptr});
    const kadrel::Status synced = program.sync(frame);
    EXPECT_TRUE(synced) << frame_name << ": " << synced.error();
    return frame;
  };

  // Where the overlay stands, as every X client sees it, once a frame is on screen: the whole
  // monitor, panel included, by a window no window manager manages or lists, that lets every
  // click through and takes no focus.
  bool placement_checked = false;
  auto check_placement = [&] {
    placement_checked = true;
    const XWindow overlay = program.overlay_xid();
    ASSERT_NE(overlay, 0u) << "a window whose role is guidance-overlay";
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
  };

  // The sequence a back end sends. The first frame, once, never renewed: on screen within its
  // life, then cleared at its expiry.
  const GuideFrame first = send(1, first_items(), "the first frame", "the first frame was sent");
  const auto first_shown = watch.steady(200ms, until(first.expiresAtMs), [&](int id) { return !desk_picture(id); });
  if (first_shown) check_placement();
  watch.steady(300ms, until(first.expiresAtMs + 10'000),
               [&](int id) { return real_now_ms() > static_cast<std::int64_t>(first.expiresAtMs) && desk_picture(id); });
  EXPECT_TRUE(spin(10s, [&] { return !program.overlay_on_screen(); })) << "the first frame cleared at its expiry";

  // A frame with other items once the overlay was hidden.
  const GuideFrame second = send(2, second_items(), "the second frame", "the second frame was sent");
  const auto second_shown = watch.steady(200ms, until(second.expiresAtMs), [&](int id) { return !desk_picture(id); });
  if (!placement_checked) check_placement();

  // A third frame in its place while it is shown.
  const GuideFrame third =
      send(3, guide_items(five_hundred_characters()), "the third frame", "the third frame was sent");
  watch.steady(200ms, until(third.expiresAtMs),
               [&](int id) { return !desk_picture(id) && (!second_shown || id != *second_shown); });

  // A window raised above the overlay, over some of the frame's items: covered again.
  plan.raised = real_now_us();
  plan.events.push_back({"a window was raised above the overlay", plan.raised});
  auto later = std::make_unique<DesktopWindow>(100, 100, 500, 300, "Plus tard", true, 0x2050D0, 0xE0C020);
  ASSERT_TRUE(later->open());
  later->take_focus(desktop.window_manager);
  plan.raised_window = x_geometry(x, x_top_level(x, later->id()));
  EXPECT_TRUE(spin(10s, [&] {
    const int raised = x_stack_index(x, x_top_level(x, later->id()));
    return raised >= 0 && x_stack_index(x, program.overlay_xid()) > raised;
  })) << "above the window raised after it";
  plan.raised_window = x_geometry(x, x_top_level(x, later->id()));
  watch.steady(300ms, 3s, [](int) { return true; });

  // The user's local stop: the guidance leaves the screen and does not come back.
  plan.stopped = real_now_us();
  plan.events.push_back({"the local stop", plan.stopped});
  EXPECT_TRUE(program.local_stop());
  EXPECT_TRUE(spin(5s, [&] { return !program.overlay_on_screen(); }));
  if (const XWindow overlay = program.overlay_xid(); overlay != 0) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, overlay, &attributes);
    EXPECT_NE(attributes.map_state, IsViewable) << "the overlay's window is unmapped";
  }
  spin(until(third.expiresAtMs + 500), [] { return false; });
  plan.until = real_now_us();
  if (slow) slow->end();

  // The pictures allowed: the desktop alone and each frame settled, shown again in a second
  // pass (with the raised window, then without it).
  program.forget_local_stop();
  std::uint64_t sequence = 10;
  const auto raised_seen = watched_desktop(watch);
  ASSERT_TRUE(raised_seen) << "the desktop with the raised window stays the same";
  const Picture& desk_raised = raised_seen->second;
  const Picture third_raised =
      settled_frame(program, watch, sequence, guide_items(five_hundred_characters()), *raised_seen);
  ASSERT_FALSE(third_raised.pixels.empty()) << "the third frame settled over the raised window";
  clear_guidance_overlay(program.app());
  later.reset();
  // The window manager gives the focus to another window once that one is gone: asked again
  // until it has come back.
  ASSERT_TRUE(spin(10s, [&] {
    if (input_focus(x) == beneath.id()) return true;
    beneath.take_focus(desktop.window_manager);
    spin(200ms, [] { return false; });
    return input_focus(x) == beneath.id();
  })) << "the desktop window has the focus again";
  const auto desk_again = watched_desktop(watch);
  ASSERT_TRUE(desk_again && desk_again->second == desk)
      << "the desktop changed by itself, the watch cannot be judged:" << (desk_again ? differences(desk, desk_again->second) : "");
  const Picture first_settled = settled_frame(program, watch, sequence, first_items(), *desktop_seen);
  ASSERT_FALSE(first_settled.pixels.empty()) << "the first frame settled";
  const Picture second_settled = settled_frame(program, watch, sequence, second_items(), *desktop_seen);
  ASSERT_FALSE(second_settled.pixels.empty()) << "the second frame settled";
  const std::vector<std::pair<int, int>> step_corners = inner_corners(Json::parse(program.evaluate(kMessageBox)));
  const std::vector<GuideItem> items = guide_items(five_hundred_characters());
  const Picture after = settled_frame(program, watch, sequence, items, *desktop_seen);
  ASSERT_FALSE(after.pixels.empty()) << "the third frame settled";
  write_ppm(after, std::filesystem::path(KADREL_PICTURE_FOLDER) / ("overlay-" + name + ".ppm"));

  plan.desktop = &desk;
  plan.desktop_raised = &desk_raised;
  plan.frames[0].settled = &first_settled;
  plan.frames[1].settled = &second_settled;
  plan.frames[2].settled = &after;
  plan.frames[2].settled_raised = &third_raised;

  // What changed on screen is what the page paints, and no more; the page paints something.
  const Json box = Json::parse(program.evaluate(kMessageBox));
  const std::vector<std::pair<int, int>> corners = inner_corners(box);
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
      if (desk.at(px, y) == after.at(px, y)) continue;
      ++changed;
      if (near[static_cast<std::size_t>(y) * width + px] != 0) continue;
      if (++outside <= 5) {
        char text[64];
        std::snprintf(text, sizeof text, " (%d,%d) %06x->%06x", px, y, desk.at(px, y), after.at(px, y));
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
  // The second frame's message elsewhere, drawn whole at its place, nothing where the long one is.
  for (const auto& [px, py] : step_corners) {
    EXPECT_EQ(second_settled.at(px, py), kBoxColour) << "the second frame's box at " << px << "," << py;
  }
  const auto [old_x, old_y] = corners[3];
  EXPECT_EQ(second_settled.at(old_x, old_y), desk.at(old_x, old_y)) << "nothing where the long message is";

  // A click on a drawn item (the halo's ring) goes to the window beneath.
  const int ring_x = static_cast<int>(0.3 * width) + 32;
  const int ring_y = static_cast<int>(0.4 * height);
  EXPECT_NE(desk.at(ring_x, ring_y), after.at(ring_x, ring_y)) << "the ring is drawn there";
  EXPECT_TRUE(beneath.click_reaches(ring_x, ring_y));
  // And so does one where nothing is drawn (inside the window).
  const XRect client = x_geometry(x, beneath.id());
  EXPECT_TRUE(beneath.click_reaches(client.x + 50, client.y + client.height / 2));
  clear_guidance_overlay(program.app());
  watch.stop();

  // Every picture the watch saw, against those allowed when it was on screen.
  Judge judge(plan, watch);
  std::string notes;
  const std::vector<std::string> faults = judge.judge(notes);
  std::cerr << name << ":\n" << notes;
  for (const auto& fault : faults) ADD_FAILURE() << name << ": " << fault;
  if (!faults.empty()) {
    // The allowed pictures beside the faulty ones.
    const std::filesystem::path folder(KADREL_PICTURE_FOLDER);
    write_ppm(desk, folder / ("watch-" + name + "-desktop.ppm"));
    write_ppm(desk_raised, folder / ("watch-" + name + "-desktop-raised.ppm"));
    write_ppm(first_settled, folder / ("watch-" + name + "-first.ppm"));
    write_ppm(second_settled, folder / ("watch-" + name + "-second.ppm"));
    write_ppm(after, folder / ("watch-" + name + "-third.ppm"));
    write_ppm(third_raised, folder / ("watch-" + name + "-third-raised.ppm"));
  }
}

const Desktop kDesktops[] = {
    {"bare", false, nullptr},
    {"bare_xcompmgr", false, "xcompmgr"},
    {"openbox_tint2", true, nullptr},
    {"openbox_tint2_xcompmgr", true, "xcompmgr"},
    {"openbox_tint2_picom", true, "picom"},
};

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
