#include "updates/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/curl_trust.hpp"

namespace kadrel::updates {
namespace {

struct TransferState {
  CURL* curl = nullptr;
  const ChunkSink* sink = nullptr;
  ResponseHead head;
  bool stopped = false;
  bool sink_failed = false;  // the sink threw: a failure, not a stop
};

void read_head(TransferState& state) {
  long status = 0;
  curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
  state.head.status = status;
  curl_off_t length = -1;
  if (curl_easy_getinfo(state.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    state.head.content_length = static_cast<std::uint64_t>(length);
  } else {
    state.head.content_length.reset();
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  read_head(state);
  try {
    if (!(*state.sink)(state.head, {reinterpret_cast<const std::uint8_t*>(data), length})) {
      state.stopped = true;
      return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
    }
  } catch (...) {
    state.sink_failed = true;
    return 0;
  }
  return length;
}

class CurlTransport final : public ChannelTransport {
 public:
  explicit CurlTransport(build_info::BackendConfig backend) : backend_(std::move(backend)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<FetchOutcome> get(const std::string& url, std::chrono::milliseconds timeout, const ChunkSink& sink) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return fail("transport unavailable");
    TransferState state;
    state.curl = curl;
    state.sink = &sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    http::trust_only(curl, backend_.caFile, std::nullopt);
    // Never without a limit: a time-out of zero would mean none to libcurl.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout.count())));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::max<long>(1, static_cast<long>(backend_.connectSeconds)));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(backend_.stallSeconds)));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    const CURLcode code = curl_easy_perform(curl);
    read_head(state);
    curl_easy_cleanup(curl);
    if (state.sink_failed) return fail("transfer failed");
    if (state.stopped) return FetchOutcome{state.head, true};
    if (code != CURLE_OK) {
      return fail(code == CURLE_OPERATION_TIMEDOUT ? "timed out" : "transfer failed");
    }
    return FetchOutcome{state.head, false};
  }

 private:
  build_info::BackendConfig backend_;
};

}  // namespace

std::shared_ptr<ChannelTransport> make_https_transport(const build_info::BackendConfig& backend) {
  return std::make_shared<CurlTransport>(backend);
}

}  // namespace kadrel::updates
