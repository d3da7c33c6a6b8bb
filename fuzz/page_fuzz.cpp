// What the page sends: a bridge message's arguments read against each command of the table,
// the preferences record it may carry, and the asset scheme's path lookup with the Brotli
// decoder behind it. The first byte picks the command (or the asset reader).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "app/health_records.hpp"
#include "wiring/commands.hpp"
#include "platform/assets.hpp"
#include "platform/embedded_assets.hpp"

namespace {

using kadrel::fuzz::require;

void arguments(const kadrel::CommandSpec& entry, std::string_view message) {
  using namespace kadrel;
  auto value = parse_json_strict(message);
  if (!value) return;
  CommandCall call;
  call.name = std::string(entry.name);
  call.window = "main";
  call.payload = *value;
  auto args = read_arguments(entry, call);
  if (!args) {
    require(args.error().find(std::string(entry.name)) != std::string::npos, "an argument error names the command",
            args.error());
    return;
  }
  for (const auto& arg : entry.args) {
    switch (arg.kind) {
      case ArgKind::Text: (void)args->text(arg.name); break;
      case ArgKind::Boolean: (void)args->boolean(arg.name); break;
      case ArgKind::OptionalText: (void)args->optional_text(arg.name); break;
      case ArgKind::OptionalJson: (void)args->optional_json(arg.name); break;
      case ArgKind::Record: {
        const Json& record = args->record(arg.name);
        require(record.is_object() || record.is_array(), "a record argument is an object or an array");
        if (auto preferences = health::read_preferences(record)) {
          auto again = health::read_preferences_text(health::write_preferences_json(*preferences));
          require(again.has_value(), "preferences from the page read back once written");
        }
        break;
      }
    }
  }
}

void asset(std::string_view path) {
  const auto& table = kadrel::platform::embedded_assets();
  auto served = kadrel::platform::serve_asset(table, path, "default-src 'self'");
  if (served) {
    bool known = false;
    for (const auto& entry : table.entries) known = known || entry.key == served->key;
    require(known, "only a key of the table is served", served->key);
    if (path.find('%') == std::string_view::npos) {
      std::string wanted(path);
      if (wanted.empty() || wanted == "/") wanted = "/index.html";
      if (wanted.front() != '/') wanted.insert(wanted.begin(), '/');
      require(served->key == wanted, "the key served is the path asked for, byte for byte", served->key);
    }
    require(served->content_security_policy.has_value() == served->key.ends_with(".html"),
            "every HTML page and only HTML pages carry the policy");
  }
  (void)kadrel::platform::decode_asset(kadrel::as_bytes(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = kadrel::fuzz::as_view(data + 1, size - 1);
  const auto table = kadrel::command_table();
  const std::size_t pick = data[0] % (table.size() + 1);
  if (pick == table.size()) {
    asset(text);
  } else {
    arguments(table[pick], text);
  }
  return 0;
}
