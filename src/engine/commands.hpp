#pragma once
// Page commands of the device identity and the remote-assistance engine.
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "app/command_call.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

Task<Reply> capture_test_frame(App& app);
Task<Reply> probe_h264_encoder(App& app);
Reply get_device_identity(App& app);
Reply get_enrollment_state(App& app);
Reply get_remote_runtime(App& app);
Task<Reply> enroll_device(App& app, std::string server_base, std::string token,
                          std::optional<std::string> name);
Reply stop_local_session(App& app);
Reply set_capture_paused(App& app, bool paused);
Reply set_development_role(App& app, std::string role);

}  // namespace kadrel::engine
