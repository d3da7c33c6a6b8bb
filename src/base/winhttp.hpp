#pragma once
// One HTTPS exchange on WinHTTP (Windows), the transfers under both the HTTP client
// (http_winhttp.cpp) and the release channel's download: the request goes out, the reply's head
// and then each piece of its body are handed over as they arrive, redirects are never followed.
//
// - Only https is spoken; the URL is read by the program's own parser (base/url.hpp).
// - Trust: WinHTTP checks the server's certificate and name as the system does, and the chain
//   WinHTTP received must then end in a root of the exchange's own set, verified against that
//   set alone (a chain engine whose only roots are the set; where the system refuses one, as
//   Wine does, the system's engine given the set, whose chain must end in a certificate of the
//   set), or the exchange fails with "certificate not issued by a trusted authority". The set
//   is the CA file's certificates (test builds), else those of `roots`, else the built-in set
//   of public roots. WinHTTP cannot be stopped between its handshake and its first write
//   (measured under Wine: closing the request there still sent it), so the check runs when the
//   request goes out, and a mismatch ends the exchange before any reply is read.
// - Proxies are the system's: the session resolves them itself (WinHTTP's automatic proxy: the
//   user's settings, a configuration script, automatic detection) where the system offers it
//   (Windows 8.1 on); elsewhere each request is given the proxy the current user's settings
//   name for its address (user_proxy below). A proxy that asks for the user's login (407, on the
//   tunnel's CONNECT) is answered by WinHTTP under the system's automatic logon policy, as the
//   system's own clients are; once the request goes to the server the policy is "never", so a
//   server's 401 (or a 407 of its own) is handed to the caller, never answered.
// - The reply's head is handed over as WinHTTP's text of it (`raw`), for the HTTP client's own
//   check of it; its headers are their bytes as received: read in WinHTTP's wire form where the
//   system has WinHttpQueryHeadersEx, else from that text turned back through the code page it
//   was widened with.
// - A body that ends before its announced length, or a chunked one whose connection ended
//   before its last chunk (WinHTTP reports the connection's end as a read of no byte; Wine reads
//   such a body as whole otherwise), is cut.
// - The connection (TCP and the TLS handshake) is made within `connect`; a transfer that waits
//   longer than `stall` for its next byte either way is abandoned; past `deadline` the exchange
//   fails whatever it reached. A cancellation ends the wait at once; the request's handles are
//   closed, which closes the connection (under Wine, once its read in progress returns, within
//   `stall`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/http.hpp"

namespace kadrel::winhttp {

struct Exchange {
  std::string method = "GET";
  std::string url;
  std::vector<http::Header> headers;  // checked: no line break in a name or value
  std::optional<std::string> body;
  std::optional<std::string> ca_file;  // PEM file of the only CA trusted (test builds)
  std::optional<std::string> roots;    // PEM text of the only roots trusted; none: the built-in set
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{120'000};
  std::chrono::steady_clock::time_point deadline;
  http::Cancellation* cancellation = nullptr;
};

struct Head {
  long status = 0;
  // WinHTTP's text of the head in bytes: the status line and each header line ended by CRLF,
  // then the empty line.
  std::string raw;
  std::vector<http::Header> headers;  // in order; none when `raw` is no sound head
  bool wire = false;                  // `headers` are WinHTTP's wire form
  std::optional<std::uint64_t> content_length;
};

// Receives each piece of the body; false stops the transfer.
using BodySink = std::function<bool(const Head& head, std::span<const std::uint8_t> piece)>;

// What ended an exchange that failed or whose body was cut: a time limit (the connect limit,
// the stall guard or the deadline), the cancellation, or anything else.
enum class Fault { None, TimedOut, Cancelled, Other };

struct Outcome {
  // Before the head arrived, or past the deadline ("request past its time limit"), or
  // cancelled ("request cancelled"): the exchange's failure.
  std::optional<std::string> failure;
  Head head;
  bool stopped = false;            // the sink stopped the transfer
  std::optional<std::string> cut;  // the body ended early, and why
  Fault fault = Fault::None;       // of the failure or the cut
};

Outcome exchange(const Exchange& request, const BodySink& sink);

// The current user's proxy settings, as the system's settings page keeps them.
struct UserProxySettings {
  bool auto_detect = false;
  std::optional<std::wstring> config_url;  // the configuration script's address
  std::optional<std::wstring> proxy;       // "host:port", or per scheme ("https=host:port;...")
  std::optional<std::wstring> bypass;      // the addresses reached directly
};
// Those of the current user; nothing when the system cannot read them (a direct connection).
std::optional<UserProxySettings> current_user_proxy_settings();

// The proxy a request to `url` goes through; none for a direct connection.
struct ProxyChoice {
  std::optional<std::wstring> proxy;
  std::optional<std::wstring> bypass;
};
// The choice `settings` make for `url`: the detection or the script when they are on and
// answer (each step bounded by `limit`), else the named proxy with its bypass list, else none.
ProxyChoice user_proxy(const UserProxySettings& settings, const std::wstring& url, std::chrono::milliseconds limit);

}  // namespace kadrel::winhttp
