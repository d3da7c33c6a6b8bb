#pragma once
// One HTTPS exchange: the transfer under both the HTTP client (http.cpp) and the release
// channel's download. The request goes out, the reply's head is checked whole, then each piece
// of its body is handed over as it arrives; redirects are never followed. Each system has its
// own (src/base/CMakeLists.txt picks): libcurl on Linux (http_curl.cpp); on Windows a TLS
// connection of the program's own, on Winsock and the system's TLS (Schannel), through the
// system's proxy settings (http_schannel.cpp).
//
// - Only https is spoken; the URL is read by the program's own parser (base/url.hpp).
// - Trust: the server's chain must end in a root of the exchange's own set (that certificate,
//   byte for byte), verified against that set alone, be within its validity, hold no RSA key
//   under 2048 bits, and name the host (an IP literal by an iPAddress entry), before any byte of
//   the request (its line, headers, body) is sent; otherwise the exchange fails with kUntrusted,
//   kExpired, kWeakKey or kWrongName and the server receives nothing but the TLS handshake. The
//   set is the CA file's certificates (test builds), else those of `roots`, else the built-in
//   set of public roots. The system's own store counts for nothing. Only TLS 1.2 and later are
//   spoken (else kHandshakeFailed); a certificate shown again in a renegotiation is judged again.
// - The reply is read by the same rules on both systems (base/http_reply.hpp): a head that
//   breaks them fails the exchange with kInvalidReply before any of its body is read; a head
//   cut before its empty line is cut (`head_cut`), never a reply with an empty body; interim
//   replies are skipped.
// - The connection (name lookup, TCP and the TLS handshake) is made within `connect`; once it
//   is made, a transfer that waits longer than `stall` for its next byte either way is
//   abandoned; past `deadline` the exchange fails whatever it reached, bytes still coming or
//   not. A cancellation ends the wait at once and closes the connection. A lookup given up on
//   is left to end by itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/http_reply.hpp"

namespace kadrel::http {

inline constexpr const char* kUntrusted = "certificate not issued by a trusted authority";
// The other refusals of the server's certificate, the same on both systems.
inline constexpr const char* kWrongName = "certificate not issued for this host";
inline constexpr const char* kExpired = "certificate outside its validity period";
inline constexpr const char* kWeakKey = "certificate key too weak";
// No TLS 1.2 or later with the server, or a handshake that broke off.
inline constexpr const char* kHandshakeFailed = "TLS handshake failed";
// A server's TLS 1.2 renegotiation the system's TLS cannot answer (Wine's): the reply ends there.
inline constexpr const char* kRenegotiationRefused = "TLS renegotiation refused";
// The connection ended before a byte of a reply came.
inline constexpr const char* kNoResponse = "no response";

struct Exchange {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // checked: no line break in a name or value
  std::optional<std::string> body;
  std::optional<std::string> ca_file;  // PEM file of the only CA trusted (test builds)
  std::optional<std::string> roots;    // PEM text of the only roots trusted; none: the built-in set
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{120'000};
  std::chrono::steady_clock::time_point deadline;
  Cancellation* cancellation = nullptr;
};

using detail::ReplyHead;

// Receives each piece of the body; false stops the transfer.
using BodySink = std::function<bool(const ReplyHead& head, std::span<const std::uint8_t> piece)>;

// What ended an exchange that failed or whose reply was cut: a time limit (the connect limit,
// the stall guard or the deadline), the cancellation, a reply that breaks the rules, or
// anything else.
enum class Fault { None, TimedOut, Cancelled, Invalid, Other };

struct Outcome {
  // No reply: before a head arrived, a head that breaks the rules (kInvalidReply), past the
  // deadline (kPastTimeLimit) or cancelled (kCancelled).
  std::optional<std::string> failure;
  ReplyHead head;                  // the final reply's head, once it arrived
  bool head_cut = false;           // only its status line arrived: `head` has the status alone
  bool stopped = false;            // the sink stopped the transfer
  std::optional<std::string> cut;  // the reply ended early (its head or body), and why
  Fault fault = Fault::None;       // of the failure or the cut

  // Marks the exchange failed, keeping what arrived before; returns the outcome as it stands.
  Outcome& fail(std::string cause, Fault why = Fault::Other) {
    failure = std::move(cause);
    fault = why;
    return *this;
  }
};

Outcome exchange(const Exchange& request, const BodySink& sink);

// Whether the system's transport can be used at all.
bool transport_ready();

}  // namespace kadrel::http
