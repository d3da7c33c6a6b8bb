#pragma once
// The HTTPS client: libcurl on Linux, the program's own TLS connection on Winsock and Schannel on
// Windows (src/base/CMakeLists.txt picks, base/http_exchange.hpp is their one face), one
// transfer per request, run on the runtime's blocking pool.
//
//   auto client = http::Client::build(runtime, {.ca_file = backend.caFile});
//   http::Request request{.method = "POST", .url = origin + "/api/...", .body = text};
//   request.headers = {{"Authorization", "Bearer " + token, /*sensitive*/ true},
//                      {"content-type", "application/json"}};
//   Result<http::Response> reply = co_await client->send(std::move(request));
//
// What the client does and does not do:
// - TLS certificate and host-name checks are always on. The only roots trusted are the CA file
//   of the options when one is given (test builds), else the PEM text `roots` when given, else
//   the built-in set of public roots (the ca-certificates package's own files, embedded at
//   build time); never the system's own store. The server's chain and name are judged before
//   any byte of the request is written. Only https is spoken. The hop to a proxy is the
//   system's: an HTTPS proxy's own certificate (Linux, https_proxy=https://...) is checked by
//   libcurl against the machine's store, as the system's other programs check it; a Windows
//   proxy is reached in plain HTTP. Through the proxy's tunnel the server is checked as above.
// - Headers go out in the given order after the transport's own (Host, Accept); no Expect, no
//   default Content-Type, no user agent. A sensitive header (the bearer) is never logged, is
//   wiped from our copies after the request and never follows a redirect to another origin. A
//   header without a name, or with a line break or NUL in its name or value, fails the request
//   before anything is sent. The reply's headers are the bytes received, on both systems; a
//   reply whose head is not whole, or has a line that is not "name: value" ended by CRLF, or a
//   CR, LF or NUL in a header's name or value, fails the request ("invalid reply").
// - Redirects are followed (at most `max_redirects`) only to https addresses, the Location read
//   by the program's own URL parser against the request's address; 301/302 turn a
//   POST into a GET and 303 any method into a GET, dropping the body; 307/308 keep both. A
//   request marked `stay_on_origin` fails instead of following a redirect to another origin.
// - Every request ends within `total`, redirects and body included: past it the request fails
//   like a lost connection, even when the status line had arrived, so a peer that trickles its
//   reply cannot hold a caller for ever. Within that, a transfer that makes no progress (no byte
//   either way) for `stall` is abandoned. The connection (TCP and the TLS handshake) must be
//   made within `connect_timeout` when one is given, else within `stall`.
// - The body is collected while it arrives, and a piece is appended only when the total stays
//   within `body_limit`; otherwise the transfer stops at once and the body is marked TooLarge.
// - A request given a Cancellation ends when it is cancelled, from any thread: a transfer under
//   way stops at once and its connection is closed, one not yet started never connects, and
//   `send` fails with "request cancelled".
// - A failure before the status line arrived is the error of `send` (a short English cause the
//   caller replaces by its own sentence); a failure after it is a Response whose body is
//   marked Incomplete.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

namespace kadrel::http {

inline constexpr std::size_t kDefaultBodyLimit = 1'048'576;

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;
};

// Ends the requests it was given to, from any thread, once `cancel` is called.
class Cancellation {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend struct CancellationAccess;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<void*> waiting_;  // the transfers under way, woken by `cancel`
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // POST with no body: sent with Content-Length 0
  std::size_t body_limit = kDefaultBodyLimit;
  // A redirect to another origin fails the request (for requests whose headers and body are
  // meant for their origin alone).
  bool stay_on_origin = false;
  // Set: the request ends when it is cancelled.
  std::shared_ptr<Cancellation> cancellation;
};

enum class BodyState { Complete, TooLarge, Incomplete };

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in order
  Bytes body;
  BodyState body_state = BodyState::Complete;
  std::string url;  // the final address after redirects

  bool success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const;  // any letter case
};

// The built-in set of public root certificates, as PEM text.
std::string_view built_in_roots();

struct ClientOptions {
  std::optional<std::string> ca_file;  // PEM: the only CA trusted (test builds)
  std::optional<std::string> roots;    // PEM text: the only roots trusted; none: built_in_roots()
  std::chrono::seconds stall{120};
  // Time allowed to the whole request, every redirect and the body included.
  std::chrono::milliseconds total{std::chrono::seconds(120)};
  // Time allowed to connect and finish the TLS handshake; none: the stall limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  int max_redirects = 10;
};

class Client {
 public:
  // Fails when the transport cannot be initialised.
  static Result<Client> build(Runtime& runtime, ClientOptions options = {});

  // Sends on the runtime's blocking pool and resumes the caller with the outcome.
  Task<Result<Response>> send(Request request) const;
  // The same, on the caller's thread.
  Result<Response> send_blocking(Request request) const;

  const ClientOptions& options() const { return options_; }
  // The same client whose connections must be made within `limit`.
  Client with_connect_timeout(std::chrono::milliseconds limit) const;

 private:
  Client(Runtime& runtime, ClientOptions options) : runtime_(&runtime), options_(std::move(options)) {}
  Runtime* runtime_;
  ClientOptions options_;
};

// Turns `request` into the one that follows a redirect reply of `status` to `location` (the
// absolute address its Location header names), or fails, leaving the request as it was, when
// the target is not https or, for a request that must stay on its origin, lies on another
// origin than `first_origin` (as origin_of gives it). Sensitive headers go only to the first
// origin; 303, and 301 or 302 after a POST, turn the request into a GET without its body.
Status follow_redirect(Request& request, long status, std::string_view location, std::string_view first_origin);

// The origin (scheme, host, port with 443/80 filled in) of an absolute URL, lower case, or
// nothing when the URL does not parse. Used to decide whether a redirect leaves the origin.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace kadrel::http
