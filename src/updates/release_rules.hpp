#pragma once
// The program's own rules for a release the channel offers: the installer lies under the
// channel's path on the channel's origin, and the manifest names this build's environment and
// identifier.
#include <string_view>

#include "base/json.hpp"

namespace kadrel::updates {

enum class ReleaseRule {
  None = 0,         // every rule holds
  HttpsScheme,      // 1
  SameOrigin,       // 2
  NoCredentialsQueryFragment,  // 3
  UnderChannelPath, // 4
  NoPercent,        // 5
  NoDotDot,         // 6
  ExeSuffix,        // 7
  Environment,      // 8
  Identifier,       // 9
};

// The first broken rule, in order, or None.
ReleaseRule first_broken_release_rule(std::string_view channel_address, std::string_view installer_url,
                                      const Json& manifest, std::string_view environment,
                                      std::string_view identifier);

}  // namespace kadrel::updates
