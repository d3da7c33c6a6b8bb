// The HTTPS client on libcurl (Linux); what both systems share is in http.cpp.
#include "base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <mutex>

#include "base/curl_trust.hpp"
#include "base/http_parts.hpp"

namespace kadrel::http {

void trust_only(CURL* curl, const std::optional<std::string>& ca_file, const std::optional<std::string>& roots) {
  // libcurl's own defaults, the bundle and the folder it was built with, are the system's store.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  if (ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
    return;
  }
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  const std::string_view pem = roots ? std::string_view(*roots) : built_in_roots();
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
}

using detail::iequals;
using detail::wipe_text;

namespace {

bool global_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// One transfer's collected response.
struct Sink {
  std::size_t limit = kDefaultBodyLimit;
  long status = 0;
  bool head_done = false;
  bool too_large = false;
  std::string head;  // the final response's head, its lines as libcurl hands them over
  Bytes body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx one, or a proxy's answer to CONNECT, may come first).
    sink->head.clear();
    sink->head_done = false;
    const auto space = line.find(' ');
    sink->status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (sink->head_done) {
    return length;  // the trailers of a chunked body, which are ignored
  }
  sink->head.append(line);
  if (line == "\r\n" || line == "\n") {
    if (sink->status >= 200) sink->head_done = true;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  // The cap is tested before the append, so the buffer never grows past it.
  if (sink->body.size() + length > sink->limit) {
    sink->too_large = true;
    return 0;  // stops the transfer at once
  }
  sink->body.insert(sink->body.end(), reinterpret_cast<std::uint8_t*>(data),
                    reinterpret_cast<std::uint8_t*>(data) + length);
  return length;
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};


// What run_transfer answers for a cancelled transfer; libcurl never reports it for a transfer
// it ran, since no callback of ours aborts one.
constexpr CURLcode kCancelledCode = CURLE_ABORTED_BY_CALLBACK;

// A transfer runs in a multi handle of its own, so that a cancellation from another thread
// wakes its wait at once; taking the easy handle out before it finished closes its connection.
struct Multi {
  CURLM* handle = curl_multi_init();
  CURL* easy = nullptr;
  ~Multi() {
    if (handle == nullptr) return;
    if (easy != nullptr) curl_multi_remove_handle(handle, easy);
    curl_multi_cleanup(handle);
  }
};

}  // namespace

void wake_transfer(void* waiter) { curl_multi_wakeup(static_cast<CURLM*>(waiter)); }

namespace {

CURLcode run_transfer(CURL* curl, Cancellation* cancellation) {
  Multi multi;
  if (multi.handle == nullptr) return CURLE_OUT_OF_MEMORY;
  if (!CancellationAccess::attach(cancellation, multi.handle)) return kCancelledCode;
  struct Detach {
    Cancellation* cancellation;
    CURLM* multi;
    ~Detach() { CancellationAccess::detach(cancellation, multi); }
  } detach{cancellation, multi.handle};
  if (curl_multi_add_handle(multi.handle, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  multi.easy = curl;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.handle, &running) != CURLM_OK) return CURLE_RECV_ERROR;
    if (running == 0) break;
    if (cancellation != nullptr && cancellation->cancelled()) return kCancelledCode;
    // libcurl shortens the wait to its own next timer (the limits above); a cancellation
    // wakes it.
    if (curl_multi_poll(multi.handle, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_RECV_ERROR;
    if (cancellation != nullptr && cancellation->cancelled()) return kCancelledCode;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.handle, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) return message->data.result;
  }
  return CURLE_RECV_ERROR;
}

}  // namespace

namespace detail {

Hop perform(const ClientOptions& options, const Request& request, Deadline deadline) {
  Hop hop;
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) {
    hop.failure = kPastTimeLimit;
    return hop;
  }
  Easy easy;
  if (easy.handle == nullptr) {
    hop.failure = "transport unavailable";
    return hop;
  }
  CURL* curl = easy.handle;
  Sink sink;
  sink.limit = request.body_limit;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  trust_only(curl, options.ca_file, options.roots);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  const long stall = std::max<long>(1, static_cast<long>(options.stall.count()));
  if (options.connect_timeout) {
    const long connect = std::max<long>(1, static_cast<long>(options.connect_timeout->count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect);
  } else {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall);
  }
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);

  bool has_content_type = false;
  for (const auto& header : request.headers) {
    if (iequals(header.name, "content-type")) has_content_type = true;
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
    if (header.sensitive) wipe_text(line);
  }
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  if (!has_content_type) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
  }

  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = run_transfer(curl, request.cancellation.get());
  if (code == kCancelledCode) {
    hop.failure = kCancelled;
    return hop;
  }
  // The whole request's limit, unlike a stall, fails it even after the status line: a body
  // still trickling in when time is up is no reply at all. libcurl reports the connect limit,
  // the stall guard and the total limit alike: past the status line only the last two can
  // trip, and the stall guard not before the transfer has lasted the stall limit. libcurl's
  // own clock may run a little apart from ours, hence the margin.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    const auto ended = std::chrono::steady_clock::now();
    if (ended + std::chrono::milliseconds(200) >= deadline ||
        (sink.status >= 200 && ended - started < options.stall)) {
      hop.failure = kPastTimeLimit;
      return hop;
    }
  }
  if (sink.status < 200 || (!sink.head_done && code != CURLE_OK)) {
    // libcurl refuses some heads itself: a NUL in a line (a weird reply), or a line its own
    // header store cannot split into a name and a value (a bad argument to that store).
    const bool refused_head = code == CURLE_WEIRD_SERVER_REPLY || (sink.status > 0 && code == CURLE_BAD_FUNCTION_ARGUMENT);
    hop.failure = code == CURLE_OK ? std::string("no response")
                  : refused_head   ? std::string(kInvalidReply)
                                   : std::string(curl_easy_strerror(code));
    return hop;
  }
  Response response;
  response.status = sink.status;
  hop.head = std::move(sink.head);
  response.body = std::move(sink.body);
  response.url = request.url;
  if (sink.too_large) {
    response.body_state = BodyState::TooLarge;
  } else if (code != CURLE_OK) {
    response.body_state = BodyState::Incomplete;
  }
  hop.response = std::move(response);
  return hop;
}

}  // namespace detail

Result<Client> Client::build(Runtime& runtime, ClientOptions options) {
  if (!global_ready()) return fail("transport unavailable");
  return Client(runtime, std::move(options));
}

}  // namespace kadrel::http
