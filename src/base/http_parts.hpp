#pragma once
// What the HTTP client of each system shares with http.cpp: small text helpers (there), and one
// hop of a request (in http_curl.cpp or http_winhttp.cpp), which http.cpp repeats for each
// redirect.
#include <chrono>
#include <optional>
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

inline constexpr const char* kPastTimeLimit = "request past its time limit";
inline constexpr const char* kCancelled = "request cancelled";
inline constexpr const char* kHeaderNotUsable = "header not usable";
inline constexpr const char* kInvalidReply = "invalid reply";

// A header that can go out as given: a name, and no line break or NUL in the name or value.
bool header_usable(const Header& header);
// The header lines of a reply's head as received (the status line first, then one line a
// header, each ended by CRLF, the empty line last where the system keeps it), in order, their
// names and values without the blanks around them; nothing when a line is not ended by CRLF,
// holds a CR, LF or NUL of its own, or, past the status line, is not "name: value" with a name.
std::optional<std::vector<Header>> read_reply_head(std::string_view head);
// Whether a reply's body comes in chunks (its Transfer-Encoding ends with "chunked").
bool is_chunked(const std::vector<Header>& headers);
// The certificates of a PEM text, each block from its BEGIN line to its END line.
std::vector<std::string_view> pem_certificates(std::string_view pem);
// The absolute address a redirect reply names (its Location, as received, read against the
// request's address by the program's own parser), or empty when the reply is no redirect or
// names none that parses.
std::string redirect_target(const Response& response, std::string_view request_url);

using Deadline = std::chrono::steady_clock::time_point;

struct Hop {
  // Its headers are read from `head` by the shared part, unless the system read their bytes
  // better (WinHTTP's wire form: `exact_headers`), which the shared part checks then.
  std::optional<Response> response;
  std::string head;  // the reply's head as received (see read_reply_head)
  std::optional<std::vector<Header>> exact_headers;
  std::optional<std::string> failure;
};

// Sends `request` once, following no redirect, within `deadline`.
Hop perform(const ClientOptions& options, const Request& request, Deadline deadline);

}  // namespace kadrel::http::detail

namespace kadrel::http {

// The transfers a cancellation wakes (kept in http.cpp); each system's client wakes one of its
// own with `wake_transfer` (http_curl.cpp, http_winhttp.cpp).
struct CancellationAccess {
  // False when already cancelled: the transfer must not start.
  static bool attach(Cancellation* cancellation, void* waiter);
  static void detach(Cancellation* cancellation, void* waiter);
};

// Wakes the transfer waiting on `waiter`; called under the cancellation's lock, so the waiter is
// not released while it is woken.
void wake_transfer(void* waiter);

}  // namespace kadrel::http
