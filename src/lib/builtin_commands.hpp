#pragma once
// The bodies written in the dispatcher itself.
#include <string>

#include "lib/command_call.hpp"

namespace kadrel {

struct App;

Reply kadrel_build_info(App& app);
Reply kadrel_computer_info(App& app);
Reply kadrel_health_snapshot(App& app);
Reply kadrel_notifications(App& app);
Reply kadrel_open_portal(App& app, const std::string& path);
Reply kadrel_test_notification(App& app);
Reply kadrel_quit(App& app);

}  // namespace kadrel
