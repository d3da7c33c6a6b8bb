#include "context/permissions.hpp"

#include <array>

#include "base/url.hpp"

namespace kadrel::context {
namespace {

using namespace std::string_view_literals;

constexpr std::array kAgentDiagnostics{"capture_test_frame"sv, "probe_h264_encoder"sv};
constexpr std::array kAgentRuntime{"get_device_identity"sv, "get_enrollment_state"sv,
                                   "get_remote_runtime"sv,  "enroll_device"sv,
                                   "stop_local_session"sv,  "set_capture_paused"sv,
                                   "set_development_role"sv};
constexpr std::array kKadrelAuth{"kadrel_auth_snapshot"sv, "kadrel_begin_login"sv,
                                 "kadrel_refresh"sv,       "kadrel_logout"sv,
                                 "kadrel_api"sv,           "kadrel_computer_info"sv,
                                 "kadrel_associate"sv};
constexpr std::array kKadrelHealth{
    "kadrel_health_snapshot"sv, "kadrel_preferences"sv,       "kadrel_set_preferences"sv,
    "kadrel_test_notification"sv, "kadrel_notifications"sv,   "kadrel_notification_open"sv,
    "kadrel_quit"sv,            "kadrel_update_snapshot"sv,   "kadrel_update_check"sv,
    "kadrel_update_install"sv,  "kadrel_build_info"sv,        "kadrel_open_portal"sv,
    "kadrel_diagnostics"sv,     "kadrel_pilot_action"sv};
constexpr std::array kGuidanceRead{"guidance_snapshot"sv};

const std::array<PermissionSet, 5> kGroups{{
    {"agent-diagnostics", kAgentDiagnostics},
    {"agent-runtime", kAgentRuntime},
    {"kadrel-auth", kKadrelAuth},
    {"kadrel-health", kKadrelHealth},
    {"guidance-read", kGuidanceRead},
}};

bool group_has(const PermissionSet& group, std::string_view command) {
  for (auto name : group.commands) {
    if (name == command) return true;
  }
  return false;
}

bool starts_with_then_port(std::string_view url, std::string_view prefix) {
  // prefix followed by ':' and anything (the pattern "<prefix>:*").
  return url.size() > prefix.size() && url.substr(0, prefix.size()) == prefix &&
         url[prefix.size()] == ':';
}

}  // namespace

std::span<const PermissionSet> permission_groups() { return kGroups; }

std::string_view capability_of(std::string_view window_label) {
  if (window_label == "main") return "default";
  if (window_label == "guidance-overlay") return "guidance";
  return {};
}

bool is_known_command(std::string_view name) {
  for (const auto& group : kGroups) {
    if (group_has(group, name)) return true;
  }
  return false;
}

bool capability_allows(std::string_view capability, std::string_view command) {
  if (capability == "default") {
    for (std::size_t i = 0; i < 4; ++i) {
      if (group_has(kGroups[i], command)) return true;
    }
    return false;
  }
  if (capability == "guidance") return group_has(kGroups[4], command);
  return false;
}

bool capability_may_listen(std::string_view capability) {
  return capability == "default" || capability == "guidance";
}

bool capability_may_report_paint(std::string_view capability) { return capability == "guidance"; }

Status check_command_access(std::string_view window_label, std::string_view command) {
  if (!is_known_command(command)) return ok();
  if (capability_allows(capability_of(window_label), command)) return ok();
  return fail("Command " + std::string(command) + " not allowed by ACL");
}

bool opener_scope_allows(std::string_view window_label, std::string_view url) {
  if (capability_of(window_label) != "default") return false;
  if (url.starts_with("https://")) return true;
  if (!starts_with_then_port(url, "http://localhost") && !starts_with_then_port(url, "http://127.0.0.1")) return false;
  // The pattern is matched on the text, so the address must also go to that host: in
  // "http://localhost:1@example.com/" the loopback name is only a user name.
  const auto parsed = url::parse_outside(url);
  return parsed && parsed->scheme == "http" && (parsed->host == "localhost" || parsed->host == "127.0.0.1");
}

}  // namespace kadrel::context
