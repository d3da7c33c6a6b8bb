#pragma once
// The active staging scenario and the pilot command's steps.
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "app/command_call.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::pilot {

// The active scenario code, or none. A scenario found at or after its expiry is cleared here,
// which bumps the health revision counter once.
std::optional<std::string> current_pilot_scenario(App& app);

// Awaits a profile refresh and answers the account's `connected` flag, or the refresh's
// sentence.
using AccountCheck = std::function<Task<Result<bool>>(App&)>;
Task<Reply> pilot_action(App& app, std::string action, AccountCheck check);

}  // namespace kadrel::pilot
