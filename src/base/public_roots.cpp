// The built-in set of public root certificates: the ca-certificates package's own certificate
// files, each checked against the package's list of sums, embedded at configure time
// (cmake/PublicRoots.cmake); never the build machine's bundle, which holds its local roots too.
#include "base/http.hpp"

namespace kadrel::http {

std::string_view built_in_roots() {
  static constexpr std::string_view kRoots =
#include "public_roots.inc"
      ;
  return kRoots;
}

}  // namespace kadrel::http
