// The part of the HTTPS client that is the same on every system: the headers sent, origins
// (through the program's own URL parser), redirects, the body's cap, and the blocking pool;
// each system's exchange is in http_curl.cpp or http_schannel.cpp (base/http_exchange.hpp).
#include "base/http.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/crypto.hpp"
#include "base/http_exchange.hpp"
#include "base/http_parts.hpp"
#include "base/url.hpp"

namespace kadrel::http {

namespace detail {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

void wipe_text(std::string& text) {
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

bool header_usable(const Header& header) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  return !header.name.empty() && header.name.find_first_of(kBreaks) == std::string::npos &&
         header.value.find_first_of(kBreaks) == std::string::npos;
}

std::vector<std::string_view> pem_certificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string_view> blocks;
  for (;;) {
    const auto begin = pem.find(kBegin);
    if (begin == std::string_view::npos) break;
    const auto end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) break;
    blocks.push_back(pem.substr(begin, end + kEnd.size() - begin));
    pem.remove_prefix(end + kEnd.size());
  }
  return blocks;
}

std::string redirect_target(const Response& response, std::string_view request_url) {
  const long status = response.status;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return {};
  const auto location = response.header("location");
  const auto base = url::parse(request_url);
  if (!location || !base) return {};
  const auto target = url::parse(*location, &*base);
  return target ? target->href() : std::string();
}

}  // namespace detail

using detail::iequals;
using detail::wipe_text;

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& line : headers) {
    if (iequals(line.name, name)) return line.value;
  }
  return std::nullopt;
}

std::optional<std::string> origin_of(std::string_view url) {
  const auto parsed = url::parse(url);
  if (!parsed) return std::nullopt;
  const url::Origin origin = url::origin(*parsed);
  if (origin.opaque) return std::nullopt;
  return origin.scheme + "://" + origin.host + ":" + std::to_string(origin.port);
}

Client Client::with_connect_timeout(std::chrono::milliseconds limit) const {
  Client copy = *this;
  copy.options_.connect_timeout = limit;
  return copy;
}

namespace {

// One hop of a request: sent once, following no redirect, within `deadline`.
Result<Response> send_once(const ClientOptions& options, const Request& request,
                           std::chrono::steady_clock::time_point deadline) {
  Exchange exchange;
  exchange.method = request.method;
  exchange.url = request.url;
  exchange.headers = request.headers;
  exchange.body = request.body;
  if (!exchange.body && request.method == "POST") exchange.body = std::string();
  exchange.ca_file = options.ca_file;
  exchange.roots = options.roots;
  exchange.stall = std::max<std::chrono::milliseconds>(std::chrono::seconds(1), options.stall);
  exchange.connect = options.connect_timeout.value_or(exchange.stall);
  exchange.deadline = deadline;
  exchange.cancellation = request.cancellation.get();
  struct WipeCopies {
    Exchange& exchange;
    ~WipeCopies() {
      for (auto& header : exchange.headers) {
        if (header.sensitive) wipe_text(header.value);
      }
      if (exchange.body) wipe_text(*exchange.body);
    }
  } wipe_copies{exchange};

  Response response;
  bool too_large = false;
  const auto collect = [&](const ReplyHead&, std::span<const std::uint8_t> piece) {
    // The cap is tested before the append, so the buffer never grows past it.
    if (response.body.size() + piece.size() > request.body_limit) {
      too_large = true;
      return false;
    }
    response.body.insert(response.body.end(), piece.begin(), piece.end());
    return true;
  };
  Outcome outcome = http::exchange(exchange, collect);
  if (outcome.failure) return fail(std::move(*outcome.failure));
  response.status = outcome.head.status;
  response.headers = std::move(outcome.head.headers);
  response.url = request.url;
  if (too_large) {
    response.body_state = BodyState::TooLarge;
  } else if (outcome.cut) {
    response.body_state = BodyState::Incomplete;
  }
  return response;
}

}  // namespace

Result<Response> Client::send_blocking(Request request) const {
  struct WipeSensitive {
    Request& request;
    ~WipeSensitive() {
      for (auto& header : request.headers) {
        if (header.sensitive) wipe_text(header.value);
      }
    }
  } wipe_on_exit{request};

  const auto deadline = std::chrono::steady_clock::now() + options_.total;
  const auto first_origin = origin_of(request.url);
  if (!first_origin) return fail("address not usable");
  // Nothing of a header that cannot go out as given reaches the wire.
  for (const auto& header : request.headers) {
    if (!detail::header_usable(header)) return fail(detail::kHeaderNotUsable);
  }
  for (int hops = 0;; ++hops) {
    auto response = send_once(options_, request, deadline);
    if (!response) return response;
    // (A reply whose head was cut has no headers, so it names nothing to follow.)
    const std::string target = detail::redirect_target(*response, request.url);
    if (target.empty()) return response;
    if (hops >= options_.max_redirects) return fail("too many redirects");
    if (Status followed = follow_redirect(request, response->status, target, *first_origin); !followed) {
      return fail(followed.error());
    }
  }
}

Result<Client> Client::build(Runtime& runtime, ClientOptions options) {
  if (!transport_ready()) return fail("transport unavailable");
  return Client(runtime, std::move(options));
}

Status follow_redirect(Request& request, long status, std::string_view location, std::string_view first_origin) {
  const auto next_origin = origin_of(location);
  if (!next_origin || !next_origin->starts_with("https://")) return fail("redirect to a non-https address refused");
  if (request.stay_on_origin && *next_origin != first_origin) return fail("redirect to another origin refused");
  // The bearer stays with the origin it was given for.
  if (*next_origin != first_origin) {
    std::erase_if(request.headers, [](Header& header) {
      if (header.sensitive) wipe_text(header.value);
      return header.sensitive;
    });
  }
  if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
    if (request.method != "HEAD") request.method = "GET";
    request.body.reset();
    std::erase_if(request.headers, [](const Header& header) {
      return iequals(header.name, "content-type") || iequals(header.name, "content-length");
    });
  }
  request.url = std::string(location);
  return ok();
}

namespace {
// The client is copied into the coroutine when `send` is called, so the task stays valid after
// the client it came from is gone.
Task<Result<Response>> send_with(Client self, Runtime* runtime, Request request) {
  // Named before the co_await (see Runtime::blocking).
  auto job = [self, request = std::move(request)]() mutable { return self.send_blocking(std::move(request)); };
  co_return co_await runtime->blocking(std::move(job));
}
}  // namespace

Task<Result<Response>> Client::send(Request request) const { return send_with(*this, runtime_, std::move(request)); }

bool CancellationAccess::attach(Cancellation* cancellation, void* waiter) {
  if (cancellation == nullptr) return true;
  std::lock_guard<std::mutex> held(cancellation->mutex_);
  if (cancellation->cancelled_) return false;
  cancellation->waiting_.push_back(waiter);
  return true;
}

void CancellationAccess::detach(Cancellation* cancellation, void* waiter) {
  if (cancellation == nullptr) return;
  std::lock_guard<std::mutex> held(cancellation->mutex_);
  std::erase(cancellation->waiting_, waiter);
}

void Cancellation::cancel() {
  std::lock_guard<std::mutex> held(mutex_);
  cancelled_ = true;
  for (void* waiter : waiting_) wake_transfer(waiter);
}

bool Cancellation::cancelled() const {
  std::lock_guard<std::mutex> held(mutex_);
  return cancelled_;
}

}  // namespace kadrel::http
