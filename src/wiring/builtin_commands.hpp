#pragma once
// The bodies written in the dispatcher itself.
#include <string>
#include <string_view>

#include "app/command_call.hpp"

namespace kadrel {

struct App;

// "/", "/mon-tuvik" or "/mon-tuvik/…", at most 250 bytes of letters, digits, "-", "/", "_".
bool is_portal_path(std::string_view path);

Reply kadrel_build_info(App& app);
Reply kadrel_computer_info(App& app);
Reply kadrel_health_snapshot(App& app);
Reply kadrel_notifications(App& app);
Reply kadrel_open_portal(App& app, const std::string& path);
Reply kadrel_test_notification(App& app);
Reply kadrel_quit(App& app);

}  // namespace kadrel
