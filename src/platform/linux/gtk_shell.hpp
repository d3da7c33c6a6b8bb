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
#include "platform/linux/bridge.hpp"
#include "platform/linux/shell_window.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace kadrel::platform::linux_desktop {

inline constexpr const char* kWindowMissing = "Fenêtre introuvable";
inline constexpr const char* kWindowExists = "Une fenêtre porte déjà ce nom";
inline constexpr const char* kWindowNotCreated = "La fenêtre n’a pas pu être créée";
inline constexpr const char* kMonitorsMissing = "Aucun écran détecté";

class GtkShell final : public Shell, private ShellWindow::Host {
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

 private:
  Status on_ui(std::string_view label, std::function<void(ShellWindow&)> action);
  Status create_on_ui(const WindowDescription& description);
  // Where a new window's page runs.
  ShellWindow::Web web_for(const WindowDescription& description) const;

  // ShellWindow::Host
  const BridgePolicy& bridge() const override { return bridge_; }
  void publish(std::string_view label, WindowMirror::Facts facts) override;
  void count_withdrawals(std::string_view label, std::shared_ptr<std::atomic<std::uint64_t>> withdrawals) override;
  void report_page(std::string_view label, PageRecovery recovery) override;
  void forget(std::string_view label) override;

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
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;  // UI thread only
  int exit_code_ = 0;
  bool quitting_ = false;
};

}  // namespace kadrel::platform::linux_desktop
