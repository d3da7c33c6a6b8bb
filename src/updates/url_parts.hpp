#pragma once
// The parts of an absolute URL that the release rules look at, from the program's URL parser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kadrel::updates {

struct UrlParts {
  std::string href;       // the serialised URL
  std::string scheme;     // without ":"
  std::string username;
  std::string password;
  std::string host;       // serialised: a domain, an IPv4 address or a bracketed IPv6 address
  std::uint16_t port = 0; // the written port, else the scheme's default (0 when it has none)
  std::string path;       // serialised path
  std::optional<std::string> query;     // present even when empty
  std::optional<std::string> fragment;  // present even when empty
};

// Parses an absolute URL of the release channel or its manifest; nothing when it does not parse
// or is longer than url::kMaxOutsideInputBytes.
std::optional<UrlParts> parse_url_parts(std::string_view text);

}  // namespace kadrel::updates
