// Pages whose web process ends under the program, as a crash, the web engine's memory limit or
// the kernel would end it (the process killed): the real shell with the embedded page and its
// bridge to the dispatcher, on a virtual display. The window's page comes back, at the page it
// showed, and answers a real click; a page that ends again and again is not loaded in a loop.
// Run under xvfb-run and dbus-run-session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/config.hpp"
#include "context/permissions.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/gtk_loop.hpp"
#include "support/page_script.hpp"
#include "support/test_app.hpp"
#include "support/web_processes.hpp"
#include "wiring/run.hpp"

// Last: Xlib defines macros (Status, None) that clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace kadrel::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;

using kadrel::testing::patient;
using kadrel::testing::spin;
using kadrel::testing::toplevel;

// What the window holds: its web view, or the sentence shown in its place.
GtkWidget* content_of(const std::string& label) {
  GtkWindow* window = toplevel(label);
  return window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
}

WebKitWebView* view_of(const std::string& label) {
  GtkWidget* child = content_of(label);
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// The text of what an async function body returns in the window's page; empty when it cannot run.
std::string page_call(const std::string& label, const std::string& body) {
  return testing::page_script(view_of(label), body, patient(10s));
}

// The navigation button the main page marks as the current page ("" when none).
std::string current_page() {
  return page_call("main",
                   "const b = document.querySelector('nav button[aria-current=\"page\"]');"
                   "return b ? b.textContent.trim() : '';");
}

// A real click, through the X server's input path, at the middle of a navigation button.
bool click_section(const std::string& name) {
  const std::string where = page_call(
      "main", "const b = [...document.querySelectorAll('nav button')].find((e) => e.textContent.trim() === " +
                  Json(name).dump() +
                  ");"
                  "if (!b) return '';"
                  "const r = b.getBoundingClientRect();"
                  "return JSON.stringify([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);");
  auto point = parse_json_strict(where);
  WebKitWebView* view = view_of("main");
  if (!point || !point->is_array() || point->size() != 2 || view == nullptr) return false;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view));
  if (surface == nullptr) return false;
  int x = 0;
  int y = 0;
  gdk_window_get_origin(surface, &x, &y);
  GtkAllocation allocation{};
  gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
  x += allocation.x + (*point)[0].get<int>();
  y += allocation.y + (*point)[1].get<int>();
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
  return true;
}

class WebProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::no_core_files();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
    shell_ = new GtkShell({&embedded_assets(), std::string(context::kContentSecurityPolicy), std::nullopt});
  }

  void SetUp() override {
    // The program's own bridge to the dispatcher, one account answer held when asked.
    BridgePolicy bridge = page_bridge(app_.app());
    bridge.invoke = [this, forward = bridge.invoke](PageCall call) {
      if (hold_next_ && call.command == "kadrel_auth_snapshot") {
        hold_next_ = false;
        held_ = std::move(call.answer);
        return;
      }
      forward(std::move(call));
    };
    shell_->set_bridge(bridge);
    shell_->set_page_recovery_report([this](std::string_view label, PageRecovery recovery) {
      reports_.emplace_back(std::string(label), recovery);
    });
  }

  void TearDown() override {
    for (const char* label : {"guidance-overlay", "main"}) {
      if (shell_->window_exists(label)) (void)shell_->destroy(label);
    }
    spin(300ms, [] { return false; });
  }

  // The main window, shown at the program's size, its page listening to the core's navigation.
  bool open_main() {
    const auto& declared = context::build_config().mainWindow;
    WindowDescription main;
    main.label = "main";
    main.page = declared.page;
    main.title = declared.title;
    main.width = declared.width;
    main.height = declared.height;
    main.permission_set = std::string(context::capability_of("main"));
    if (!shell_->create_window(main)) return false;
    return spin(patient(30s), [] { return main_ready(); });
  }

  // The overlay's page, rendered off screen, sharing the main page's web process.
  bool open_overlay() {
    WindowDescription overlay;
    overlay.label = "guidance-overlay";
    overlay.page = "index.html?overlay=guide";
    overlay.visible = false;
    overlay.transparent = true;
    overlay.unmanaged = true;
    overlay.permission_set = std::string(context::capability_of("guidance-overlay"));
    if (!shell_->create_window(overlay)) return false;
    return spin(patient(30s), [] { return shell_->page_listens("guidance-overlay", "tuvik-guidance"); });
  }

  static bool main_ready() { return shell_->page_listens("main", "kadrel:navigate"); }

  static std::set<int> kill_web_processes(int signal) { return testing::end_web_processes(signal, spin); }

  int reports_of(const std::string& label, PageRecovery recovery) const {
    int count = 0;
    for (const auto& [l, r] : reports_) count += l == label && r == recovery;
    return count;
  }

  static GtkShell* shell_;
  testing::TestApp app_;
  std::vector<std::pair<std::string, PageRecovery>> reports_;
  bool hold_next_ = false;
  std::function<void(bool, std::string)> held_;
};

GtkShell* WebProcessTest::shell_ = nullptr;

// Killed as the kernel ends a process (SIGKILL) or as a crash does (SIGSEGV), the main page's web
// process is replaced: the page comes back at the page it showed, a call it left unanswered is
// dropped, and a click on a section changes the page again.
TEST_F(WebProcessTest, AKilledPageComesBackAtItsPageAndAnswersAClick) {
  for (const int signal : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(strsignal(signal));
    reports_.clear();
    ASSERT_TRUE(open_main());
    ASSERT_TRUE(click_section("Paramètres"));
    ASSERT_TRUE(spin(patient(10s), [] { return current_page() == "Paramètres"; })) << current_page();

    // The account poll of the page, every second: this one waits for its answer.
    hold_next_ = true;
    ASSERT_TRUE(spin(patient(10s), [&] { return static_cast<bool>(held_); }));
    const std::set<int> killed = kill_web_processes(signal);
    ASSERT_FALSE(killed.empty()) << "the page's web process is a child of this process";
    ASSERT_TRUE(spin(patient(30s), [&] {
      for (int pid : testing::web_processes()) {
        if (!killed.contains(pid)) return main_ready();
      }
      return false;
    })) << "a new web process runs the page";
    held_(true, "null");  // its page has gone: the answer goes nowhere
    held_ = nullptr;
    EXPECT_EQ(reports_, (std::vector<std::pair<std::string, PageRecovery>>{{"main", PageRecovery::Reloaded}}));

    ASSERT_TRUE(spin(patient(10s), [] { return !current_page().empty(); }));
    EXPECT_EQ(current_page(), "Paramètres") << "the page it showed";
    ASSERT_TRUE(click_section("Stockage"));
    EXPECT_TRUE(spin(patient(10s), [] { return current_page() == "Stockage"; })) << current_page();
    ASSERT_TRUE(shell_->destroy("main"));
    spin(300ms, [] { return false; });
  }
}

// Three ends within a minute: the main window shows a sentence in place of its page and the
// overlay stays without a page, each told once and each marked stopped in the mirror, and no
// other web process is started for them; showing the main window again loads its page once more.
TEST_F(WebProcessTest, APageEndingThreeTimesInAMinuteShowsASentenceUntilTheWindowIsShownAgain) {
  ASSERT_TRUE(open_main());
  ASSERT_TRUE(open_overlay());
  // Each end comes as soon as the new web process has taken the main page's load, whether or not
  // the page has run yet, so that a busy machine, where a page takes long to load, still ends them
  // within a minute. (Ending a web process before it has even answered its launcher ends this
  // process too: WebKit's own limit, not a page's end.)
  static int commits = 0;  // outlives the test, as the handler may
  WebKitWebView* main_view = view_of("main");
  ASSERT_NE(main_view, nullptr);
  const gulong watching = g_signal_connect(main_view, "load-changed",
                                           G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                             if (event == WEBKIT_LOAD_COMMITTED) ++*static_cast<int*>(data);
                                           }),
                                           &commits);
  std::set<int> killed;
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    const std::set<int> ended = kill_web_processes(SIGKILL);
    ASSERT_FALSE(ended.empty());
    killed.insert(ended.begin(), ended.end());
    if (end == 3) break;
    const int before = commits;
    ASSERT_TRUE(spin(patient(30s), [&] {
      const bool new_process = std::ranges::any_of(testing::web_processes(), [&](int pid) { return !killed.contains(pid); });
      return reports_of("main", PageRecovery::Reloaded) == end &&
             reports_of("guidance-overlay", PageRecovery::Reloaded) == end && new_process && commits > before;
    })) << "loading again in a new web process";
  }
  g_signal_handler_disconnect(main_view, watching);
  ASSERT_TRUE(spin(patient(10s), [&] {
    return reports_of("main", PageRecovery::Stopped) == 1 && reports_of("guidance-overlay", PageRecovery::Stopped) == 1;
  }));
  GtkWidget* notice = content_of("main");
  ASSERT_NE(notice, nullptr);
  ASSERT_TRUE(GTK_IS_LABEL(notice));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(notice)), kPageStopped);
  EXPECT_TRUE(spin(patient(5s), [&] { return gtk_widget_get_mapped(notice); })) << "shown in the window";
  EXPECT_FALSE(main_ready());
  EXPECT_FALSE(shell_->page_listens("guidance-overlay", "tuvik-guidance"));
  EXPECT_TRUE(shell_->page_stopped("main")) << "the mirror tells the core";
  EXPECT_TRUE(shell_->page_stopped("guidance-overlay"));
  // No web process comes for them: a short while with none is all this can see.
  EXPECT_FALSE(spin(1s, [] { return !testing::web_processes().empty(); })) << "no fourth web process";
  EXPECT_EQ(reports_.size(), 6u);

  // Shown again (the tray, a second start), the main window loads its page once more.
  ASSERT_TRUE(shell_->show("main"));
  ASSERT_TRUE(spin(patient(30s), [] { return main_ready(); }));
  EXPECT_NE(view_of("main"), nullptr);
  EXPECT_EQ(testing::web_processes().size(), 1u);
  EXPECT_FALSE(shell_->page_stopped("main"));
  // The overlay, which no one shows as a window, stays without a page, and says so: the core
  // refuses its frames rather than answer that they are shown.
  EXPECT_FALSE(shell_->page_listens("guidance-overlay", "tuvik-guidance"));
  EXPECT_TRUE(shell_->page_stopped("guidance-overlay"));
  EXPECT_EQ(reports_.size(), 6u);
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
