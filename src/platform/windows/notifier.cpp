#include "platform/windows/notifier.hpp"

#include "platform/windows/tray.hpp"

namespace kadrel::platform::windows_desktop {

BalloonNotifier::BalloonNotifier(WindowsTray& tray, std::string tray_id) : tray_(tray), tray_id_(std::move(tray_id)) {}

Status BalloonNotifier::show(const Toast& toast, std::function<void()> on_click) {
  return tray_.show_balloon(tray_id_, toast, std::move(on_click));
}

}  // namespace kadrel::platform::windows_desktop
