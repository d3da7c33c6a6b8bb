#include "health/services.hpp"

#include "health/centre.hpp"
#include "health/texts.hpp"
#include "health/toast.hpp"
#include "health/tray.hpp"
#include "app/app.hpp"
#include "pilot/scenario.hpp"

namespace kadrel::health {

void install_health_hooks(App& app) {
  app.hooks.post_notice = [&app](const NoticeRequest& request) { post_notice(app, request); };
  app.hooks.post_preset_notice = [&app](std::string_view kind, std::string_view key,
                                        std::uint64_t cooldown) {
    post_preset_notice(app, kind, key, cooldown);
  };
  app.hooks.purge_backend_notices = [&app] { purge_backend_notices(app); };
  app.hooks.refresh_tray_tooltip = [&app] { refresh_tray_tooltip(app); };
  app.hooks.navigate_to_section = [&app](std::string_view section) {
    return navigate_to_section(app, section);
  };
  app.hooks.current_pilot_scenario = [&app] { return pilot::current_pilot_scenario(app); };
}

Result<Json> health_snapshot_reply(App& app) {
  HealthStatus copy;
  {
    auto status = app.health.status.lock();
    if (!status) return fail(texts::kHealthUnavailable);
    copy = **status;
  }
  return health_snapshot_json(copy);
}

Result<Json> notifications_reply(App& app) { return visible_notices_json(app); }

void post_test_notification(App& app) { post_preset_notice(app, "TEST_TOAST", "test-toast", 2); }

}  // namespace kadrel::health
