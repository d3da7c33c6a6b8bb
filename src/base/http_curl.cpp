// The HTTPS exchange on libcurl (Linux); the client built on it is in http.cpp.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/http.hpp"
#include "base/http_exchange.hpp"
#include "base/http_parts.hpp"
#include "base/http_reply.hpp"

namespace kadrel::http {

namespace {

// Makes `curl` trust only the CA of `ca_file` (test builds), else only the certificates of the PEM
// text `roots`, else only the built-in set of public roots; never libcurl's own defaults (the
// system's bundle and certificate folder). `roots` must outlive the transfer.
void trust_only(CURL* curl, const std::optional<std::string>& ca_file, const std::optional<std::string>& roots) {
  // libcurl's own defaults, the bundle and the folder it was built with, are the system's store.
  // They stay the proxy hop's (CURLOPT_PROXY_CAINFO and CURLOPT_PROXY_CAPATH are not set): an
  // HTTPS proxy is the system's, its certificate checked as the system's other programs check it.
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

// What OpenSSL's verification of a chain found during the transfer's handshakes (a
// renegotiation's included): its first failure.
struct Verification {
  int error = X509_V_OK;
};

int verification_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Keeps OpenSSL's verdict on each certificate as it is, and the first failure's reason.
int on_verify(int ok, X509_STORE_CTX* store) {
  if (ok != 0) return ok;
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verification =
      ssl != nullptr ? static_cast<Verification*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verification_index()))
                     : nullptr;
  if (verification != nullptr && verification->error == X509_V_OK) {
    verification->error = X509_STORE_CTX_get_error(store);
  }
  return ok;
}

// Each TLS context of the transfer (the server's, and an HTTPS proxy's): OpenSSL's security
// level 2 at least (RSA and DH keys of 2048 bits and more, in the chain and the key exchange,
// whatever the machine's OpenSSL configuration says), and the verification's reason kept.
CURLcode on_tls_context(CURL*, void* context, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_security_level(ctx, std::max(2, SSL_CTX_get_security_level(ctx)));
  if (verification_index() < 0 || SSL_CTX_set_ex_data(ctx, verification_index(), user) != 1) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &on_verify);
  return CURLE_OK;
}

// TLS 1.2 or later with the server, under the floor above; false when libcurl cannot be told.
bool set_tls_floor(CURL* curl, Verification& verification) {
  return curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &verification) == CURLE_OK;
}

// Why the server's certificate or the handshake was refused, or nothing when they were not.
// libcurl reports some of OpenSSL's refusals (a signature that does not verify) as a connect
// error, and checks the name itself after OpenSSL's verification passed.
const char* refusal(const Verification& verification, CURLcode code) {
  switch (verification.error) {
    case X509_V_OK:
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return kExpired;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return kWeakKey;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kWrongName;
    default:
      return kUntrusted;
  }
  if (code == CURLE_PEER_FAILED_VERIFICATION) return kWrongName;
  if (code == CURLE_SSL_CONNECT_ERROR) return kHandshakeFailed;
  return nullptr;
}

}  // namespace

bool transport_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

void wake_transfer(void* waiter) { curl_multi_wakeup(static_cast<CURLM*>(waiter)); }

using detail::iequals;
using detail::wipe_text;

namespace {

using Clock = std::chrono::steady_clock;

// One transfer's state, shared with libcurl's callbacks on the same thread.
struct Transfer {
  const BodySink* sink = nullptr;
  std::string pending;   // the head being read, its lines as libcurl hands them over
  long status_so_far = 0;  // the status line of that head
  std::optional<ReplyHead> head;  // the final head, checked
  std::size_t fields = 0;  // bytes of the final head and its trailers so far
  bool invalid = false;  // a head broke the rules
  bool invalid_body = false;  // the trailers went past the head's cap
  bool stopped = false;  // the sink stopped the transfer
  bool connected = false;
  Clock::time_point last_progress = Clock::now();
  curl_off_t sent = 0;
  curl_off_t received = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.last_progress = Clock::now();
  const std::string_view line(data, length);
  if (transfer.head) {
    // The trailers of a chunked body, each line handed over alone: not read, but counted with
    // the head against its cap, as the shared reader counts them.
    transfer.fields += length;
    if (transfer.fields <= detail::kHeadLimit) return length;
    transfer.invalid_body = true;
    return 0;
  }
  if (transfer.pending.empty()) {
    // A head's first line, its status line: at the start, or once an interim head ended. A line
    // that looks like one inside a head is a header line, which the head's check refuses.
    std::string_view status_line = line;
    if (status_line.ends_with("\r\n")) status_line.remove_suffix(2);
    transfer.status_so_far = detail::read_status_line(status_line).value_or(0);
  }
  if (transfer.pending.size() + length > detail::kHeadLimit) {
    transfer.invalid = true;
    return 0;  // stops the transfer at once
  }
  transfer.pending.append(line);
  if (line == "\r\n" || line == "\n") {
    auto head = detail::check_reply_head(transfer.pending);
    transfer.fields = transfer.pending.size();
    transfer.pending.clear();
    if (!head) {
      transfer.invalid = true;
      return 0;
    }
    if (head->status >= 200) {
      transfer.head = std::move(head);
    } else {
      transfer.status_so_far = 0;
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.last_progress = Clock::now();
  if (!transfer.head) {
    transfer.invalid = true;  // a body without a head of its own (libcurl refuses HTTP/0.9)
    return 0;
  }
  if (!(*transfer.sink)(*transfer.head, {reinterpret_cast<const std::uint8_t*>(data), length})) {
    transfer.stopped = true;
    return 0;  // stops the transfer at once
  }
  return length;
}

// Bytes sent count as progress too.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (sent != transfer.sent || received != transfer.received) {
    transfer.sent = sent;
    transfer.received = received;
    transfer.last_progress = Clock::now();
  }
  return 0;
}

// Called once the connection is made (TCP and the TLS handshake), before the request goes out:
// from here the stall guard holds in place of the connect limit.
int on_connected(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected = true;
  transfer.last_progress = Clock::now();
  return CURL_PREREQFUNC_OK;
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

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

// Why our own loop ended a transfer before libcurl did.
enum class Ended { ByLibcurl, Cancelled, PastDeadline, Stalled, Failed };

struct Run {
  Ended ended = Ended::Failed;
  CURLcode code = CURLE_OK;
};

// Runs the transfer until libcurl ends it, the cancellation comes, the deadline passes, or,
// once connected, no byte moved either way for `stall` (libcurl's own low-speed guard averages
// over seconds before it counts, so a transfer that stops dead would run past its limit).
Run run_transfer(CURL* curl, const Exchange& request, Transfer& transfer) {
  Multi multi;
  if (multi.handle == nullptr) return {};
  if (!CancellationAccess::attach(request.cancellation, multi.handle)) return {Ended::Cancelled};
  struct Detach {
    Cancellation* cancellation;
    CURLM* multi;
    ~Detach() { CancellationAccess::detach(cancellation, multi); }
  } detach{request.cancellation, multi.handle};
  if (curl_multi_add_handle(multi.handle, curl) != CURLM_OK) return {};
  multi.easy = curl;
  const auto cancelled = [&] { return request.cancellation != nullptr && request.cancellation->cancelled(); };
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.handle, &running) != CURLM_OK) return {};
    if (running == 0) break;
    if (cancelled()) return {Ended::Cancelled};
    const auto now = Clock::now();
    if (now >= request.deadline) return {Ended::PastDeadline};
    auto wake = request.deadline;
    if (transfer.connected) {
      if (now - transfer.last_progress >= request.stall) return {Ended::Stalled};
      wake = std::min(wake, transfer.last_progress + request.stall);
    }
    // libcurl shortens the wait to its own next timer; a cancellation wakes it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    const int wait = static_cast<int>(std::clamp<long long>(left, 1, 1000));
    if (curl_multi_poll(multi.handle, nullptr, 0, wait, nullptr) != CURLM_OK) return {};
    if (cancelled()) return {Ended::Cancelled};
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.handle, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) return {Ended::ByLibcurl, message->data.result};
  }
  return {};
}

}  // namespace

Outcome exchange(const Exchange& request, const BodySink& sink) {
  Outcome outcome;
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - Clock::now());
  if (remaining.count() <= 0) return outcome.fail(detail::kPastTimeLimit, Fault::TimedOut);
  for (const auto& header : request.headers) {
    if (!detail::header_usable(header)) return outcome.fail(detail::kHeaderNotUsable);
  }
  if (!transport_ready()) return outcome.fail("transport unavailable");
  Easy easy;
  if (easy.handle == nullptr) return outcome.fail("transport unavailable");
  CURL* curl = easy.handle;
  Transfer transfer;
  transfer.sink = &sink;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A name lookup (the server's or the proxy's) runs on libcurl's own thread, which would be
  // waited for when the transfer ends before the lookup does (its connect limit, our deadline,
  // a cancellation): as long as the system's resolver takes to give up, 10 s and more. Left to
  // end by itself instead, freeing its own memory then.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  trust_only(curl, request.ca_file, request.roots);
  Verification verification;
  if (!set_tls_floor(curl, verification)) return outcome.fail("transport unavailable");
  // Our own loop keeps the deadline; libcurl's is a backstop a little past it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()) + 1000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(request.connect.count())));
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
  // A proxy's answer to the tunnel's CONNECT is not the reply.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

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
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str());
  }

  const Run run = run_transfer(curl, request, transfer);
  if (run.ended == Ended::Cancelled) return outcome.fail(detail::kCancelled, Fault::Cancelled);
  // The whole request's limit, unlike a stall, fails it even after the head: a body still
  // trickling in when time is up is no reply at all.
  if (run.ended == Ended::PastDeadline ||
      (run.ended == Ended::ByLibcurl && run.code == CURLE_OPERATION_TIMEDOUT && transfer.connected)) {
    return outcome.fail(detail::kPastTimeLimit, Fault::TimedOut);
  }
  if (transfer.invalid) return outcome.fail(detail::kInvalidReply, Fault::Invalid);
  // libcurl refuses some heads itself: a NUL in a line (a weird reply), or a line its own
  // header store cannot split into a name and a value (a bad argument to that store).
  // libcurl refuses a reply without a status line (HTTP/0.9) as a protocol it does not speak.
  if (!transfer.head && (run.code == CURLE_WEIRD_SERVER_REPLY ||
                         (transfer.status_so_far > 0 && run.code == CURLE_BAD_FUNCTION_ARGUMENT) ||
                         (transfer.connected && run.code == CURLE_UNSUPPORTED_PROTOCOL))) {
    return outcome.fail(detail::kInvalidReply, Fault::Invalid);
  }
  const bool timed_out = run.ended == Ended::Stalled || run.code == CURLE_OPERATION_TIMEDOUT;
  if (!transfer.head) {
    if (transfer.status_so_far > 0) {
      // The status line came, the rest of the head did not: a cut reply, never a whole one.
      outcome.head.status = transfer.status_so_far;
      outcome.head_cut = true;
      outcome.cut = timed_out ? detail::kStalled : detail::kCutShort;
      outcome.fault = timed_out ? Fault::TimedOut : Fault::Other;
      return outcome;
    }
    if (run.ended == Ended::Stalled) return outcome.fail(detail::kStalled, Fault::TimedOut);
    if (run.code == CURLE_OK || run.code == CURLE_GOT_NOTHING) return outcome.fail(kNoResponse);
    if (const char* refused = refusal(verification, run.code)) return outcome.fail(refused);
    if (run.code == CURLE_SSL_CACERT_BADFILE) return outcome.fail("CA file not usable");
    if (run.code == CURLE_OPERATION_TIMEDOUT) return outcome.fail(detail::kConnectTimedOut, Fault::TimedOut);
    return outcome.fail(run.ended == Ended::ByLibcurl ? curl_easy_strerror(run.code) : "transport unavailable");
  }
  outcome.head = std::move(*transfer.head);
  if (transfer.stopped) {
    outcome.stopped = true;
  } else if (transfer.invalid_body) {
    outcome.cut = detail::kInvalidBody;
    outcome.fault = Fault::Invalid;
  } else if (run.ended == Ended::Stalled) {
    outcome.cut = detail::kStalled;
    outcome.fault = Fault::TimedOut;
  } else if (run.code != CURLE_OK) {
    // (A certificate refused in a renegotiation cuts the reply for that reason.)
    const char* refused = verification.error != X509_V_OK ? refusal(verification, run.code) : nullptr;
    outcome.cut = refused != nullptr ? refused : curl_easy_strerror(run.code);
    outcome.fault = timed_out ? Fault::TimedOut : Fault::Other;
  }
  return outcome;
}

}  // namespace kadrel::http
