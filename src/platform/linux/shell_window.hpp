#pragma once
// One window of the shell with its web view, on the UI thread only. It owns its whole life: made
// (its widgets, view, bridge and signals), shown, hidden, its page's web process ended, its page
// stopped and resumed, destroyed; its teardown is written once and runs however it goes. GTK's
// C callbacks only forward to it. An unmanaged window's page renders off screen and the screen
// shows its pictures (PresentedWindow).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/linux/bridge.hpp"
#include "platform/linux/overlay_window.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitUserMessage WebKitUserMessage;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;
typedef struct _GError GError;

namespace kadrel::platform::linux_desktop {

// Shown in a window whose page ended again and again, in place of the page.
inline constexpr const char* kPageStopped =
    "La page de Tuvik Kadrel s’est arrêtée plusieurs fois. Fermez cette fenêtre puis rouvrez Tuvik Kadrel.";

// A window's page whose web process ends this many times within kPageEndsWindowSeconds is not
// loaded again until the program next shows the window.
inline constexpr std::size_t kPageEndsBeforeStop = 3;
inline constexpr std::int64_t kPageEndsWindowSeconds = 60;

class ShellWindow {
 public:
  // What a window needs of the shell that holds it, on the UI thread.
  class Host {
   public:
    virtual const BridgePolicy& bridge() const = 0;
    // What workers may read of the window now.
    virtual void publish(std::string_view label, WindowMirror::Facts facts) = 0;
    // The counter of withdrawals of an unmanaged window, which any thread may count.
    virtual void count_withdrawals(std::string_view label,
                                   std::shared_ptr<std::atomic<std::uint64_t>> withdrawals) = 0;
    virtual void report_page(std::string_view label, PageRecovery recovery) = 0;
    // The window is destroyed and torn down: the host lets it go (which deletes it).
    virtual void forget(std::string_view label) = 0;

   protected:
    ~Host() = default;
  };

  // Where its page runs: the web context (a private one is handed over with its reference), a
  // view whose web process it shares (or none), and the folder of the navigation guard its web
  // process loads (or none).
  struct Web {
    WebKitWebContext* context = nullptr;
    bool private_context = false;
    WebKitWebView* related = nullptr;
    const char* navigation_guard = nullptr;
  };

  // Made: its widgets, view, bridge and signals, nothing shown or loaded yet (start()).
  ShellWindow(Host& host, WindowDescription description, Web web);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  // Known to the host: published, its page loading, shown when described visible (an unmanaged
  // window's offscreen page is always shown, as it renders only then).
  void start();
  // Shown: a stopped page gets one more try; an unmanaged window comes on screen with its page's
  // paint report only.
  void show();
  // Hidden: an unmanaged window's picture leaves the screen and its frame awaited is forgotten.
  void hide();
  // Destroyed: the teardown runs and the host forgets the window.
  void destroy();
  // The page's web process ended under it: loaded again, unless it ended too often lately.
  void web_process_ended(bool on_purpose);
  // The page is not loaded again for now (a managed window shows kPageStopped in its place).
  void stop_page();
  // The page is loaded again, in a new web process, if it was stopped.
  void resume_page();

  void focus();
  void unminimize();
  void move_to(std::int32_t x, std::int32_t y);
  void size_to(std::uint32_t width, std::uint32_t height);
  void ignore_cursor_events(bool ignore);
  // Shown once its page has painted `frame` (an unmanaged window; any other is shown at once).
  void show_when_painted(Json frame, std::chrono::steady_clock::time_point until, std::uint64_t epoch);
  // The event to its page, when the page listens to it.
  void emit(const std::string& event, const std::string& json);
  void restacked(const StackChange& change);

  const std::string& label() const { return description_.label; }
  // A page of the application in a managed window of the shared context: an unmanaged window's
  // page may share its web process.
  WebKitWebView* shareable_view() const;

  // GTK's signals, from the trampolines.
  void on_mapped(bool mapped);
  void on_realized();
  bool on_close_requested();
  void on_destroyed();
  void on_load_started();
  void on_load_committed();
  void on_load_failed(const char* uri, const GError* error);
  // The view was sent to `uri` (a navigation let go, or the address it shows next).
  void asked_for(std::string uri) { asked_uri_ = std::move(uri); }
  bool on_user_message(WebKitUserMessage* message);
  bool on_decide_policy(WebKitPolicyDecision* decision, int type);
  void on_page_message(JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  void make_widget();
  void make_bridge();
  void make_view(const Web& web);
  void connect_signals();
  void load_page();
  void publish(std::optional<bool> mapped = std::nullopt);
  void apply_input_shape();
  void listen(const std::string& event);
  void unlisten(const std::string& event);
  bool navigation_allowed(WebKitPolicyDecision* decision);
  void unguarded_redirect();
  void teardown();

  Host& host_;
  const WindowDescription description_;
  const bool app_page_;  // shows a page of the embedded table
  GtkWidget* widget_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned by the view; null without a bridge
  bool guarded_view_ = false;                     // its web process loads the navigation guard
  bool ignore_cursor_ = false;
  bool navigation_guarded_ = false;  // the navigation guard watches its page
  bool guard_refused_ = false;       // the guard cancelled a redirect of the load under way
  std::string asked_uri_;            // where the view was sent last (asked_for)
  bool unguarded_told_ = false;      // its holder knows that no redirect can be followed
  // When the page's web process ended lately (monotonic microseconds), the oldest first.
  std::deque<std::int64_t> page_ends_;
  // The page is not loaded again since its process ended again and again; show() loads it. A
  // managed window shows `stopped_notice_` instead, its view kept aside with a reference of ours.
  bool page_stopped_ = false;
  GtkWidget* stopped_notice_ = nullptr;
  // An unmanaged window: its page renders offscreen (`widget_` is a GtkOffscreenWindow) and the
  // screen shows its snapshots.
  std::unique_ptr<PresentedWindow> presented_;
  std::map<std::string, int, std::less<>> listening_;  // event name -> listeners of the page
  bool torn_down_ = false;
};

}  // namespace kadrel::platform::linux_desktop
