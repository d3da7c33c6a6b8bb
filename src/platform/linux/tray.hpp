#pragma once
// The tray icon on Ayatana AppIndicator (StatusNotifierItem). Building fails when the session
// bus has no StatusNotifierWatcher with a registered host, so that callers know there is no
// tray. AppIndicator has no left-click event: a click on the icon opens the menu.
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

// True when a StatusNotifierWatcher owns its name on the session bus and reports a host.
bool status_notifier_host_present();

class AppIndicatorTray final : public Tray {
 public:
  // `image_folder` receives the icon image as a PNG file (a folder only the user can reach);
  // `default_image` serves an icon described without one.
  explicit AppIndicatorTray(std::filesystem::path image_folder,
                            std::optional<RgbaImage> default_image = std::nullopt);
  ~AppIndicatorTray() override;

  Status build(const TrayDescription& description, std::function<void(std::string id)> on_menu,
               std::function<void()> on_left_click) override;
  bool exists(std::string_view id) const override;
  Status set_tooltip(std::string_view id, std::string_view tooltip) override;

  struct Icon;

 private:
  std::filesystem::path image_folder_;
  std::optional<RgbaImage> default_image_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;  // UI thread only
  mutable std::mutex ids_mutex_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace kadrel::platform::linux_desktop
