// The HTTP client of a build that has none yet (Windows, until its WinHTTP client takes this
// file's place): nothing is ever sent, and every request fails before a status line, as when no
// server can be reached.
#include "base/http.hpp"

namespace kadrel::http {

namespace {
constexpr const char* kNoTransport = "no HTTP transport in this build";
}  // namespace

// No transfer is ever under way here, so cancelling only marks the requests.
void Cancellation::cancel() {
  std::lock_guard<std::mutex> held(mutex_);
  cancelled_ = true;
}

bool Cancellation::cancelled() const {
  std::lock_guard<std::mutex> held(mutex_);
  return cancelled_;
}

Result<Client> Client::build(Runtime& runtime, ClientOptions options) { return Client(runtime, std::move(options)); }

Client Client::with_connect_timeout(std::chrono::milliseconds limit) const {
  Client copy = *this;
  copy.options_.connect_timeout = limit;
  return copy;
}

Result<Response> Client::send_blocking(Request /*request*/) const { return fail(kNoTransport); }

Task<Result<Response>> Client::send(Request /*request*/) const { co_return fail(kNoTransport); }

}  // namespace kadrel::http
