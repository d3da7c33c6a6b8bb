// The release channel's transport on WinHTTP (Windows), through base's one exchange.
#include "updates/transport.hpp"

#include <algorithm>

#include "base/winhttp.hpp"

namespace kadrel::updates {
namespace {

ResponseHead head_of(const winhttp::Head& head) { return {head.status, head.content_length}; }

// The short cause the updater reports: a time limit, or any other failure of the transfer.
std::string cause_of(winhttp::Fault fault) {
  return fault == winhttp::Fault::TimedOut ? "timed out" : "transfer failed";
}

class WinHttpTransport final : public ChannelTransport {
 public:
  explicit WinHttpTransport(build_info::BackendConfig backend) : backend_(std::move(backend)) {}

  Result<FetchOutcome> get(const std::string& url, std::chrono::milliseconds timeout, const ChunkSink& sink) override {
    winhttp::Exchange exchange;
    exchange.url = url;
    exchange.ca_file = backend_.caFile;
    exchange.connect = std::chrono::seconds(std::max(1U, backend_.connectSeconds));
    exchange.stall = std::chrono::seconds(std::max(1U, backend_.stallSeconds));
    exchange.deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(1));
    bool stopped = false;
    bool sink_failed = false;
    const auto pass_on = [&](const winhttp::Head& head, std::span<const std::uint8_t> piece) {
      try {
        if (sink(head_of(head), piece)) return true;
        stopped = true;
      } catch (...) {
        // The sink could not take the piece: the transfer failed, it was not stopped.
        sink_failed = true;
      }
      return false;
    };
    const winhttp::Outcome outcome = winhttp::exchange(exchange, pass_on);
    if (outcome.failure) return fail(cause_of(outcome.fault));
    if (sink_failed) return fail(cause_of(winhttp::Fault::Other));
    if (stopped) return FetchOutcome{head_of(outcome.head), true};
    if (outcome.cut) return fail(cause_of(outcome.fault));
    return FetchOutcome{head_of(outcome.head), false};
  }

 private:
  build_info::BackendConfig backend_;
};

}  // namespace

std::shared_ptr<ChannelTransport> make_https_transport(const build_info::BackendConfig& backend) {
  return std::make_shared<WinHttpTransport>(backend);
}

}  // namespace kadrel::updates
