#pragma once
// What the HTTP client's parts share (http.cpp, http_reply.cpp, proxy_login.cpp and each system's
// exchange): small text helpers, the short causes of failures, and the cancellation's waiters.
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"

namespace kadrel::http::detail {

// ASCII letters compared without their case.
bool iequals(std::string_view a, std::string_view b);
// The text without the spaces, tabs and line ends around it.
std::string_view trim_ows(std::string_view text);
// Overwrites a secret's bytes, then empties it.
void wipe_text(std::string& text);
// A character of a token (a header's name, an authentication scheme), as HTTP defines them.
bool is_token_char(char c);

inline constexpr const char* kPastTimeLimit = "request past its time limit";
inline constexpr const char* kCancelled = "request cancelled";
inline constexpr const char* kHeaderNotUsable = "header not usable";
inline constexpr const char* kInvalidReply = "invalid reply";
inline constexpr const char* kInvalidBody = "invalid body";
inline constexpr const char* kConnectTimedOut = "connection timed out";
inline constexpr const char* kStalled = "transfer stalled";
inline constexpr const char* kCutShort = "reply cut short";

// A header that can go out as given: a name, and no line break or NUL in the name or value.
bool header_usable(const Header& header);
// The certificates of a PEM text, each block from its BEGIN line to its END line.
std::vector<std::string_view> pem_certificates(std::string_view pem);
// The absolute address a redirect reply names (its Location, as received, read against the
// request's address by the program's own parser), or empty when the reply is no redirect or
// names none that parses.
std::string redirect_target(const Response& response, std::string_view request_url);

}  // namespace kadrel::http::detail

namespace kadrel::http {

// The transfers a cancellation wakes (kept in http.cpp); each system's exchange wakes one of its
// own with `wake_transfer` (http_curl.cpp, http_schannel.cpp).
struct CancellationAccess {
  // False when already cancelled: the transfer must not start.
  static bool attach(Cancellation* cancellation, void* waiter);
  static void detach(Cancellation* cancellation, void* waiter);
};

// Wakes the transfer waiting on `waiter`; called under the cancellation's lock, so the waiter is
// not released while it is woken.
void wake_transfer(void* waiter);

}  // namespace kadrel::http
