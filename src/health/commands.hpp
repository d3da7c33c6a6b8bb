#pragma once
// Page commands of health, notifications and preferences.
#include <string>

#include "base/runtime.hpp"
#include "app/command_call.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

Reply kadrel_notification_open(App& app, std::string id);
Reply kadrel_preferences(App& app);
Task<Reply> kadrel_set_preferences(App& app, Json preferences);

}  // namespace kadrel::health
