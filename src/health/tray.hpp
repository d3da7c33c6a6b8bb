#pragma once
// The tray icon, its menu and its tooltip.
#include <string>
#include <string_view>

#include "platform/facilities.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

// The icon "tuvik-kadrel" with its tooltip and its nine menu entries.
platform::TrayDescription tray_description();
// Builds the icon with both handlers, journals TRAY READY or FAILED and, once built, sets
// `trayAvailable`. False when there is no tray.
bool build_tray(App& app);
void on_tray_menu_event(App& app, std::string_view id);
void on_tray_icon_click(App& app);
std::string tray_tooltip_text(bool assistance_in_progress);
// Sets the tooltip for the current assistance state; does nothing without a tray.
void refresh_tray_tooltip(App& app);

}  // namespace kadrel::health
