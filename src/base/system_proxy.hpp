#pragma once
// The current Windows user's proxy settings (system_proxy_windows.cpp, on WinHTTP's proxy
// functions): the settings page's values, a configuration script's or the automatic
// detection's answer, and from them the proxy an https address goes through.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/proxy_list.hpp"

namespace kadrel::http::system_proxy {

// The current user's proxy settings, as the system's settings page keeps them.
struct UserSettings {
  bool auto_detect = false;
  std::optional<std::wstring> config_url;  // the configuration script's address
  std::optional<std::wstring> proxy;       // "host:port", or per scheme ("https=host:port;...")
  std::optional<std::wstring> bypass;      // the addresses reached directly

  bool operator==(const UserSettings&) const = default;
};
// Those of the current user; nothing when the system cannot read them (a direct connection).
std::optional<UserSettings> current_user_settings();

// The proxy texts the settings give for an address.
struct Choice {
  std::optional<std::wstring> proxy;
  std::optional<std::wstring> bypass;
};
// Why no choice was made: the wait reached its limit, or was cancelled.
enum class Unanswered { TimedOut, Cancelled };

// The proxy texts the settings give for the https address `url`: the detection's or the
// script's answer when they are on, else the named proxy with its bypass list, else none. The
// script (or the detection) is asked about the address's origin alone, its path and query left
// out, and its answer is kept for that origin until the settings or the machine's addresses
// change. It is fetched on a thread of its own, one fetch at a time for an origin, bounded by
// the time left to the call that started it; the call waits for it until `until`, or until the
// event `wake` (a Windows event handle; none: no cancellation) is set. A fetch past its bound
// or that failed counts as no answer (the named proxy); one that failed is tried again a minute
// later, behind the call that finds it due, which takes the named proxy without waiting.
std::expected<Choice, Unanswered> user_proxy(const UserSettings& settings, std::string_view url,
                                             std::chrono::steady_clock::time_point until, void* wake = nullptr);

// The proxy the https address `url`, whose host is `host`, goes through under `choice`; none
// for a direct connection.
std::optional<proxy::Endpoint> endpoint_for(const Choice& choice, std::string_view host);

}  // namespace kadrel::http::system_proxy
