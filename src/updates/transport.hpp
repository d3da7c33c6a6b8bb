#pragma once
// The release channel's transfers: one GET that follows no redirect, bounded as a whole by a
// time-out, whose body is handed over piece by piece with the reply's status and announced
// length, so the caller can stop it at the first piece past its limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "build_info/build_info.hpp"

namespace kadrel::updates {

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as announced, when it was
};

// Receives each piece of the body; false stops the transfer.
using ChunkSink = std::function<bool(const ResponseHead& head, std::span<const std::uint8_t> chunk)>;

struct FetchOutcome {
  ResponseHead head;
  bool stopped = false;  // the sink stopped the transfer
};

class ChannelTransport {
 public:
  virtual ~ChannelTransport() = default;
  // Blocking. The reply's head once the whole exchange ended, or a short English cause (no
  // connection, time-out, an interrupted body). A redirect is a reply like any other.
  virtual Result<FetchOutcome> get(const std::string& url, std::chrono::milliseconds timeout,
                                   const ChunkSink& sink) = 0;
};

// HTTPS through base's exchange (base/http_exchange.hpp), with the back end's trust: certificate
// and host checks on, only the built-in set of public roots or only the test CA of the
// configuration, never the system's store, nothing sent before the server is known to be one of
// theirs; https only, redirects never followed; the reply's head checked whole by the shared
// rules. A head or body cut before its end (its announced length, or the last chunk of a chunked
// one) is a failed transfer. Within the time-out of each transfer, the back end's connect limit
// and stall guard apply.
std::shared_ptr<ChannelTransport> make_https_transport(const build_info::BackendConfig& backend);

}  // namespace kadrel::updates
