#pragma once
// The capture policy, the screen-capture resources and the local stop.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "app/engine_state.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

// Clears the overlay, then releases whatever the screen-capture state holds.
void stop_screen_capture(App& app);
// Stops the current session locally and keeps the stop across restarts; the snapshot after it.
Result<RuntimeFields> stop_local_assistance(App& app);
Result<RuntimeFields> set_capture_paused_state(App& app, bool paused);
// The content of "agent-local-stop.json": one JSON string, the stopped session's id as it
// stands, or null for none; "Arrêt local invalide." for anything else.
Result<std::optional<std::string>> read_local_stop(std::string_view text);

}  // namespace kadrel::engine
