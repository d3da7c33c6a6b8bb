#pragma once
// The desktop a watched overlay runs on, on the test's X display: a window manager (openbox,
// with the tint2 panel) or none, a compositor (xcompmgr, picom) or none, each program started
// and ended with the session. Shared by the overlay's desktop table and its benchmark.
// Header-only, with overlay_scene.hpp.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guidance/overlay_scene.hpp"
#include "guidance/watched_guidance.hpp"
#include "support/child_process.hpp"
#include "support/fakes.hpp"

extern char** environ;

namespace kadrel::guidance::scene {

using namespace std::chrono_literals;

struct Desktop {
  const char* name;
  bool window_manager;      // openbox, with the tint2 panel
  const char* compositor;   // none, "xcompmgr" or "picom"
};

inline std::optional<std::filesystem::path> find_program(const std::string& name) {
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

inline std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

inline bool has_class(Display* display, XWindow window, const char* name) {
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
inline std::optional<XWindow> find_class(Display* display, const char* name) {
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
inline std::string describe_windows(Display* display) {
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

inline bool composited() { return gdk_screen_is_composited(gdk_screen_get_default()); }

// The desktop's own programs, started on the test's display and ended with it.
class Session {
 public:
  // The desktop a benchmark measures on, or the benchmark ends with code 3 and why it cannot run.
  void start_or_exit(const Desktop& desktop) {
    bool missing = false;
    if (auto why = start(desktop, missing); !why.empty()) {
      std::fprintf(stderr, "%s: %s\n", desktop.name, why.c_str());
      std::exit(3);
    }
  }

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
      if (!spin(patient(20s), [&] { return !x_property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); })) {
        return "openbox did not start: " + output();
      }
      // The compositor before the panel, which otherwise draws itself anew once it appears.
      if (auto why = start_compositor(desktop); !why.empty()) return why;
      const auto config = folder_.path() / "tint2rc";
      std::ofstream(config) << "panel_items = T\npanel_position = bottom center horizontal\npanel_size = 100% 32\n"
                               "panel_layer = top\nstrut_policy = follow_size\n";
      // On a loaded machine tint2 now and then makes its panel and never maps it: a panel that
      // is not on screen in 20 s is started once more.
      for (int attempt = 0; attempt < 2; ++attempt) {
        launch("tint2", {"-c", config.string()});
        if (spin(attempt == 0 ? 20s : patient(20s), [&] { return find_class(display, "tint2").has_value(); })) return {};
        processes_.pop_back();  // ended with SIGTERM
        spin(2s, [&] { return false; });
      }
      return "tint2 did not start: " + output() + "windows:\n" + describe_windows(display);
    }
    return start_compositor(desktop);
  }

  std::string start_compositor(const Desktop& desktop) {
    if (desktop.compositor == nullptr) return {};
    if (std::string(desktop.compositor) == "picom") launch("picom", {"--backend", "xrender", "--config", "/dev/null"});
    else launch(desktop.compositor, {});
    if (!spin(patient(20s), composited)) return std::string(desktop.compositor) + " did not start: " + output();
    return {};
  }

  ~Session() {
    processes_.clear();  // each ended with SIGTERM
    Display* display = gdk_x_display();
    spin(patient(5s), [&] { return !composited() && !find_class(display, "tint2"); });
  }

 private:
  void launch(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), find_program(name)->string());
    processes_.push_back(std::make_unique<kadrel::testing::Process>(args, environment(), folder_.path() / (name + ".log")));
  }
  std::string output() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      if (entry.path().extension() == ".log") all += kadrel::testing::read_text(entry.path());
    }
    return all;
  }

  kadrel::testing::TempDir folder_;
  std::vector<std::unique_ptr<kadrel::testing::Process>> processes_;
};

// The desktops of the table, by name.
inline const Desktop kDesktops[] = {
    {"bare", false, nullptr},
    {"bare_xcompmgr", false, "xcompmgr"},
    {"openbox_tint2", true, nullptr},
    {"openbox_tint2_xcompmgr", true, "xcompmgr"},
    {"openbox_tint2_picom", true, "picom"},
};

// The desktop of the table by its name; null when none is so named.
inline const Desktop* desktop_named(std::string_view name) {
  for (const Desktop& desktop : kDesktops) {
    if (name == desktop.name) return &desktop;
  }
  return nullptr;
}

// The desktops' names, for a usage line.
inline std::string desktop_names() {
  std::string out;
  for (const Desktop& desktop : kDesktops) out += std::string(out.empty() ? "" : " ") + desktop.name;
  return out;
}

// The sequence's desktop on this session, by the name of its case.
inline WatchedDesktop watched_on(const Desktop& desktop, const std::string& name, bool slow) {
  WatchedDesktop watched;
  watched.name = name;
  watched.window_manager = desktop.window_manager;
  watched.slow = slow;
  watched.composited = desktop.compositor != nullptr;
  // The desktop window leaves the panel's place free (a frameless window of the monitor's size
  // would be taken for a fullscreen one, above the panel), and nothing else.
  watched.beneath_height_less = 32;
  return watched;
}

}  // namespace kadrel::guidance::scene
