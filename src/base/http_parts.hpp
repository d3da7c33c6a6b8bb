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

using Deadline = std::chrono::steady_clock::time_point;

struct Hop {
  std::optional<Response> response;
  std::optional<std::string> failure;
  std::string redirect;  // absolute Location when the response is a redirect
};

// Sends `request` once, following no redirect, within `deadline`.
Hop perform(const ClientOptions& options, const Request& request, Deadline deadline);

}  // namespace kadrel::http::detail
