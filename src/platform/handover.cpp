#include "platform/handover.hpp"

#include "base/json.hpp"

namespace kadrel::platform {

std::string encode_handover(const SingleInstance::Handover& handover) {
  Json message = Json::object();
  message["args"] = handover.args;
  message["cwd"] = handover.cwd;
  auto text = dump_json(message);
  return text ? *text : std::string();
}

std::optional<SingleInstance::Handover> decode_handover(std::string_view text) {
  if (text.size() > kHandoverLimit) return std::nullopt;
  auto message = parse_json_strict(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto args = message->find("args");
  auto cwd = message->find("cwd");
  if (args == message->end() || !args->is_array() || cwd == message->end() || !cwd->is_string()) {
    return std::nullopt;
  }
  SingleInstance::Handover handover;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    handover.args.push_back(arg.get<std::string>());
  }
  handover.cwd = cwd->get<std::string>();
  return handover;
}

}  // namespace kadrel::platform
