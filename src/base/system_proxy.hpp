#pragma once
// The current Windows user's proxy settings (system_proxy_windows.cpp, on WinHTTP's proxy
// functions): the settings page's values, a configuration script's or the automatic
// detection's answer, and from them the proxy an https address goes through.
#include <chrono>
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
};
// Those of the current user; nothing when the system cannot read them (a direct connection).
std::optional<UserSettings> current_user_settings();

// The proxy texts the settings give for `url`: the detection's or the script's answer when they
// are on and answer (each step bounded by `limit`), else the named proxy with its bypass list,
// else none.
struct Choice {
  std::optional<std::wstring> proxy;
  std::optional<std::wstring> bypass;
};
Choice user_proxy(const UserSettings& settings, const std::wstring& url, std::chrono::milliseconds limit);

// The proxy the https address `url`, whose host is `host`, goes through under `choice`; none
// for a direct connection.
std::optional<proxy::Endpoint> endpoint_for(const Choice& choice, std::string_view host);

}  // namespace kadrel::http::system_proxy
