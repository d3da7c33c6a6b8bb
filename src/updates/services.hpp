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

namespace kadrel::updates {

// Background task: the automatic update check scheduler. First look 30 s after start, then
// one every 30 s; runs until the process ends.
Task<void> update_scheduler(App& app);

// Starts an update check on the runtime whose result is dropped (the tray's "updates" item).
void start_update_check(App& app);

// Sets the hooks this folder answers: `start_update_check`. Called once by the wiring.
void install_update_hooks(App& app);

}  // namespace kadrel::updates
