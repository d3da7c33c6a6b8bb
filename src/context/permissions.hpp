#pragma once
// Which window may call which command. The bridge runs check_command_access before the
// dispatcher sees a call.
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kadrel::context {

struct PermissionSet {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// The application's groups in their stored order: agent-diagnostics, agent-runtime,
// kadrel-auth, kadrel-health, guidance-read.
std::span<const PermissionSet> permission_groups();

// The capability of a window label: "default" for "main", "guidance" for "guidance-overlay",
// empty for any other window (login windows included).
std::string_view capability_of(std::string_view window_label);

// True when the command name has an entry in the access table (the 31 commands).
bool is_known_command(std::string_view name);

// True when the capability grants the command.
bool capability_allows(std::string_view capability, std::string_view command);
// True when the capability may listen to events.
bool capability_may_listen(std::string_view capability);
// True when the capability's window may tell the shell what its page painted (the guidance
// overlay only): a message of the window, not a command, that never reaches the core.
bool capability_may_report_paint(std::string_view capability);

// The bridge's check: a known command not granted to the window gives
// "Command <name> not allowed by ACL"; an unknown name passes here and the dispatcher answers.
Status check_command_access(std::string_view window_label, std::string_view command);

// The opener's scope for window "main": "https://*", "http://localhost:*", "http://127.0.0.1:*",
// the last two only for an address that does go to that host.
bool opener_scope_allows(std::string_view window_label, std::string_view url);

}  // namespace kadrel::context
