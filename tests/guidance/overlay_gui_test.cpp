// The guidance overlay on the real shell and a virtual display: the window lets every click
// through (empty input shape), covers the frame's monitor exactly and never takes the focus.
// The display has no compositor: away from the drawn items the screen shows what is beneath.
// Run under xvfb-run and dbus-run-session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <gtk/gtk.h>

#include "context/config.hpp"
#include "engine/enrollment.hpp"
#include "engine/guide_check.hpp"
#include "guidance/overlay.hpp"
#include "app/app.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/test_assets.hpp"
#include "support/fakes.hpp"

// Last: Xlib defines macros (Status, None) that clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace kadrel::guidance {
namespace {

using namespace std::chrono_literals;
using platform::linux_desktop::GtkShell;

void spin(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(2ms);
  }
}

GtkWindow* toplevel(const char* role) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    const char* r = gtk_window_get_role(GTK_WINDOW(item->data));
    if (r != nullptr && std::string(r) == role) found = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  return found;
}

enum class Check { Window, InputShape, ScreenBeneath };

// A window of one colour over the whole screen, on a connection of its own, that records the
// button presses it receives.
struct WindowBeneath {
  Display* display = XOpenDisplay(nullptr);
  ::Window window = 0;
  static constexpr unsigned long kRed = 0xFF0000;

  // Above every window mapped so far, GTK's included.
  void open(int width, int height) {
    ASSERT_NE(display, nullptr);
    gdk_display_sync(gdk_display_get_default());
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, kRed);
    XSelectInput(display, window, ButtonPressMask | ExposureMask);
    XMapRaised(display, window);
    XSync(display, False);
  }
  ~WindowBeneath() {
    if (display == nullptr) return;
    if (window != 0) XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
  // The colour the screen shows at a point, as 0xRRGGBB.
  unsigned long screen_pixel(int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0x1000000;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }
  // A real click through the server's input path; true when this window received it.
  bool click_reaches(int x, int y) {
    XEvent drop;
    while (XCheckWindowEvent(display, window, ButtonPressMask, &drop)) {
    }
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      XEvent event;
      if (XCheckWindowEvent(display, window, ButtonPressMask, &event)) {
        return event.xbutton.x_root == x && event.xbutton.y_root == y;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

void show_overlay_and_check(Check check) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  kadrel::testing::TestAssets assets;
  assets.add("/index.html", "<!doctype html><html><body></body></html>");
  GtkShell shell({&assets.table(), std::string(context::kContentSecurityPolicy), std::nullopt});

  kadrel::testing::TempDir temp;
  kadrel::testing::FixedPaths paths(temp.path());
  ManualClock clock(1'700'000'000'000);
  Runtime runtime(1, 2);
  Platform facilities;
  facilities.shell = &shell;
  facilities.paths = &paths;
  constexpr const char* kOrigin = "https://recette.tuvik.example";
  App app(context::build_config(), build_info::BackendConfig{kOrigin, std::nullopt}, facilities, clock, runtime,
          {"/usr/bin/Tuvik-Kadrel-Recette"});
  app.hooks.guide_session_authorised = [&app](const GuideFrame& f) { return engine::guide_session_authorised(app, f); };

  platform::WindowDescription main;
  main.label = "main";
  main.page = "index.html";
  ASSERT_TRUE(shell.create_window(main));
  spin(5s, [&] { return shell.mirror().get("main") && shell.mirror().get("main")->visible; });
  WindowBeneath beneath;

  // An authorised frame: enrolled, listed by the account, an active consented session.
  ASSERT_TRUE(engine::save_enrollment(app, {"dev-1", kOrigin, "key"}));
  {
    auto account = app.auth.account.lock();
    (*account)->session = auth::Credential{"token", kOrigin, now_unix_seconds(clock) + 3600};
    (*account)->signedIn = (*account)->connected = true;
    (*account)->profile = Json{{"devices", Json::array({Json{{"id", "dev-1"}}})}};
    (*account)->profileFetchedAt = now_unix_seconds(clock);
    auto state = app.remote.runtime.lock();
    (*state)->serverConnected = true;
    (*state)->lastHeartbeatAt = std::to_string(now_unix_ms(clock));
    engine::AgentRemoteSession session;
    session.id = "sess-1";
    session.status = "ACTIVE";
    session.consentedAt = "c";
    session.startedAt = "s";
    session.guidanceGrantId = "grant-1";
    session.guidanceConsentedAtMs = 1;
    (*state)->session = session;
  }
  auto monitors = shell.monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  const platform::Monitor screen = monitors->front();
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default())) << "the display must have no compositor";
  if (check == Check::ScreenBeneath) beneath.open(static_cast<int>(screen.width), static_cast<int>(screen.height));
  // A halo in the middle of the screen.
  const GuideItem halo{"h", GuideItemKind::Halo, 0.5, 0.5, {}, {}, {}, {}};
  GuideFrame frame{"sess-1", "grant-1", display_id(screen), "GUIDE", true, 1, now_unix_ms(clock) + 5'000, {halo}};

  // The engine synchronises from a worker; window creation waits for this (UI) thread.
  std::optional<kadrel::Status> synced;
  std::thread engine([&] { synced = sync_guidance_overlay(app, frame); });
  spin(20s, [&] { return synced.has_value(); });
  engine.join();
  ASSERT_TRUE(synced && *synced) << (synced ? synced->error() : "no answer");
  spin(10s, [&] { return shell.mirror().get("guidance-overlay") && shell.mirror().get("guidance-overlay")->visible; });
  spin(500ms, [] { return false; });

  GtkWindow* overlay = toplevel("guidance-overlay");
  ASSERT_NE(overlay, nullptr);
  EXPECT_FALSE(gtk_window_get_accept_focus(overlay));
  EXPECT_FALSE(gtk_window_get_focus_on_map(overlay));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(overlay));
  EXPECT_FALSE(gtk_window_get_decorated(overlay));
  EXPECT_STREQ(gtk_window_get_title(overlay), "Tuvik · Guide");
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(overlay));
  ASSERT_NE(gdk_window, nullptr);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
  const ::Window xid = GDK_WINDOW_XID(gdk_window);
  EXPECT_EQ(gdk_window_get_visual(gdk_window), gdk_screen_get_rgba_visual(gdk_window_get_screen(gdk_window)));

  if (check == Check::InputShape) {
  // The input shape holds no rectangle: every click goes to the window underneath.
  int count = -1;
  int ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, xid, ShapeInput, &count, &ordering);
  // An empty region may come back as no rectangle or as one of no area.
  long area = 0;
  for (int i = 0; i < count; ++i) area += static_cast<long>(rectangles[i].width) * rectangles[i].height;
  const std::string first = count > 0 ? std::to_string(rectangles[0].x) + "," + std::to_string(rectangles[0].y) + " " +
                                            std::to_string(rectangles[0].width) + "x" + std::to_string(rectangles[0].height)
                                      : std::string("none");
  if (rectangles != nullptr) XFree(rectangles);
  EXPECT_GE(count, 0);
  EXPECT_EQ(area, 0) << first;
  }

  // The window covers the monitor, in physical pixels.
  int x = 0;
  int y = 0;
  ::Window child = 0;
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, xid, &attributes);
  XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, screen.x);
  EXPECT_EQ(y, screen.y);
  EXPECT_EQ(static_cast<std::uint32_t>(attributes.width), screen.width);
  EXPECT_EQ(static_cast<std::uint32_t>(attributes.height), screen.height);

  if (check == Check::ScreenBeneath) {
    const int middle_x = screen.x + static_cast<int>(screen.width) / 2;
    const int middle_y = screen.y + static_cast<int>(screen.height) / 2;
    // Far from the halo and the label, the window beneath shows and gets the click; on the
    // halo's ring the overlay is drawn (black where the test page paints nothing), and the
    // click still goes through.
    EXPECT_EQ(beneath.screen_pixel(screen.x + 100, screen.y + 100), WindowBeneath::kRed);
    EXPECT_EQ(beneath.screen_pixel(middle_x - 200, middle_y), WindowBeneath::kRed);
    EXPECT_NE(beneath.screen_pixel(middle_x + 32, middle_y), WindowBeneath::kRed);
    EXPECT_TRUE(beneath.click_reaches(screen.x + 100, screen.y + 100));
    EXPECT_TRUE(beneath.click_reaches(middle_x + 32, middle_y));
  }

  // A clear hides it again.
  clear_guidance_overlay(app);
  spin(5s, [&] { return !shell.mirror().get("guidance-overlay")->visible; });
  EXPECT_FALSE(shell.mirror().get("guidance-overlay")->visible);
  (void)shell.destroy("guidance-overlay");
  (void)shell.destroy("main");
  spin(200ms, [] { return false; });
  runtime.stop();
}

TEST(OverlayWindow, CoversTheFramesMonitorWithoutFocusOrTaskbarEntry) { show_overlay_and_check(Check::Window); }

TEST(OverlayWindow, LetsEveryClickThrough) { show_overlay_and_check(Check::InputShape); }

TEST(OverlayWindow, ShowsTheScreenBeneathAwayFromTheDrawnItems) { show_overlay_and_check(Check::ScreenBeneath); }

}  // namespace
}  // namespace kadrel::guidance
