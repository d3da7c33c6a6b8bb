// The built-in set of public root certificates: Debian's ca-certificates bundle, embedded at
// build time (cmake/PublicRoots.cmake).
#include "base/http.hpp"

namespace kadrel::http {

std::string_view built_in_roots() {
  static constexpr std::string_view kRoots =
#include "public_roots.inc"
      ;
  return kRoots;
}

}  // namespace kadrel::http
