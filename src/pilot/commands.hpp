#pragma once
// The staging pilot command.
#include <string>

#include "base/runtime.hpp"
#include "app/command_call.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::pilot {

Task<Reply> kadrel_pilot_action(App& app, std::string action);

}  // namespace kadrel::pilot
