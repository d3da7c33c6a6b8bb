#pragma once
// What the setup step and other folders call of this folder.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

// Restores preferences, the health cache and the notification centre; the sentence of the
// first failure, or nothing.
std::optional<std::string> restore_local_state(App& app);
// Builds the tray icon with its menu and both handlers, and follows whether the desktop shows
// it (tray.hpp): TRAY READY and `trayAvailable` once it does, TRAY FAILED when it cannot be
// built or is not shown within `patience`; `answer` hears each. False when there is no icon.
bool build_tray(App& app, std::chrono::milliseconds patience, std::function<void(bool shown)> answer);
// Tray menu and icon handlers.
void on_tray_menu_event(App& app, std::string_view id);
void on_tray_icon_click(App& app);
// Background tasks, running until the process ends.
Task<void> health_runtime(App& app);
Task<void> notification_poll_task(App& app);

// Sets the hooks this folder provides (post_notice, post_preset_notice, purge_backend_notices,
// refresh_tray_tooltip, navigate_to_section, current_pilot_scenario). `run` calls it once,
// before the setup step.
void install_health_hooks(App& app);

// Bodies of the dispatcher's own commands over this folder's state.
Result<Json> health_snapshot_reply(App& app);        // kadrel_health_snapshot
Result<Json> notifications_reply(App& app);          // kadrel_notifications
void post_test_notification(App& app);               // kadrel_test_notification (replies null)

}  // namespace kadrel::health
