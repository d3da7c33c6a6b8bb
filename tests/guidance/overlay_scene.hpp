#pragma once
// The guidance overlay as the program builds it, for the tests on a real display: the real shell
// with the embedded page and the page bridge, a visible main window, a computer, account and
// session under which a frame is authorised, and what the tests need to look at the screen as
// a user would (X11: windows, stacking, focus, pixels; the overlay page's own drawing).
// Header-only; the user links X11, Xext, Xtst and the wiring. The benchmarks use it too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/config.hpp"
#include "engine/policy.hpp"
#include "guidance/authorised_session.hpp"
#include "guidance/picture.hpp"
#include "guidance/overlay.hpp"
#include "guidance/services.hpp"
#include "app/app.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/gtk_loop.hpp"
#include "support/page_script.hpp"
#include "wiring/run.hpp"

// Last: Xlib defines macros (Status, None) that clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace kadrel::guidance::scene {

using namespace std::chrono_literals;
using platform::linux_desktop::GtkShell;
using XWindow = ::Window;

inline std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using kadrel::testing::patient;
using kadrel::testing::spin;
using kadrel::testing::toplevel;

inline Display* gdk_x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The core's clock: set by the test, or the real clock once the monitor watch runs (which
// judges a frame's life by it, as in the program).
class TestClock final : public Clock {
 public:
  explicit TestClock(std::int64_t ms) : manual_(ms) {}
  std::int64_t now_unix_ns() const override { return real_ ? system_.now_unix_ns() : manual_.now_unix_ns(); }
  void set_ms(std::int64_t ms) { manual_.set_ms(ms); }
  void follow_real_clock() { real_ = true; }

 private:
  ManualClock manual_;
  SystemClock system_;
  std::atomic<bool> real_{false};
};

// The program's side: shell, states, main window, the overlay built by the synchronisation.
class Program {
 public:
  // The data folder comes from `paths`, which must outlive the program.
  explicit Program(platform::Paths& paths)
      : shell_({&platform::embedded_assets(), std::string(context::kContentSecurityPolicy), std::nullopt}),
        clock_(real_now_ms()),
        runtime_(1, 2) {
    facilities_.shell = &shell_;
    facilities_.paths = &paths;
    app_.emplace(context::build_config(), build_info::BackendConfig{kGuideOrigin, std::nullopt}, facilities_, clock_,
                 runtime_, std::vector<std::string>{"/usr/bin/Tuvik-Kadrel-Recette"});
    shell_.set_bridge(page_bridge(*app_));
    authorised_ = authorise_guidance(*app_, clock_);
  }
  ~Program() {
    for (const char* label : {"guidance-overlay", "main"}) {
      if (shell_.window_exists(label)) (void)shell_.destroy(label);
    }
    spin(300ms, [] { return false; });
    runtime_.stop();
  }

  App& app() { return *app_; }
  GtkShell& shell() { return shell_; }
  // The computer is enrolled, listed by the account, in an active, consented session.
  bool authorised() const { return authorised_; }
  // The core's clock at the real time (the page judges a frame's life by the real clock).
  void follow_real_time() { clock_.set_ms(real_now_ms()); }
  // A heartbeat and a profile refresh just now, as the engine and the account do in the program.
  void keep_session_fresh() {
    follow_real_time();
    if (auto account = app_->auth.account.lock()) (*account)->profileFetchedAt = now_unix_seconds(clock_);
    if (auto state = app_->remote.runtime.lock()) (*state)->lastHeartbeatAt = std::to_string(now_unix_ms(clock_));
  }

  // The engine prepares the overlay as the session becomes able to receive guidance.
  void session_started() { prepare_guidance_overlay(*app_, "sess-1"); }

  // The monitor watch, as the setup step starts it: the overlay is cleared within about 100 ms
  // of its frame's expiry.
  void watch_monitor() {
    clock_.follow_real_clock();
    app_->runtime.spawn(watch_guidance_monitor(*app_));
  }

  // The user's local stop (the page's "Arrêter l’assistance"), as the engine carries it out.
  bool local_stop() { return static_cast<bool>(engine::stop_local_assistance(*app_)); }
  // The main window, shown, its page loaded. It has no bridge: the real main page would sign the
  // test's account out when its first refresh finds no back end.
  bool open_main_window(std::chrono::milliseconds limit) {
    platform::WindowDescription main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Tuvik Kadrel — test";
    if (!shell_.create_window(main)) return false;
    return spin(patient(limit), [&] {
      auto facts = shell_.mirror().get("main");
      GtkWindow* window = toplevel("main");
      auto* view = window != nullptr ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
      return facts && facts->visible && view != nullptr && !webkit_web_view_is_loading(view) &&
             webkit_web_view_get_estimated_load_progress(view) >= 1.0;
    });
  }

  platform::Monitor monitor() {
    auto monitors = shell_.monitors();
    return monitors && !monitors->empty() ? monitors->front() : platform::Monitor{};
  }

  GuideFrame frame(std::uint64_t sequence, std::vector<GuideItem> items) {
    const std::int64_t now = real_now_ms();
    clock_.set_ms(now);
    return GuideFrame{"sess-1", "grant-1", display_id(monitor()).value(), "GUIDE", true, sequence,
                      static_cast<std::uint64_t>(now) + 5'000, std::move(items)};
  }

  // The engine's synchronisation, from a worker as in the program (window creation waits for
  // this thread, which runs the GTK loop meanwhile).
  kadrel::Status sync(const GuideFrame& frame) {
    std::optional<kadrel::Status> synced;
    std::atomic<bool> done{false};
    std::thread engine([&] {
      synced = sync_guidance_overlay(*app_, frame);
      done = true;
    });
    spin(patient(30s), [&] { return done.load(); });
    engine.join();
    return synced ? *synced : kadrel::Status(fail(std::string("no answer")));
  }

  // The engine's next pass: the same items in a newer frame, the session's heartbeat fresh; true
  // once the overlay page has drawn it and had two frames to paint it and report.
  bool renew(std::uint64_t sequence, std::vector<GuideItem> items) {
    keep_session_fresh();
    if (!sync(frame(sequence, std::move(items)))) return false;
    return spin(patient(5s), [&] {
      return call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                  "return String(document.querySelector('.guide-label') !== null);") == "true";
    });
  }

  bool overlay_on_screen() {
    auto facts = shell_.mirror().get("guidance-overlay");
    return facts && facts->visible;
  }

  GtkWindow* overlay() { return toplevel("guidance-overlay"); }
  // The overlay's window on the screen, as any X client finds it: the child of the root whose
  // WM_WINDOW_ROLE is "guidance-overlay" (0 when there is none).
  XWindow overlay_xid();
  WebKitWebView* overlay_view() {
    GtkWindow* window = overlay();
    return window != nullptr ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
  }

  // The text of what an async function body returns in the overlay page (its promise awaited);
  // empty when the script failed or gave no answer in time.
  std::string call(const std::string& body) { return kadrel::testing::page_script(overlay_view(), body, patient(10s)); }

  // The text of a script expression's value in the overlay page.
  std::string evaluate(const std::string& expression) { return call("return (" + expression + ");"); }

  // The overlay page's own drawing, transparent where it paints nothing: the alpha of each
  // pixel, row by row (empty when the snapshot failed).
  std::vector<std::uint8_t> page_alpha(int& width, int& height) {
    return kadrel::testing::page_alpha(overlay_view(), width, height, patient(10s));
  }

 private:
  GtkShell shell_;
  TestClock clock_;
  Runtime runtime_;
  Platform facilities_;
  std::optional<App> app_;
  bool authorised_ = false;
};

// ---- The screen as X shows it -------------------------------------------------------------------

inline std::vector<unsigned long> x_property(Display* display, XWindow window, const char* name, Atom type) {
  std::vector<unsigned long> values;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

// The child of the root window that holds `window` (its window manager's frame, or itself).
inline XWindow x_top_level(Display* display, XWindow window) {
  const XWindow root = DefaultRootWindow(display);
  for (;;) {
    XWindow root_return = 0;
    XWindow parent = 0;
    XWindow* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root_return, &parent, &children, &count) == 0) return window;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
}

// The stacking index of a top-level window among the root's children (higher is above).
inline int x_stack_index(Display* display, XWindow top) {
  XWindow root = 0;
  XWindow parent = 0;
  XWindow* children = nullptr;
  unsigned count = 0;
  int index = -1;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return -1;
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == top) index = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return index;
}

inline XRect x_geometry(Display* display, XWindow window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0;
  int y = 0;
  XWindow child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

// The area of a window's input shape, in pixels (0: every click goes through).
inline long x_input_area(Display* display, XWindow window) {
  int count = 0;
  int ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
  long area = 0;
  for (int i = 0; i < count; ++i) area += static_cast<long>(rectangles[i].width) * rectangles[i].height;
  if (rectangles != nullptr) XFree(rectangles);
  return area;
}

inline Picture x_screenshot(Display* display) {
  Picture picture;
  const int screen = DefaultScreen(display);
  picture.width = DisplayWidth(display, screen);
  picture.height = DisplayHeight(display, screen);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(picture.width),
                            static_cast<unsigned>(picture.height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      picture.pixels[static_cast<std::size_t>(y) * picture.width + x] =
          static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
    }
  }
  XDestroyImage(image);
  return picture;
}

// A window of the desktop, on a connection of its own: stripes of two colours, recording the
// button presses it receives. The stripes are its background, which the X server paints at once
// wherever the window is uncovered (no exposure waits for the test to repaint it). `plain`
// asks the window manager for no frame and no taskbar entry: raising it or giving it the focus
// then changes nothing on screen but the window itself.
class DesktopWindow {
 public:
  static constexpr unsigned long kRed = 0xD02020;
  static constexpr unsigned long kGreen = 0x20A040;

  DesktopWindow(int x, int y, int width, int height, const char* title, bool plain = false,
                unsigned long first = kRed, unsigned long second = kGreen)
      : display_(XOpenDisplay(nullptr)), first_(first), second_(second) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, 0, first_);
    XStoreName(display_, window_, title);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(display_, window_, &hints);
    if (plain) {
      const long motif[5] = {2, 0, 0, 0, 0};  // decorations: none
      const Atom motif_hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
      XChangeProperty(display_, window_, motif_hints, motif_hints, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(motif), 5);
      const Atom states[2] = {XInternAtom(display_, "_NET_WM_STATE_SKIP_TASKBAR", False),
                              XInternAtom(display_, "_NET_WM_STATE_SKIP_PAGER", False)};
      XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(states), 2);
    }
    const int depth = DefaultDepth(display_, DefaultScreen(display_));
    Pixmap tile = XCreatePixmap(display_, window_, 80, 1, static_cast<unsigned>(depth));
    GC gc = XCreateGC(display_, tile, 0, nullptr);
    XSetForeground(display_, gc, first_);
    XFillRectangle(display_, tile, gc, 0, 0, 40, 1);
    XSetForeground(display_, gc, second_);
    XFillRectangle(display_, tile, gc, 40, 0, 40, 1);
    XFreeGC(display_, gc);
    XSetWindowBackgroundPixmap(display_, window_, tile);
    XFreePixmap(display_, tile);
    XSelectInput(display_, window_, ButtonPressMask | ExposureMask | FocusChangeMask);
    XMapRaised(display_, window_);
    XSync(display_, False);
    paint();
  }
  ~DesktopWindow() {
    if (display_ == nullptr) return;
    if (window_ != 0) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  bool open() const { return display_ != nullptr && window_ != 0; }
  XWindow id() const { return window_; }

  // Draws its stripes again (after exposures); called while waiting.
  void paint() {
    XEvent event;
    while (XCheckWindowEvent(display_, window_, ExposureMask, &event)) {
    }
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window_, &attributes);
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    for (int x = 0; x < attributes.width; x += 40) {
      XSetForeground(display_, gc, (x / 40) % 2 == 0 ? first_ : second_);
      XFillRectangle(display_, window_, gc, x, 0, 40, static_cast<unsigned>(attributes.height));
    }
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // Asks for the focus the way a user's click would give it: through the window manager when
  // there is one, else directly.
  void take_focus(bool window_manager) {
    if (window_manager) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window_;
      event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // a pager's request: honoured at once
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &event);
    } else {
      XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    }
    XSync(display_, False);
  }

  // A real click through the server's input path; true when this window received it there.
  bool click_reaches(int x, int y) {
    XEvent drop;
    while (XCheckWindowEvent(display_, window_, ButtonPressMask, &drop)) {
    }
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      XEvent event;
      if (XCheckWindowEvent(display_, window_, ButtonPressMask, &event)) {
        return event.xbutton.x_root == x && event.xbutton.y_root == y;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  Display* display_ = nullptr;
  XWindow window_ = 0;
  unsigned long first_ = kRed;
  unsigned long second_ = kGreen;
};

inline XWindow Program::overlay_xid() {
  Display* display = gdk_x_display();
  XWindow root = 0;
  XWindow parent = 0;
  XWindow* children = nullptr;
  unsigned count = 0;
  XWindow found = 0;
  // A window listed may be gone when it is read: its error is ignored.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  struct Pop {
    ~Pop() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
  } pop;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
  const Atom role = XInternAtom(display, "WM_WINDOW_ROLE", False);
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XTextProperty text{};
    if (XGetTextProperty(display, children[i], &text, role) == 0) continue;
    if (text.value != nullptr && text.format == 8 &&
        std::string(reinterpret_cast<const char*>(text.value), text.nitems) == "guidance-overlay") {
      found = children[i];
    }
    if (text.value != nullptr) XFree(text.value);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// What the test's items look like on the page.
inline std::vector<GuideItem> guide_items(const std::string& long_text) {
  return {
      GuideItem{"halo", GuideItemKind::Halo, 0.3, 0.4, {}, {}, {}, {}},
      GuideItem{"pointer", GuideItemKind::Pointer, 0.6, 0.3, {}, {}, {}, {}},
      GuideItem{"arrow", GuideItemKind::Arrow, 0.1, 0.1, 0.25, 0.3, {}, {}},
      GuideItem{"long", GuideItemKind::Message, 0.97, 0.97, {}, {}, long_text, {}},
  };
}

// The longest message a frame may carry: 500 characters (the accented letters take two bytes).
inline std::string five_hundred_characters() {
  const std::string phrase = "Ouvrez les Paramètres, puis Système et Stockage. ";
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0;; i = (i + 1) % phrase.size()) {
    const bool lead = (static_cast<unsigned char>(phrase[i]) & 0xC0) != 0x80;
    if (lead && characters == 500) break;
    if (lead) ++characters;
    out += phrase[i];
  }
  return out;
}

}  // namespace kadrel::guidance::scene
