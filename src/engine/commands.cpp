#include "engine/commands.hpp"

#include "lib/app.hpp"
#include "lib/not_ready.hpp"

namespace kadrel::engine {

Task<Reply> capture_test_frame(App&) { co_return fail(kNotAvailableYet); }
Task<Reply> probe_h264_encoder(App&) { co_return fail(kNotAvailableYet); }
Reply get_device_identity(App&) { return fail(kNotAvailableYet); }
Reply get_enrollment_state(App&) { return fail(kNotAvailableYet); }
Reply get_remote_runtime(App&) { return fail(kNotAvailableYet); }
Task<Reply> enroll_device(App&, std::string, std::string, std::optional<std::string>) {
  co_return fail(kNotAvailableYet);
}
Reply stop_local_session(App&) { return fail(kNotAvailableYet); }
Reply set_capture_paused(App&, bool) { return fail(kNotAvailableYet); }
Reply set_development_role(App&, std::string) { return fail(kNotAvailableYet); }

}  // namespace kadrel::engine
