// The current Windows user's proxy settings, through WinHTTP's proxy functions
// (base/system_proxy.hpp).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>

#include "base/system_proxy.hpp"
#include "base/win32.hpp"

namespace kadrel::http::system_proxy {

std::optional<UserSettings> current_user_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  const auto take = [](LPWSTR text) -> std::optional<std::wstring> {
    if (text == nullptr) return std::nullopt;
    std::wstring value(text);
    ::GlobalFree(text);
    if (value.empty()) return std::nullopt;
    return value;
  };
  UserSettings settings;
  settings.auto_detect = config.fAutoDetect != FALSE;
  settings.config_url = take(config.lpszAutoConfigUrl);
  settings.proxy = take(config.lpszProxy);
  settings.bypass = take(config.lpszProxyBypass);
  return settings;
}

Choice user_proxy(const UserSettings& settings, const std::wstring& url, std::chrono::milliseconds limit) {
  Choice choice;
  if (settings.auto_detect || settings.config_url) {
    // A session of its own, synchronous as WinHttpGetProxyForUrl wants, bounded like a connection.
    HINTERNET resolver =
        ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (resolver != nullptr) {
      const int bound = static_cast<int>(std::clamp<long long>(limit.count(), 1, 0x7fffffff));
      ::WinHttpSetTimeouts(resolver, bound, bound, bound, bound);
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (settings.auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      if (settings.config_url) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = settings.config_url->c_str();
      }
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      const BOOL resolved = ::WinHttpGetProxyForUrl(resolver, url.c_str(), &options, &info);
      ::WinHttpCloseHandle(resolver);
      if (resolved) {
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr && *info.lpszProxy) {
          choice.proxy = info.lpszProxy;
          if (info.lpszProxyBypass != nullptr && *info.lpszProxyBypass) choice.bypass = info.lpszProxyBypass;
        }
        if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
        return choice;  // the script's or the detection's answer, a direct connection included
      }
    }
  }
  // Neither on, or neither answered: the named proxy, as the system's own clients do.
  choice.proxy = settings.proxy;
  if (choice.proxy) choice.bypass = settings.bypass;
  return choice;
}

std::optional<proxy::Endpoint> endpoint_for(const Choice& choice, std::string_view host) {
  if (!choice.proxy) return std::nullopt;
  if (proxy::bypassed(host, choice.bypass ? win32::narrow(*choice.bypass) : std::string())) return std::nullopt;
  return proxy::https_proxy(win32::narrow(*choice.proxy));
}

}  // namespace kadrel::http::system_proxy
