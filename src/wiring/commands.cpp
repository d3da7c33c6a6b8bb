#include "wiring/commands.hpp"

#include <exception>

#include "auth/commands.hpp"
#include "base/text.hpp"
#include "context/permissions.hpp"
#include "engine/commands.hpp"
#include "guidance/commands.hpp"
#include "health/commands.hpp"
#include "app/app.hpp"
#include "wiring/builtin_commands.hpp"
#include "pilot/commands.hpp"
#include "technical/diagnostics.hpp"
#include "updates/commands.hpp"

namespace kadrel {
namespace {

using enum CommandMode;
using enum ArgKind;

// Adapters from the uniform body shape to each body's own parameters.
std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> t;
  auto sync = [&t](std::string_view name, std::vector<ArgSpec> args, std::string_view reply,
                   SyncBody body) { t.push_back({name, Sync, std::move(args), reply, body, nullptr}); };
  auto async = [&t](std::string_view name, std::vector<ArgSpec> args, std::string_view reply,
                    AsyncBody body) { t.push_back({name, Async, std::move(args), reply, nullptr, body}); };

  async("kadrel_api", {{"resource", Text}, {"body", OptionalJson}}, "the back end's JSON reply",
        [](App& a, CommandArgs c) { return auth::kadrel_api(a, c.text("resource"), c.optional_json("body")); });
  async("kadrel_associate", {{"equipmentId", Text}}, "null",
        [](App& a, CommandArgs c) { return auth::kadrel_associate(a, c.text("equipmentId")); });
  sync("kadrel_auth_snapshot", {}, "AuthSnapshot",
       [](App& a, const CommandArgs&) { return auth::kadrel_auth_snapshot(a); });
  async("kadrel_begin_login", {}, "null",
        [](App& a, CommandArgs) { return auth::kadrel_begin_login(a); });
  sync("kadrel_build_info", {}, "BuildInfo",
       [](App& a, const CommandArgs&) { return kadrel_build_info(a); });
  sync("kadrel_computer_info", {}, "ComputerInfo",
       [](App& a, const CommandArgs&) { return kadrel_computer_info(a); });
  sync("kadrel_diagnostics", {}, "array of DiagnosticEvent, oldest first",
       [](App& a, const CommandArgs&) { return technical::kadrel_diagnostics(a); });
  sync("kadrel_health_snapshot", {}, "HealthSnapshot",
       [](App& a, const CommandArgs&) { return kadrel_health_snapshot(a); });
  async("kadrel_logout", {}, "null",
        [](App& a, CommandArgs) { return auth::kadrel_logout(a); });
  sync("kadrel_notification_open", {{"id", Text}}, "null",
       [](App& a, const CommandArgs& c) { return health::kadrel_notification_open(a, c.text("id")); });
  sync("kadrel_notifications", {}, "array of Notice",
       [](App& a, const CommandArgs&) { return kadrel_notifications(a); });
  sync("kadrel_open_portal", {{"path", Text}}, "null",
       [](App& a, const CommandArgs& c) { return kadrel_open_portal(a, c.text("path")); });
  async("kadrel_pilot_action", {{"action", Text}}, "null",
        [](App& a, CommandArgs c) { return pilot::kadrel_pilot_action(a, c.text("action")); });
  sync("kadrel_preferences", {}, "Preferences",
       [](App& a, const CommandArgs&) { return health::kadrel_preferences(a); });
  sync("kadrel_quit", {}, "null", [](App& a, const CommandArgs&) { return kadrel_quit(a); });
  async("kadrel_refresh", {}, "AuthSnapshot",
        [](App& a, CommandArgs) { return auth::kadrel_refresh(a); });
  async("kadrel_set_preferences", {{"preferences", ArgKind::Record}}, "Preferences",
        [](App& a, CommandArgs c) { return health::kadrel_set_preferences(a, c.record("preferences")); });
  sync("kadrel_test_notification", {}, "null",
       [](App& a, const CommandArgs&) { return kadrel_test_notification(a); });
  async("kadrel_update_check", {}, "UpdateSnapshot",
        [](App& a, CommandArgs) { return updates::kadrel_update_check(a); });
  sync("kadrel_update_install", {}, "null",
       [](App& a, const CommandArgs&) { return updates::kadrel_update_install(a); });
  sync("kadrel_update_snapshot", {}, "UpdateSnapshot",
       [](App& a, const CommandArgs&) { return updates::kadrel_update_snapshot(a); });
  async("capture_test_frame", {}, "always rejected",
        [](App& a, CommandArgs) { return engine::capture_test_frame(a); });
  async("probe_h264_encoder", {}, "always rejected",
        [](App& a, CommandArgs) { return engine::probe_h264_encoder(a); });
  sync("get_device_identity", {}, "DeviceIdentityRecord",
       [](App& a, const CommandArgs&) { return engine::get_device_identity(a); });
  sync("get_enrollment_state", {}, "EnrollmentState or null",
       [](App& a, const CommandArgs&) { return engine::get_enrollment_state(a); });
  sync("get_remote_runtime", {}, "runtime snapshot",
       [](App& a, const CommandArgs&) { return engine::get_remote_runtime(a); });
  async("enroll_device", {{"serverBase", Text}, {"token", Text}, {"name", OptionalText}},
        "{enrolled, deviceId, serverBase, publicKey}", [](App& a, CommandArgs c) {
          return engine::enroll_device(a, c.text("serverBase"), c.text("token"), c.optional_text("name"));
        });
  sync("stop_local_session", {}, "runtime snapshot",
       [](App& a, const CommandArgs&) { return engine::stop_local_session(a); });
  sync("set_capture_paused", {{"paused", Boolean}}, "runtime snapshot",
       [](App& a, const CommandArgs& c) { return engine::set_capture_paused(a, c.boolean("paused")); });
  sync("set_development_role", {{"role", Text}}, "always rejected",
       [](App& a, const CommandArgs& c) { return engine::set_development_role(a, c.text("role")); });
  sync("guidance_snapshot", {}, "GuideFrame or null",
       [](App& a, const CommandArgs&) { return guidance::guidance_snapshot(a); });
  return t;
}

const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> commands = build_table();
  return commands;
}

std::string expected_of(ArgKind kind) {
  switch (kind) {
    case Text: return "a string";
    case Boolean: return "a boolean";
    case OptionalText: return "a string or null";
    case OptionalJson: return "any value";
    case ArgKind::Record: return "an object";
  }
  return "a value";
}

std::string found_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// The page's rejection value: the sentence as valid UTF-8, whatever its cause carried.
void reject_text(const CommandCall& call, std::string_view sentence) {
  if (call.responder) call.responder->reject(Json(replace_invalid_utf8(sentence)));
}

// Runs a body's steps after the handle: arguments, body, answer.
void run_sync(App& app, const CommandSpec& entry, const CommandCall& call) {
  auto args = read_arguments(entry, call);
  if (!args) return reject_text(call, args.error());
  try {
    answer(call, entry.sync(app, *args));
  } catch (const std::exception&) {
    reject_text(call, kCommandInterrupted);
  }
}

Task<void> run_async(App& app, const CommandSpec& entry, CommandCall call) {
  auto args = read_arguments(entry, call);
  if (!args) {
    reject_text(call, args.error());
    co_return;
  }
  std::optional<Reply> reply;
  try {
    reply = co_await entry.async(app, std::move(*args));
  } catch (const std::exception&) {
    reply.reset();
  }
  if (reply) {
    answer(call, *reply);
  } else {
    reject_text(call, kCommandInterrupted);
  }
}

}  // namespace

const Json* CommandArgs::find(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return &value;
  }
  return nullptr;
}

const std::string& CommandArgs::text(std::string_view name) const {
  return find(name)->get_ref<const std::string&>();
}

bool CommandArgs::boolean(std::string_view name) const { return find(name)->get<bool>(); }

std::optional<std::string> CommandArgs::optional_text(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<Json> CommandArgs::optional_json(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

const Json& CommandArgs::record(std::string_view name) const { return *find(name); }

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  // Exact bytes: no trimming, no case folding.
  if (name.size() < 10 || name.size() > 24) return nullptr;
  for (const auto& entry : table()) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

Result<CommandArgs> read_arguments(const CommandSpec& entry, const CommandCall& call) {
  CommandArgs args;
  for (const auto& arg : entry.args) {
    if (std::holds_alternative<Bytes>(call.payload)) {
      return fail(argument_error(entry.name, arg.name,
                                 "command " + std::string(entry.name) + " expected a value for key " +
                                     std::string(arg.name) + " but the IPC call used a bytes payload"));
    }
    const Json& object = std::get<Json>(call.payload);
    const Json* value = nullptr;
    if (object.is_object()) {
      auto it = object.find(std::string(arg.name));
      if (it != object.end()) value = &*it;
    }
    const bool optional = arg.kind == OptionalText || arg.kind == OptionalJson;
    if (optional && (value == nullptr || value->is_null())) continue;  // read as none
    if (value == nullptr || value->is_null()) {
      return fail(argument_error(entry.name, arg.name,
                                 "command " + std::string(entry.name) + " missing required key " +
                                     std::string(arg.name)));
    }
    bool fits = true;
    switch (arg.kind) {
      case Text: fits = value->is_string(); break;
      case Boolean: fits = value->is_boolean(); break;
      case OptionalText: fits = value->is_null() || value->is_string(); break;
      case OptionalJson: fits = true; break;
      case ArgKind::Record: fits = value->is_object() || value->is_array(); break;
    }
    if (!fits) {
      return fail(argument_error(entry.name, arg.name,
                                 "invalid type: " + found_of(*value) + ", expected " + expected_of(arg.kind)));
    }
    args.set(arg.name, *value);
  }
  return args;
}

void answer(const CommandCall& call, const Reply& reply) {
  if (!call.responder) return;
  if (!reply) {
    reject_text(call, reply.error());
    return;
  }
  auto text = dump_json(*reply);
  if (!text) {
    call.responder->reject(Json(text.error()));
    return;
  }
  call.responder->resolve(std::move(*text));
}

bool dispatch_command(App& app, CommandCall call) {
  const CommandSpec* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->mode == Sync) {
    run_sync(app, *entry, call);
  } else {
    // The call is moved into its task; nobody awaits it.
    app.runtime.spawn(run_async(app, *entry, std::move(call)));
  }
  return true;
}

void bridge_invoke(App& app, CommandCall call) {
  if (auto allowed = context::check_command_access(call.window, call.name); !allowed) {
    reject_text(call, allowed.error());
    return;
  }
  auto responder = call.responder;
  const std::string name = call.name;
  if (!dispatch_command(app, std::move(call)) && responder) {
    responder->reject(Json("Command " + name + " not found"));
  }
}

}  // namespace kadrel
