// The current Windows user's proxy settings, through WinHTTP's proxy functions
// (base/system_proxy.hpp).
//
// WinHttpGetProxyForUrl fetches the script (or runs the detection) and waits for it, bounded by
// nothing a caller can hold it to: a script server that never answers, or trickles, keeps it
// for minutes. So it runs on a thread of its own, which a caller waits for within its own
// limits and leaves running when they pass; its answer, once there, serves every later call
// for the same origin until the settings or the machine's addresses change.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/system_proxy.hpp"
#include "base/url.hpp"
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

namespace {

using Clock = std::chrono::steady_clock;

// A failed fetch is tried again after this long.
constexpr auto kRetryAfter = std::chrono::minutes(1);

// The named proxy, as the system's own clients use it when neither the script nor the detection
// answers.
Choice named(const UserSettings& settings) {
  Choice choice;
  choice.proxy = settings.proxy;
  if (choice.proxy) choice.bypass = settings.bypass;
  return choice;
}

// The script's or the detection's answer for `url`, asked synchronously as WinHttpGetProxyForUrl
// wants, in a session of its own given `bound` for each of its steps (which the system may not
// keep to); nothing when neither answered.
std::optional<Choice> ask_system(const UserSettings& settings, const std::wstring& url, std::chrono::milliseconds bound) {
  HINTERNET session =
      ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  const int each = static_cast<int>(std::clamp<long long>(bound.count(), 1, 0x7fffffff));
  ::WinHttpSetTimeouts(session, each, each, each, each);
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
  const BOOL resolved = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
  ::WinHttpCloseHandle(session);
  if (!resolved) return std::nullopt;
  // The answer, a direct connection included.
  Choice choice;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr && *info.lpszProxy) {
    choice.proxy = info.lpszProxy;
    if (info.lpszProxyBypass != nullptr && *info.lpszProxyBypass) choice.bypass = info.lpszProxyBypass;
  }
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  return choice;
}

std::atomic<unsigned> address_changes{0};

void WINAPI on_address_change(void*, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE type) {
  if (type != MibInitialNotification) address_changes.fetch_add(1);
}

// How many times the machine's addresses changed since the first call (a new network, a new
// lease), as the system tells it on a thread of its own; where it cannot, it stays 0.
unsigned network_changes() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE notification = nullptr;
    ::NotifyUnicastIpAddressChange(AF_UNSPEC, &on_address_change, nullptr, FALSE, &notification);
  });
  return address_changes.load();
}

// One fetch of the answer for an origin. Its fields past `done` are the cache's, under its lock.
struct Fetch {
  win32::OwnedHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set when it ended
  Clock::time_point give_up_at;  // past it the fetch counts as unanswered, though it may still end
  bool ended = false;
  Clock::time_point ended_at;
  std::optional<Choice> answer;
};

// The answers of the current settings and network, by origin. Never destroyed: a fetch may end
// while the program's static objects are being destroyed at its exit.
struct Answers {
  std::mutex mutex;
  std::optional<UserSettings> settings;
  unsigned network = 0;
  std::map<std::wstring, std::shared_ptr<Fetch>> by_origin;
};
Answers& answers() {
  static auto& kept = *new Answers;
  return kept;
}

// Starts a fetch on a thread of its own; one that cannot start has ended unanswered.
std::shared_ptr<Fetch> start_fetch(const UserSettings& settings, const std::wstring& url, Clock::time_point now,
                                   Clock::time_point until) {
  auto fetch = std::make_shared<Fetch>();
  const auto bound = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(until - now));
  fetch->give_up_at = now + bound;
  const auto finish = [fetch](std::optional<Choice> answer) {
    {
      std::lock_guard<std::mutex> held(answers().mutex);
      fetch->ended = true;
      fetch->ended_at = Clock::now();
      fetch->answer = std::move(answer);
    }
    ::SetEvent(fetch->done.get());
  };
  if (!fetch->done) {
    fetch->ended = true;
    fetch->ended_at = now;
    return fetch;
  }
  try {
    std::thread([settings, url, bound, finish] { finish(ask_system(settings, url, bound)); }).detach();
  } catch (const std::system_error&) {
    fetch->ended = true;
    fetch->ended_at = now;
  }
  return fetch;
}

// The address the script is asked about: the origin of `url`, with no path or query.
std::wstring origin_address(std::string_view url) {
  const auto parsed = url::parse(url);
  if (!parsed) return win32::widen(url);
  const url::Origin origin = url::origin(*parsed);
  return win32::widen(origin.opaque ? std::string(url) : origin.serialize() + "/");
}

}  // namespace

std::expected<Choice, Unanswered> user_proxy(const UserSettings& settings, std::string_view url,
                                             Clock::time_point until, void* wake) {
  if (!settings.auto_detect && !settings.config_url) return named(settings);
  const std::wstring address = origin_address(url);
  const unsigned network = network_changes();
  std::shared_ptr<Fetch> fetch;
  {
    Answers& kept = answers();
    std::lock_guard<std::mutex> held(kept.mutex);
    if (kept.settings != settings || kept.network != network) {
      // Fetches still under way end into their own records, which nothing reads any more.
      kept.by_origin.clear();
      kept.settings = settings;
      kept.network = network;
    }
    const auto now = Clock::now();
    auto& slot = kept.by_origin[address];
    if (!slot) {
      slot = start_fetch(settings, address, now, until);
    } else if (slot->ended && !slot->answer && now - slot->ended_at >= kRetryAfter) {
      // Tried again behind this request, which goes on as the requests since the failure did.
      slot = start_fetch(settings, address, now, until);
      return named(settings);
    }
    fetch = slot;
    if (fetch->answer) return *fetch->answer;
    if (fetch->ended || now >= fetch->give_up_at) return named(settings);
  }
  const HANDLE events[] = {fetch->done.get(), static_cast<HANDLE>(wake)};
  const DWORD count = wake != nullptr ? 2 : 1;
  for (;;) {
    const auto limit = std::min(until, fetch->give_up_at);
    // Rounded up, so that a wait never ends before its limit is reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) {
      if (Clock::now() < until) return named(settings);  // the fetch's own bound passed first
      return std::unexpected(Unanswered::TimedOut);
    }
    const DWORD woken =
        ::WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(std::min<long long>(left, 60'000)));
    if (woken == WAIT_OBJECT_0 + 1) return std::unexpected(Unanswered::Cancelled);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) break;
  }
  std::lock_guard<std::mutex> held(answers().mutex);
  return fetch->answer ? *fetch->answer : named(settings);
}

std::optional<proxy::Endpoint> endpoint_for(const Choice& choice, std::string_view host) {
  if (!choice.proxy) return std::nullopt;
  if (proxy::bypassed(host, choice.bypass ? win32::narrow(*choice.bypass) : std::string())) return std::nullopt;
  return proxy::https_proxy(win32::narrow(*choice.proxy));
}

}  // namespace kadrel::http::system_proxy
