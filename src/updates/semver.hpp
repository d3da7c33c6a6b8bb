#pragma once
// Semantic versions (2.0.0) as the release channel orders them: precedence first, then build
// metadata, a version without build metadata ordering first.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kadrel::updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // "1.2.3-rc.1+build.5"
  std::string text() const;
};

// Parses a version; leading "v" characters are ignored. Nothing when the text is not a
// semantic version (leading zeros, empty identifiers, numbers past 64 bits, stray characters).
std::optional<SemVer> parse_semver(std::string_view text);

// The channel's total order: Semantic Versioning precedence, then build metadata.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace kadrel::updates
