#pragma once
// The command surface: the table of the 31 page commands kept as data, the argument readers and
// dispatch_command.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "app/command_call.hpp"

namespace kadrel {

struct App;

enum class CommandMode { Sync, Async };
enum class ArgKind { Text, Boolean, OptionalText, OptionalJson, Record };

struct ArgSpec {
  std::string_view name;
  ArgKind kind;
};

// The arguments of one call, read and checked against the table before the body runs.
class CommandArgs {
 public:
  void set(std::string_view name, Json value) { values_.emplace_back(std::string(name), std::move(value)); }
  const std::string& text(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  std::optional<Json> optional_json(std::string_view name) const;
  const Json& record(std::string_view name) const;

 private:
  const Json* find(std::string_view name) const;
  std::vector<std::pair<std::string, Json>> values_;
};

using SyncBody = Reply (*)(App&, const CommandArgs&);
using AsyncBody = Task<Reply> (*)(App&, CommandArgs);

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::vector<ArgSpec> args;
  std::string_view reply;  // what a success carries, for the record
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// The 31 commands, in the table's order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Reads the arguments of a call against the entry, or answers the first argument error.
Result<CommandArgs> read_arguments(const CommandSpec& entry, const CommandCall& call);

// Answers a call with a body's reply: compact JSON, or the sentence as a JSON string.
void answer(const CommandCall& call, const Reply& reply);

// Runs the command of a call. Returns false (answering nothing) when the name is not one of the
// 31; the bridge then answers "Command <name> not found".
bool dispatch_command(App& app, CommandCall call);

// The bridge's road for one call: the window's permission check, then the dispatcher.
void bridge_invoke(App& app, CommandCall call);

// The sentence given when a body ends without answering (an escaped exception).
inline constexpr const char* kCommandInterrupted = "La commande n’a pas abouti.";

}  // namespace kadrel
