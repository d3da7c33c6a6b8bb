#pragma once
// The release manifest "latest.json" as the channel serves it, and the record of the release it
// offers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "updates/download_limit.hpp"
#include "updates/semver.hpp"

namespace kadrel::updates {

// What a check returns when a release is offered: its version, the installer's address and
// signature, the whole manifest, and the time the download may take.
struct UpdateRecord {
  SemVer version;
  std::string version_text;  // without a leading "v"
  std::string url;
  std::string signature;  // standard base64 of the minisign signature file
  Json manifest;
  std::chrono::milliseconds download_timeout = download_time_limit(kInstallerSizeLimit);
};

// True for an RFC 3339 date and time ("2026-01-31T12:00:00Z", "…T12:00:00.5+01:00").
bool is_rfc3339_date_time(std::string_view text);

// Reads the manifest and picks this build's platform entry ("windows-x86_64-nsis", then
// "windows-x86_64", or the top-level url and signature when there are no platforms). A release
// is offered only when its version orders after `running`; nothing when it does not. A failure
// carries a short English cause.
Result<std::optional<UpdateRecord>> read_manifest(std::string_view body, const SemVer& running);

}  // namespace kadrel::updates
