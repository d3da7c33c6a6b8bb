#pragma once
// Toasts as balloon notifications of the tray icon (Shell_NotifyIconW with NIF_INFO): a title, a
// message and a click that runs on the UI thread. The WinRT toast interface is out of reach of
// this toolchain; a balloon needs the tray icon to exist.
#include <string>

#include "platform/facilities.hpp"

namespace kadrel::platform::windows_desktop {

inline constexpr const char* kNotificationFailed = "La notification n’a pas pu être affichée";

class WindowsTray;

// Toasts as balloon notifications of one tray icon.
class BalloonNotifier final : public Notifier {
 public:
  BalloonNotifier(WindowsTray& tray, std::string tray_id);
  Status show(const Toast& toast, std::function<void()> on_click) override;

 private:
  WindowsTray& tray_;
  std::string tray_id_;
};

}  // namespace kadrel::platform::windows_desktop
