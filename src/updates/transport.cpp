// The release channel's transport, through base's HTTPS exchange.
#include "updates/transport.hpp"

#include <algorithm>

#include "base/http_exchange.hpp"

namespace kadrel::updates {
namespace {

ResponseHead head_of(const http::ReplyHead& head) { return {head.status, head.content_length}; }

// The short cause the updater reports: a time limit, or any other failure of the transfer.
std::string cause_of(http::Fault fault) { return fault == http::Fault::TimedOut ? "timed out" : "transfer failed"; }

class HttpsTransport final : public ChannelTransport {
 public:
  explicit HttpsTransport(build_info::BackendConfig backend) : backend_(std::move(backend)) {}

  Result<FetchOutcome> get(const std::string& url, std::chrono::milliseconds timeout, const ChunkSink& sink) override {
    http::Exchange exchange;
    exchange.url = url;
    exchange.ca_file = backend_.caFile;
    exchange.connect = std::chrono::seconds(std::max(1U, backend_.connectSeconds));
    exchange.stall = std::chrono::seconds(std::max(1U, backend_.stallSeconds));
    exchange.deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(1));
    bool stopped = false;
    bool sink_failed = false;
    const auto pass_on = [&](const http::ReplyHead& head, std::span<const std::uint8_t> piece) {
      try {
        if (sink(head_of(head), piece)) return true;
        stopped = true;
      } catch (...) {
        // The sink could not take the piece: the transfer failed, it was not stopped.
        sink_failed = true;
      }
      return false;
    };
    const http::Outcome outcome = http::exchange(exchange, pass_on);
    if (outcome.failure) return fail(cause_of(outcome.fault));
    if (sink_failed) return fail(cause_of(http::Fault::Other));
    if (stopped) return FetchOutcome{head_of(outcome.head), true};
    // A head or a body cut before its end is a failed transfer, never a short success.
    if (outcome.cut) return fail(cause_of(outcome.fault));
    return FetchOutcome{head_of(outcome.head), false};
  }

 private:
  build_info::BackendConfig backend_;
};

}  // namespace

std::shared_ptr<ChannelTransport> make_https_transport(const build_info::BackendConfig& backend) {
  return std::make_shared<HttpsTransport>(backend);
}

}  // namespace kadrel::updates
