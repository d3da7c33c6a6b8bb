#include "engine/services.hpp"

#include "engine/enrollment.hpp"
#include "engine/guide_check.hpp"
#include "engine/policy.hpp"
#include "engine/runtime_state.hpp"
#include "app/app.hpp"

// stop_remote_activity and restore_local_stop live with the capture policy (policy.cpp), and
// run_remote_engine with the loop (engine_loop.cpp).

namespace kadrel::engine {

void install_engine_hooks(App& app) {
  app.hooks.stop_remote_activity = [&app] { stop_remote_activity(app); };
  app.hooks.stop_screen_capture = [&app] { stop_screen_capture(app); };
  app.hooks.stop_local_assistance = [&app] { (void)stop_local_assistance(app); };
  app.hooks.load_enrollment = [&app]() -> Result<std::optional<auth::DeviceEnrollment>> {
    auto state = load_enrollment(app);
    if (!state) return fail(state.error());
    if (!*state) return std::optional<auth::DeviceEnrollment>();
    return std::optional<auth::DeviceEnrollment>(auth::DeviceEnrollment{(*state)->deviceId, (*state)->serverBase});
  };
  app.hooks.enroll_with_token = [&app](std::string server_base, std::string token) -> Task<Status> {
    auto enrolled = co_await enroll_with_token(app, std::move(server_base), std::move(token), std::nullopt);
    if (!enrolled) co_return fail(enrolled.error());
    co_return ok();
  };
  app.hooks.guide_session_authorised = [&app](const guidance::GuideFrame& frame) {
    return guide_session_authorised(app, frame);
  };
}

}  // namespace kadrel::engine
