#pragma once
// Whether the back end can serve this build: GET /api/desktop/v1/compatibility, read under a
// 4,096-byte cap, and the three small rules behind it.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace kadrel::build_info {

inline constexpr std::size_t kCompatibilityLimit = 4'096;

// True unless the value is the string "recette" exactly; nullptr stands for a missing member.
bool is_foreign_environment(const Json* value);
// Three dot-separated unsigned 32-bit decimals (an optional leading "+", leading zeros allowed).
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text);
// True when this build's version is lower than `minimum`, or either does not parse.
bool is_build_older_than(std::string_view minimum);

// The checks of a compatibility reply's body (already read); nothing when compatible.
Status check_compatibility_body(std::string_view body);
// Sends the request (no header of the program) and checks the reply. The body is read only
// up to the cap: a larger one is refused as soon as it passes it.
Task<Status> check_compatibility(const http::Client& client, std::string_view origin);

}  // namespace kadrel::build_info
