#pragma once
// What the setup step and other folders call of this folder.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

// Restores preferences, the health cache and the notification centre; the sentence of the
// first failure, or nothing.
std::optional<std::string> restore_local_state(App& app);
// Tray menu and icon handlers.
void on_tray_menu_event(App& app, std::string_view id);
void on_tray_icon_click(App& app);
// Background tasks, running until the process ends.
Task<void> health_runtime(App& app);
Task<void> notification_poll_task(App& app);

}  // namespace kadrel::health
