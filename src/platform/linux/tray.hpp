#pragma once
// The tray icon as a StatusNotifierItem served over D-Bus, its menu exported with dbusmenu.
// Building fails when the session bus has no StatusNotifierWatcher with a registered host, so
// that callers know there is no tray. The item answers Activate (a left click) itself; the
// desktop shows the exported menu on a right click. When the watcher goes and comes back (the
// desktop's panel restarted), the item registers again.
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

// True when a StatusNotifierWatcher owns its name on the session bus and reports a host.
bool status_notifier_host_present();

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
