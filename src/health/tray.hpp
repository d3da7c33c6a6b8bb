#pragma once
// The tray icon, its menu and its tooltip.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/facilities.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

// How long the start waits for the desktop to show the icon before it says there is no tray: a
// panel started beside the program at login comes within it.
inline constexpr std::chrono::milliseconds kTrayPatience{5000};

// The icon "tuvik-kadrel" with its tooltip and its nine menu entries.
platform::TrayDescription tray_description();
// Builds the icon with both handlers and follows the desktop's answer: the first time the
// desktop shows the icon (at once, within `patience` or any time later, a panel that comes
// after the program), the journal gets TRAY READY and `trayAvailable` is set; when the icon
// cannot be built, or is not shown within `patience`, the journal gets TRAY FAILED. `answer`
// hears each on the UI thread, false for a failure and true once shown; a false within the
// call when the build fails. False when the icon could not be built (no tray ever).
bool build_tray(App& app, std::chrono::milliseconds patience, std::function<void(bool shown)> answer);
void on_tray_menu_event(App& app, std::string_view id);
void on_tray_icon_click(App& app);
std::string tray_tooltip_text(bool assistance_in_progress);
// Sets the tooltip for the current assistance state; does nothing without a tray.
void refresh_tray_tooltip(App& app);

}  // namespace kadrel::health
