#pragma once
// The tray icon as a StatusNotifierItem served over D-Bus, its menu exported with dbusmenu.
// The item is exported at build and waits for the desktop: the StatusNotifierWatcher on the
// session bus now, or one that comes later (a panel started after the program, or restarted),
// is told of it, and the item counts as shown once a watcher that took it reports a host. The
// item answers Activate (a left click) itself; the desktop shows the exported menu on a right
// click.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

inline constexpr const char* kTrayHostMissing = "Aucune zone de notification sur ce bureau";
inline constexpr const char* kTrayBuildFailed = "L’icône de notification n’a pas pu être créée";
inline constexpr const char* kTrayMissing = "Icône de notification introuvable";

// Where the item and its menu are served on the program's session bus connection.
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

class StatusNotifierTray final : public Tray {
 public:
  // `image_folder` receives the icon image as a PNG file (a folder only the user can reach),
  // offered to the desktop by name beside the pixels themselves; `default_image` serves an icon
  // described without one.
  explicit StatusNotifierTray(std::filesystem::path image_folder,
                              std::optional<RgbaImage> default_image = std::nullopt);
  ~StatusNotifierTray() override;
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  // UI thread. `on_menu` gets the id of a chosen enabled item, `on_left_click` each Activate.
  Status build(const TrayDescription& description, std::function<void(std::string id)> on_menu,
               std::function<void()> on_left_click) override;
  bool exists(std::string_view id) const override;
  // Any thread; the change is made on the UI thread.
  Status set_tooltip(std::string_view id, std::string_view tooltip) override;
  // UI thread; the answers come on the UI thread's loop, from a later turn when the item is not
  // shown yet.
  void watch_shown(std::string_view id, std::chrono::milliseconds patience,
                   std::function<void(bool shown)> answer) override;
  // Whether a host has shown the item `id`. UI thread.
  bool shown(std::string_view id) const;

  // The item's well-known name on the session bus, empty when `id` was not built. UI thread.
  std::string bus_name(std::string_view id) const;

  struct Icon;

 private:
  std::filesystem::path image_folder_;
  std::optional<RgbaImage> default_image_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;  // UI thread only
  mutable std::mutex ids_mutex_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace kadrel::platform::linux_desktop
