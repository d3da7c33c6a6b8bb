#pragma once
// The bridge between a window's page and the core: the application's origin, one call of a page
// as the shell hands it over, what the shell lets each permission set do, and the page's messages
// and their replies as text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kadrel::platform::linux_desktop {

// Pages of the embedded table are served under this origin.
inline constexpr std::string_view kAppScheme = "kadrel";
inline constexpr std::string_view kAppOrigin = "kadrel://app";

// One call of a page, as the bridge received it. `answer` may be called from any thread, once;
// later calls are dropped.
struct PageCall {
  std::string window;   // the label of the window whose handler received the message
  std::string command;
  Json args = Json::object();
  std::function<void(bool ok, std::string json_text)> answer;
};

struct BridgePolicy {
  // Every call of a page that has a bridge.
  std::function<void(PageCall)> invoke = [](PageCall) {};
  // Whether a window of that permission set may listen to events.
  std::function<bool(std::string_view permission_set)> may_listen = [](std::string_view) { return false; };
  // Whether a window of that permission set may report what its page painted (the message that
  // shows a window waiting for its page's paint, Shell::show_when_painted). The report never
  // reaches the core.
  std::function<bool(std::string_view permission_set)> may_report_paint = [](std::string_view) { return false; };
  // A link that asks for a new window (target "_blank", Ctrl or Shift click) in a window of
  // ours; the handler decides whether the system browser opens it.
  std::function<void(std::string_view label, std::string_view url)> open_external =
      [](std::string_view, std::string_view) {};
};

inline constexpr const char* kBridgeMessageInvalid = "Message du pont invalide.";
inline constexpr const char* kListenRefused = "Command plugin:event|listen not allowed by ACL";
inline constexpr const char* kPaintReportRefused = "Command plugin:window|painted not allowed by ACL";

// A page's message to the bridge: {"id": a positive integer, "kind": "invoke" with "command",
// optional "args" and optional "same" (a text of at most kAnswerTagLimit bytes), "listen" or
// "unlisten" with "event", or "painted" with "frame" (any value)}, at most 4 MiB. Nothing when
// the message has no usable id (it is dropped unanswered); `refused` when the kind or its member
// is missing or wrong (it is answered with kBridgeMessageInvalid).
inline constexpr std::size_t kBridgeMessageLimit = 4u << 20;
inline constexpr std::size_t kAnswerTagLimit = 64;
struct BridgeMessage {
  std::int64_t id = 0;
  std::string kind;
  std::string command;              // invoke
  Json args = Json::object();       // invoke
  std::optional<std::string> same;  // invoke: the tag of the answer the page holds, "" for none
  std::string event;                // listen, unlisten
  Json frame;                       // painted
  bool refused = false;
};
std::optional<BridgeMessage> read_bridge_message(std::string_view text);

// The reply to a call: "+" and the JSON text of a resolution, "-" and that of a rejection. A
// call that says which answer it holds (`same`: the tag of that answer, "" for none) is
// resolved with "=" when its answer is that one, else with "*", the answer's tag, ":" and its
// JSON text. A tag names the JSON text (the first 32 hexadecimal digits of its SHA-256).
std::string bridge_reply(bool ok, std::string_view json_text, const std::optional<std::string>& same);

// The script given to every page that has a bridge, at document start.
std::string_view bridge_script();

// The application URL of an asset page ("index.html?overlay=guide"), or the page unchanged
// when it is already an absolute URL.
std::string page_url(std::string_view page);
// Whether the address is one of the application's pages.
bool is_app_uri(std::string_view uri);
// Whether the page is given as an absolute URL (of the web or of the application) rather than as
// an asset path.
bool is_absolute_url(std::string_view page);

}  // namespace kadrel::platform::linux_desktop
