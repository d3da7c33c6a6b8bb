#pragma once
// What the HTTP client of each system shares with http.cpp: small text helpers (there), and one
// hop of a request (in http_curl.cpp or http_winhttp.cpp), which http.cpp repeats for each
// redirect.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// A header that can go out as given: a name, and no line break or NUL in the name or value.
bool header_usable(const Header& header);
// The absolute address a redirect reply names (its Location, as received, read against the
// request's address by the program's own parser), or empty when the reply is no redirect or
// names none that parses.
std::string redirect_target(const Response& response, std::string_view request_url);

using Deadline = std::chrono::steady_clock::time_point;

struct Hop {
  std::optional<Response> response;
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
