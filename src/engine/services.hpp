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

namespace kadrel::engine {

// Puts the locally stopped session back into the capture policy; its sentence on failure.
Status restore_local_stop(App& app);
// Stops local assistance and screen capture and clears the overlay; never fails.
void stop_remote_activity(App& app);
// Background task: the remote-assistance engine loop.
Task<void> run_remote_engine(App& app);

}  // namespace kadrel::engine

namespace kadrel::engine {

// Sets the hooks through which the account side reaches the engine: stopping capture and the
// local assistance, reading the enrollment and enrolling with an association code.
void install_engine_hooks(App& app);

}  // namespace kadrel::engine
