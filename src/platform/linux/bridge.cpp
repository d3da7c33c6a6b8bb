#include "platform/linux/bridge.hpp"

#include "base/crypto.hpp"

namespace kadrel::platform::linux_desktop {

bool is_app_uri(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == kAppOrigin;
}

bool is_absolute_url(std::string_view page) {
  return page.starts_with("https://") || page.starts_with("http://") ||
         page.starts_with(std::string(kAppScheme) + "://");
}

std::optional<BridgeMessage> read_bridge_message(std::string_view text) {
  if (text.size() > kBridgeMessageLimit) return std::nullopt;
  auto message = parse_json_strict(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto id = message->find("id");
  if (id == message->end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) return std::nullopt;
  BridgeMessage read;
  read.id = id->get<std::int64_t>();
  auto kind = message->find("kind");
  if (kind == message->end() || !kind->is_string()) {
    read.refused = true;
    return read;
  }
  read.kind = kind->get<std::string>();
  if (read.kind == "invoke") {
    auto command = message->find("command");
    if (command == message->end() || !command->is_string()) {
      read.refused = true;
      return read;
    }
    read.command = command->get<std::string>();
    if (auto args = message->find("args"); args != message->end()) read.args = *args;
    if (auto same = message->find("same"); same != message->end()) {
      if (!same->is_string() || same->get_ref<const std::string&>().size() > kAnswerTagLimit) {
        read.refused = true;
        return read;
      }
      read.same = same->get<std::string>();
    }
    return read;
  }
  if (read.kind == "listen" || read.kind == "unlisten") {
    auto event = message->find("event");
    if (event == message->end() || !event->is_string()) {
      read.refused = true;
      return read;
    }
    read.event = event->get<std::string>();
    return read;
  }
  if (read.kind == "painted") {
    auto frame = message->find("frame");
    if (frame == message->end()) {
      read.refused = true;
      return read;
    }
    read.frame = *frame;
    return read;
  }
  read.refused = true;
  return read;
}

std::string bridge_reply(bool ok, std::string_view json_text, const std::optional<std::string>& same) {
  if (!ok) return "-" + std::string(json_text);
  if (!same) return "+" + std::string(json_text);
  auto digest = sha256_hex({reinterpret_cast<const std::uint8_t*>(json_text.data()), json_text.size()});
  if (!digest) return "+" + std::string(json_text);  // answered whole, without a tag
  const std::string tag = digest->substr(0, 32);
  if (tag == *same) return "=";
  return "*" + tag + ":" + std::string(json_text);
}

std::string page_url(std::string_view page) {
  if (is_absolute_url(page)) return std::string(page);
  std::string url(kAppOrigin);
  if (!page.starts_with("/")) url.push_back('/');
  url.append(page);
  return url;
}

}  // namespace kadrel::platform::linux_desktop
