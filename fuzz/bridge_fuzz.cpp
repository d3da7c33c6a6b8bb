// The bridge between a page and the core: the envelope of a page's message, the access table
// that decides which window may call which command or listen to events, and the opener's scope
// for links that leave the window. The first byte picks the reader; the permission and opener
// readers take a window label, "\n--\n", then a command name or an address.
//
// The access table is stated again here from its rules: window "main" may call the thirty
// commands other than guidance_snapshot, window "guidance-overlay" only guidance_snapshot, no
// other window anything; both may listen to events; only "main" may open links, https ones and
// http ones on the loopback host with a port.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/url.hpp"
#include "context/permissions.hpp"
#include "fuzz_support.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace {

using kadrel::Json;
using kadrel::fuzz::require;

constexpr std::string_view kCommands[] = {
    "kadrel_api",         "kadrel_associate",       "kadrel_auth_snapshot",     "kadrel_begin_login",
    "kadrel_build_info",  "kadrel_computer_info",   "kadrel_diagnostics",       "kadrel_health_snapshot",
    "kadrel_logout",      "kadrel_notification_open", "kadrel_notifications",   "kadrel_open_portal",
    "kadrel_pilot_action", "kadrel_preferences",    "kadrel_quit",              "kadrel_refresh",
    "kadrel_set_preferences", "kadrel_test_notification", "kadrel_update_check", "kadrel_update_install",
    "kadrel_update_snapshot", "capture_test_frame", "probe_h264_encoder",       "get_device_identity",
    "get_enrollment_state", "get_remote_runtime",   "enroll_device",            "stop_local_session",
    "set_capture_paused", "set_development_role",   "guidance_snapshot"};

bool is_command(std::string_view name) {
  return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
}

bool window_may_call(std::string_view label, std::string_view command) {
  if (label == "main") return is_command(command) && command != "guidance_snapshot";
  if (label == "guidance-overlay") return command == "guidance_snapshot";
  return false;
}

void permission(std::string_view label, std::string_view command) {
  const auto access = kadrel::context::check_command_access(label, command);
  // A name that is no command passes the table; the dispatcher then answers "not found".
  require(access.has_value() == (!is_command(command) || window_may_call(label, command)),
          "a window calls exactly the commands its capability grants", command);
  if (!access) {
    require(access.error() == "Command " + std::string(command) + " not allowed by ACL", "a refusal names the command",
            access.error());
  }
  const bool listens = kadrel::context::capability_may_listen(kadrel::context::capability_of(label));
  require(listens == (label == "main" || label == "guidance-overlay"), "only the two windows of the program listen");
}

void envelope(std::string_view text) {
  namespace desktop = kadrel::platform::linux_desktop;
  const auto message = desktop::read_bridge_message(text);
  const auto value = kadrel::parse_json_strict(text);
  std::optional<std::int64_t> id;
  if (text.size() <= desktop::kBridgeMessageLimit && value && value->is_object() && value->contains("id")) {
    const Json& member = (*value)["id"];
    if (member.is_number_unsigned() && member.get<std::uint64_t>() >= 1 &&
        member.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      id = static_cast<std::int64_t>(member.get<std::uint64_t>());
    }
  }
  require(message.has_value() == id.has_value(), "a message is answered exactly when it carries a positive id", text);
  if (!message) return;
  require(message->id == *id, "the answer goes to the message's own id");
  const Json& object = *value;
  const auto string_member = [&object](const char* key) -> std::optional<std::string> {
    if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
    return object[key].get<std::string>();
  };
  const auto kind = string_member("kind");
  bool well_formed = false;
  if (kind == "invoke") {
    // The answer a call holds, when it says: a text of at most kAnswerTagLimit bytes.
    const auto same = string_member("same");
    well_formed = string_member("command").has_value() &&
                  (!object.contains("same") || (same && same->size() <= desktop::kAnswerTagLimit));
  }
  if (kind == "listen" || kind == "unlisten") well_formed = string_member("event").has_value();
  if (kind == "painted") well_formed = object.contains("frame");
  require(message->refused == !well_formed, "a message of an unknown kind or without its member is refused", text);
  if (message->refused) return;
  require(message->kind == *kind, "the kind read is the message's");
  if (*kind == "invoke") {
    require(message->command == *string_member("command"), "the command called is the message's");
    require(message->args == (object.contains("args") ? object["args"] : Json::object()),
            "the arguments are the message's, an empty object when it has none");
    require(message->same == string_member("same"), "the answer held is the message's, none when it says none");
    permission("main", message->command);
    permission("guidance-overlay", message->command);
  } else if (*kind == "painted") {
    require(message->frame == object["frame"], "the paint report is the message's");
  } else {
    require(message->event == *string_member("event"), "the event is the message's");
  }
}

void opener(std::string_view label, std::string_view address) {
  const bool allowed = kadrel::context::opener_scope_allows(label, address);
  if (label != "main") {
    require(!allowed, "only the main window opens links");
    return;
  }
  if (address.starts_with("https://")) {
    require(allowed, "the main window opens any https address", address);
    return;
  }
  const auto parsed = kadrel::url::parse(address);
  const bool loopback = (address.starts_with("http://localhost:") || address.starts_with("http://127.0.0.1:")) &&
                        parsed && parsed->scheme == "http" &&
                        (parsed->host == "localhost" || parsed->host == "127.0.0.1");
  require(allowed == loopback, "an http address is opened only on the loopback host with a port", address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = kadrel::fuzz::as_view(data + 1, size - 1);
  const auto [first, second] = kadrel::fuzz::split_two(text);
  switch (data[0] % 3) {
    case 0: envelope(text); break;
    case 1: permission(first, second); break;
    default: opener(first, second); break;
  }
  return 0;
}
