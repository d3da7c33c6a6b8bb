#pragma once
// The build's fixed identity towards the back end, and the back-end configuration a component
// is built with (the built-in origin, or a test back end with its own CA).
#include <optional>
#include <string>
#include <string_view>

namespace kadrel::build_info {

inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr std::string_view kEnvironment = "recette";
inline constexpr std::string_view kLabel = "Version de test / Recette";
inline constexpr unsigned kApiVersion = 1;
inline constexpr unsigned kHealthProtocol = 1;
inline constexpr bool kSimulatorAvailable = true;

// The back end this build talks to, and the PEM file of its only trusted CA in test builds (none
// means the built-in set of public roots, http::built_in_roots()). Defined apart so that the settings of a test build change
// one object file, not every file that includes this header.
std::string built_in_origin();
std::optional<std::string> built_in_ca_file();

struct BackendConfig {
  std::string origin = built_in_origin();  // passed through validate_origin
  std::optional<std::string> caFile = built_in_ca_file();
  // A transfer that moves no byte for this long is abandoned.
  unsigned stallSeconds = 120;
  // Every request ends within this long, redirects and body included; past it, it fails like
  // a lost connection, so a back end that trickles its reply never holds a task for ever.
  unsigned totalSeconds = 120;
  // A connection (TCP and TLS handshake) not made within this long fails, so an unreachable
  // back end never holds a background task for the whole stall limit.
  unsigned connectSeconds = 15;
};

}  // namespace kadrel::build_info
