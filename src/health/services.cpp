#include "health/services.hpp"

#include "lib/app.hpp"

namespace kadrel::health {

std::optional<std::string> restore_local_state(App&) { return std::nullopt; }
void on_tray_menu_event(App&, std::string_view) {}
void on_tray_icon_click(App&) {}
Task<void> health_runtime(App&) { co_return; }
Task<void> notification_poll_task(App&) { co_return; }

}  // namespace kadrel::health
