#include "auth/loopback.hpp"

#include <array>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "auth/texts.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kadrel::auth {

using asio::ip::tcp;

struct LoopbackListener::Socket {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

constexpr std::size_t kHeadLimit = 4'096;
constexpr std::size_t kReadPiece = 1'024;
constexpr std::size_t kTargetLimit = 1'024;
constexpr int kBadRequestLimit = 32;
constexpr std::string_view kPrefix = "/tuvik-auth?";

bool has_non_code_char(std::string_view text) {
  for (unsigned char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return true;
  }
  return false;
}

const std::string* query_value(const url::FormPairs& pairs, std::string_view key) {
  for (const auto& pair : pairs) {
    if (pair.first == key) return &pair.second;
  }
  return nullptr;
}

bool has_unknown_query_key(const url::FormPairs& pairs) {
  for (const auto& pair : pairs) {
    if (pair.first != "state" && pair.first != "error" && pair.first != "code") return true;
  }
  return false;
}

bool has_repeated_query_key(const url::FormPairs& pairs) {
  std::set<std::string> seen;
  for (const auto& pair : pairs) {
    if (!seen.insert(pair.first).second) return true;
  }
  return false;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return difference == 0;
}

// Length in bytes of the Unicode white-space character at `at`, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const std::string_view rest = text.substr(at);
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto wide : kWide) {
    if (rest.starts_with(wide)) return wide.size();
  }
  return 0;
}

std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t space;
    while (i < line.size() && (space = white_space_at(line, i)) > 0) i += space;
    const std::size_t start = i;
    while (i < line.size() && white_space_at(line, i) == 0) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  return pieces;
}

std::optional<std::string_view> host_value(std::string_view line) {
  const auto colon = line.find(':');
  if (colon != 4) return std::nullopt;
  const std::string_view name = line.substr(0, 4);
  for (std::size_t i = 0; i < 4; ++i) {
    if ((name[i] | 0x20) != "host"[i]) return std::nullopt;
  }
  return trim(line.substr(colon + 1));
}

// Runs `io` until the one operation started on it has completed (`done`) or `limit` has passed;
// an operation still pending then is cancelled with `cancel` and its completion awaited, so that
// nothing refers to the caller's buffers afterwards. Answers whether it completed in time.
template <typename Cancel>
bool run_within(asio::io_context& io, const bool& done, std::chrono::milliseconds limit, Cancel cancel) {
  io.restart();
  if (limit.count() > 0) io.run_for(limit);
  if (done) return true;
  cancel();
  io.restart();
  io.run();
  return false;
}

void send_reply(asio::io_context& io, tcp::socket& connection, bool good, std::chrono::milliseconds timeout) {
  const std::string_view body = good ? texts::kLoopbackOkBody : texts::kLoopbackBadBody;
  std::string reply = good ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  reply += "Content-Type: text/plain; charset=utf-8\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Cache-Control: no-store\r\n";
  reply += "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n";
  reply += "Referrer-Policy: no-referrer\r\n";
  reply += "Connection: close\r\n\r\n";
  reply += body;
  // A peer that has gone, or reads nothing within the time, only loses the page.
  bool done = false;
  asio::async_write(connection, asio::buffer(reply), [&](const std::error_code&, std::size_t) { done = true; });
  std::error_code ignored;
  run_within(io, done, timeout, [&] { connection.cancel(ignored); });
  connection.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads the head within the budget: stops at CR LF CR LF, at 4,096 bytes, when the peer
// closes, on an error or when the budget is spent.
std::string read_head(asio::io_context& io, tcp::socket& connection, std::chrono::milliseconds budget) {
  std::string buffer;
  std::array<char, kReadPiece> piece;
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    bool done = false;
    std::error_code error;
    std::size_t got = 0;
    connection.async_read_some(asio::buffer(piece), [&](const std::error_code& outcome, std::size_t size) {
      error = outcome;
      got = size;
      done = true;
    });
    std::error_code ignored;
    if (!run_within(io, done, left, [&] { connection.cancel(ignored); }) || error || got == 0) break;
    buffer.append(piece.data(), got);
    if (buffer.size() >= kHeadLimit) break;
  }
  return buffer;
}

// An accept that failed because the listener itself cannot go on (closed, not a socket, out of
// descriptors or memory). Any other failure is the connection's own: a peer that went before it
// was accepted, or a network error passed on with it (each system names those its own way).
bool is_listener_failure(const std::error_code& error) {
  return error == asio::error::bad_descriptor || error == asio::error::invalid_argument ||
         error == asio::error::not_socket || error == asio::error::no_descriptors ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == asio::error::operation_aborted || error == asio::error::operation_not_supported;
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open() {
  auto socket = std::make_unique<Socket>();
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  std::error_code error;
  socket->acceptor.open(any_port.protocol(), error);
  if (!error) socket->acceptor.bind(any_port, error);
  if (!error) socket->acceptor.listen(128, error);
  if (error) return fail(texts::kListenerNotPrepared);
  const tcp::endpoint bound = socket->acceptor.local_endpoint(error);
  if (error) return fail(texts::kLocalConnectionUnavailable);
  return LoopbackListener(std::move(socket), bound.port());
}

LoopbackListener::LoopbackListener(std::unique_ptr<Socket> socket, std::uint16_t port)
    : socket_(std::move(socket)), port_(port) {}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept = default;

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept = default;

LoopbackListener::~LoopbackListener() = default;

void LoopbackListener::close() { socket_.reset(); }

std::string LoopbackListener::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/tuvik-auth";
}

RedirectCheck check_redirect_request(std::string_view target, std::string_view host,
                                     std::string_view expected_host, std::string_view expected_state) {
  if (host != expected_host) return {};
  if (target.size() < kPrefix.size() || !target.starts_with(kPrefix) || target.size() > kTargetLimit) return {};
  const auto parsed = url::parse("http://" + std::string(expected_host) + std::string(target));
  if (!parsed || parsed->pathname() != "/tuvik-auth" || parsed->fragment) return {};
  const url::FormPairs pairs = url::form_parse(parsed->query.value_or(""));
  if (has_unknown_query_key(pairs) || has_repeated_query_key(pairs)) return {};
  const std::string* state = query_value(pairs, "state");
  if (state == nullptr || state->size() != expected_state.size() || !equal_in_constant_time(*state, expected_state)) {
    return {RedirectKind::BadState, {}};
  }
  const std::string* error = query_value(pairs, "error");
  const std::string* code = query_value(pairs, "code");
  if (error != nullptr && *error == "access_denied" && code == nullptr) return {RedirectKind::RefusedByUser, {}};
  if (code != nullptr && code->size() == 43 && error == nullptr && !has_non_code_char(*code)) {
    return {RedirectKind::Code, *code};
  }
  return {};
}

RedirectCheck judge_redirect_head(std::string_view bytes, std::string_view expected_host, std::string_view expected_state) {
  if (bytes.size() < 4 || bytes.size() > kHeadLimit || bytes.find("\r\n\r\n") == std::string::npos) return {};
  const std::string text = url::utf8_replace_invalid(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  for (;;) {
    const auto end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  const auto pieces = split_white_space(lines.front());
  if (pieces.size() < 3 || pieces[0] != "GET" || (pieces[2] != "HTTP/1.1" && pieces[2] != "HTTP/1.0")) return {};
  std::optional<std::string_view> host;
  int hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto value = host_value(lines[i])) {
      host = value;
      ++hosts;
    }
  }
  if (hosts != 1) return {};
  return check_redirect_request(pieces[1], *host, expected_host, expected_state);
}

void RedirectCancel::cancel() {
  std::lock_guard<std::mutex> held(mutex_);
  if (cancelled_.exchange(true)) return;
  if (wake_) wake_();
}

void RedirectCancel::wake_with(std::function<void()> wake) {
  std::lock_guard<std::mutex> held(mutex_);
  wake_ = std::move(wake);
  if (cancelled_.load() && wake_) wake_();
}

void RedirectCancel::stop_waking() {
  std::lock_guard<std::mutex> held(mutex_);
  wake_ = nullptr;
}

Result<std::string> wait_for_redirect(LoopbackListener listener, std::string expected_state,
                                      std::shared_ptr<RedirectCancel> cancel, LoopbackTiming timing) {
  if (!listener.socket_) return fail(texts::kListenerUnavailable);
  asio::io_context& io = listener.socket_->io;
  tcp::acceptor& acceptor = listener.socket_->acceptor;
  std::error_code error;
  const tcp::endpoint local = acceptor.local_endpoint(error);
  if (error) return fail(texts::kListenerUnavailable);
  const std::string expected_host = "127.0.0.1:" + std::to_string(local.port());

  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  int bad_requests = 0;
  // One connection at a time: the next accept starts once the last connection was answered and
  // closed. While none arrives the thread sleeps in the event loop until the accept completes,
  // the deadline passes or the cancel stops the loop.
  if (cancel) cancel->wake_with([&io] { io.stop(); });
  // The cancel no longer reaches the loop once the wait ends, even by an exception.
  struct StopWaking {
    RedirectCancel* cancel;
    ~StopWaking() {
      if (cancel != nullptr) cancel->stop_waking();
    }
  } stop_waking{cancel.get()};
  tcp::socket connection(io);
  bool accepting = false;
  bool accepted = false;
  std::error_code accept_error;
  auto serve = [&]() -> Result<std::string> {
    for (;;) {
      const bool cancelled = cancel && cancel->cancelled();
      const auto now = std::chrono::steady_clock::now();
      if (cancelled || now >= deadline) return fail(cancelled ? texts::kCancelled : texts::kRedirectExpired);
      if (!accepting) {
        accepting = true;
        acceptor.async_accept(connection, [&](const std::error_code& outcome) {
          accept_error = outcome;
          accepted = true;
        });
      }
      io.restart();
      // A cancel that stopped the loop before this restart is seen here; one after it stops the run.
      if (cancel && cancel->cancelled()) continue;
      io.run_for(deadline - now);
      if (!accepted) continue;
      accepting = accepted = false;
      if (accept_error) {
        if (is_listener_failure(accept_error)) return fail(texts::kListenerUnavailable);
        // A connection that went before it was taken: the next accept after a pause.
        std::this_thread::sleep_for(timing.poll);
        continue;
      }
      // The head is read under one time budget, however the peer splits it.
      const std::string head = read_head(io, connection, timing.head_budget);
      const RedirectCheck outcome = judge_redirect_head(head, expected_host, expected_state);
      const bool good = outcome.kind == RedirectKind::Code || outcome.kind == RedirectKind::RefusedByUser;
      send_reply(io, connection, good, timing.send_timeout);
      connection.close(error);
      if (outcome.kind == RedirectKind::Code) return outcome.code;
      if (outcome.kind == RedirectKind::RefusedByUser) return fail(texts::kCancelled);
      if (++bad_requests >= kBadRequestLimit) return fail(texts::kTooManyLocalRequests);
    }
  };
  Result<std::string> outcome = serve();
  if (cancel) cancel->stop_waking();  // so that nothing stops the loop that ends the accept
  // The listener closes here, and an accept still pending ends before what it refers to goes.
  acceptor.close(error);
  io.restart();
  io.run();
  return outcome;
}

}  // namespace kadrel::auth
