#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: windows and their web views by label, the
// application scheme serving the embedded page, the command bridge of each window, events to a
// page, exit. Construct and run it on the process's main thread after gtk_init.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/facilities.hpp"
#include "platform/assets.hpp"
#include "platform/shell.hpp"
#include "platform/linux/overlay_window.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace kadrel::platform::linux_desktop {

// Pages of the embedded table are served under this origin.
inline constexpr std::string_view kAppScheme = "kadrel";
inline constexpr std::string_view kAppOrigin = "kadrel://app";

// One call of a page, as the bridge received it. `answer` may be called from any thread, once;
// later calls are dropped.
struct PageCall {
  std::string window;   // the label of the window whose handler received the message
  std::string command;
  Json args = Json::object();
  std::function<void(bool ok, std::string json_text)> answer;
};

struct BridgePolicy {
  // Every call of a page that has a bridge.
  std::function<void(PageCall)> invoke = [](PageCall) {};
  // Whether a window of that permission set may listen to events.
  std::function<bool(std::string_view permission_set)> may_listen = [](std::string_view) { return false; };
  // Whether a window of that permission set may report what its page painted (the message that
  // shows a window waiting for its page's paint, Shell::show_when_painted). The report never
  // reaches the core.
  std::function<bool(std::string_view permission_set)> may_report_paint = [](std::string_view) { return false; };
  // A link that asks for a new window (target "_blank", Ctrl or Shift click) in a window of
  // ours; the handler decides whether the system browser opens it.
  std::function<void(std::string_view label, std::string_view url)> open_external =
      [](std::string_view, std::string_view) {};
};

inline constexpr const char* kWindowMissing = "Fenêtre introuvable";
inline constexpr const char* kWindowExists = "Une fenêtre porte déjà ce nom";
inline constexpr const char* kWindowNotCreated = "La fenêtre n’a pas pu être créée";
inline constexpr const char* kBridgeMessageInvalid = "Message du pont invalide.";
inline constexpr const char* kListenRefused = "Command plugin:event|listen not allowed by ACL";
inline constexpr const char* kPaintReportRefused = "Command plugin:window|painted not allowed by ACL";
inline constexpr const char* kMonitorsMissing = "Aucun écran détecté";
// Shown in a window whose page ended again and again, in place of the page.
inline constexpr const char* kPageStopped =
    "La page de Tuvik Kadrel s’est arrêtée plusieurs fois. Fermez cette fenêtre puis rouvrez Tuvik Kadrel.";

// A window's page whose web process ends this many times within kPageEndsWindowSeconds is not
// loaded again until the program next shows the window.
inline constexpr std::size_t kPageEndsBeforeStop = 3;
inline constexpr std::int64_t kPageEndsWindowSeconds = 60;

class GtkShell final : public Shell {
 public:
  struct Options {
    const AssetTable* assets = nullptr;
    std::string content_security_policy;
    std::optional<RgbaImage> default_icon;
    // The folder of the navigation guard (navigation_guard.hpp) that the web processes of
    // windows with a navigation hook load; empty: "web-process" beside the running program.
    std::string web_process_modules;
  };
  // Registers the application scheme; call once per process, on the UI thread.
  explicit GtkShell(Options options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_bridge(BridgePolicy policy);
  // Told on the UI thread, with the window's label, each time the shell loads a window's page
  // again after its web process ended, or stops doing so (PageRecovery). Every web view is
  // looked after: the page is loaded again in a new process, at most kPageEndsBeforeStop - 1
  // times within kPageEndsWindowSeconds; the next end within that time leaves the window showing
  // kPageStopped (an unmanaged window, which no one sees, simply stays without a page) until
  // show() loads its page once more.
  void set_page_recovery_report(std::function<void(std::string_view label, PageRecovery)> report);

  Status create_window(const WindowDescription& description) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status destroy(std::string_view label) override;
  Status set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status set_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
  Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Status show_when_painted(std::string_view label, Json frame, std::chrono::milliseconds valid_for) override;
  bool places_windows() const override;
  Result<std::vector<Monitor>> monitors() override;
  Status emit(std::string_view label, std::string_view event, const Json& payload) override;
  void exit(int code) override;

  // Runs the GTK loop until exit() is asked; returns its code.
  int run_loop();

  struct Window;

 private:
  friend struct ShellAccess;
  Status on_ui(std::string_view label, std::function<Status(Window&)> action);
  Status create_on_ui(const WindowDescription& description);

  // Keeps the monitor list current, on the UI thread, as GDK reports changes.
  void follow_monitors();
  void refresh_monitors();
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
  Counter withdrawals_of(std::string_view label) const;

  Options options_;
  WebKitWebContext* app_context_ = nullptr;  // the application's windows share it
  // Read from any thread without waiting for the UI thread.
  mutable std::mutex facts_mutex_;  // held only to copy, never across a wait
  std::optional<std::vector<Monitor>> monitors_;
  std::map<std::string, Counter, std::less<>> withdrawals_;  // of each unmanaged window
  BridgePolicy bridge_;
  std::function<void(std::string_view, PageRecovery)> page_recovery_report_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // UI thread only
  std::uint64_t next_serial_ = 1;
  int exit_code_ = 0;
  bool quitting_ = false;
};

// A page's message to the bridge: {"id": a positive integer, "kind": "invoke" with "command",
// optional "args" and optional "same" (a text of at most kAnswerTagLimit bytes), "listen" or
// "unlisten" with "event", or "painted" with "frame" (any value)}, at most 4 MiB. Nothing when
// the message has no usable id (it is dropped unanswered); `refused` when the kind or its member
// is missing or wrong (it is answered with kBridgeMessageInvalid).
inline constexpr std::size_t kBridgeMessageLimit = 4u << 20;
inline constexpr std::size_t kAnswerTagLimit = 64;
struct BridgeMessage {
  std::int64_t id = 0;
  std::string kind;
  std::string command;              // invoke
  Json args = Json::object();       // invoke
  std::optional<std::string> same;  // invoke: the tag of the answer the page holds, "" for none
  std::string event;                // listen, unlisten
  Json frame;                       // painted
  bool refused = false;
};
std::optional<BridgeMessage> read_bridge_message(std::string_view text);

// The reply to a call: "+" and the JSON text of a resolution, "-" and that of a rejection. A
// call that says which answer it holds (`same`: the tag of that answer, "" for none) is
// resolved with "=" when its answer is that one, else with "*", the answer's tag, ":" and its
// JSON text. A tag names the JSON text (the first 32 hexadecimal digits of its SHA-256).
std::string bridge_reply(bool ok, std::string_view json_text, const std::optional<std::string>& same);

// The script given to every page that has a bridge, at document start.
std::string_view bridge_script();

// The application URL of an asset page ("index.html?overlay=guide"), or the page unchanged
// when it is already an absolute URL.
std::string page_url(std::string_view page);

}  // namespace kadrel::platform::linux_desktop
