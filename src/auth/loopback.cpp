#include "auth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <vector>

#include "auth/texts.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kadrel::auth {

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

void send_reply(int fd, bool good, std::chrono::milliseconds timeout) {
  const std::string_view body = good ? texts::kLoopbackOkBody : texts::kLoopbackBadBody;
  std::string reply = good ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  reply += "Content-Type: text/plain; charset=utf-8\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Cache-Control: no-store\r\n";
  reply += "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n";
  reply += "Referrer-Policy: no-referrer\r\n";
  reply += "Connection: close\r\n\r\n";
  reply += body;
  timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string_view rest(reply);
  while (!rest.empty()) {
    // No signal when the peer has gone: the write just fails.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

// Reads the head within the budget: stops at CR LF CR LF, at 4,096 bytes, when the peer
// closes, on an error or when the budget is spent.
std::string read_head(int fd, std::chrono::milliseconds budget) {
  std::string buffer;
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char piece[kReadPiece];
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(piece, static_cast<std::size_t>(n));
    if (buffer.size() >= kHeadLimit) break;
  }
  return buffer;
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(texts::kListenerNotPrepared);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return fail(texts::kListenerNotPrepared);
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return fail(texts::kLocalConnectionUnavailable);
  }
  return LoopbackListener(fd, ntohs(address.sin_port));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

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

RedirectCancel::RedirectCancel() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

RedirectCancel::~RedirectCancel() {
  for (const int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void RedirectCancel::cancel() {
  if (cancelled_.exchange(true) || pipe_[1] < 0) return;
  const char byte = 1;
  // A full pipe is readable already; nothing else can fail here that the waiter would miss.
  [[maybe_unused]] const ssize_t written = ::write(pipe_[1], &byte, 1);
}

Result<std::string> wait_for_redirect(LoopbackListener listener, std::string expected_state,
                                      std::shared_ptr<RedirectCancel> cancel, LoopbackTiming timing) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (listener.fd() < 0 || ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(texts::kListenerUnavailable);
  }
  if (cancel && cancel->wake_fd() < 0) return fail(texts::kListenerUnavailable);
  const std::string expected_host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(texts::kListenerUnavailable);

  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  int bad_requests = 0;
  for (;;) {
    const bool cancelled = cancel && cancel->cancelled();
    const auto now = std::chrono::steady_clock::now();
    if (cancelled || now >= deadline) {
      return fail(cancelled ? texts::kCancelled : texts::kRedirectExpired);
    }
    // Asleep until a connection, the cancel or the deadline (rounded up, so it is never early).
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd waiting[2] = {{listener.fd(), POLLIN, 0}, {cancel ? cancel->wake_fd() : -1, POLLIN, 0}};
    const int ready = ::poll(waiting, 2, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    if (ready < 0 && errno != EINTR) return fail(texts::kListenerUnavailable);
    if (ready <= 0 || (waiting[0].revents & POLLIN) == 0) continue;  // a signal, the time or the cancel
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The connection went away before it was taken.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return fail(texts::kListenerUnavailable);
    }
    // accept4 gives a blocking socket; the head is read under one time budget.
    const std::string head = read_head(fd, timing.head_budget);
    const RedirectCheck outcome = judge_redirect_head(head, expected_host, expected_state);
    const bool good = outcome.kind == RedirectKind::Code || outcome.kind == RedirectKind::RefusedByUser;
    send_reply(fd, good, timing.send_timeout);
    ::close(fd);
    if (outcome.kind == RedirectKind::Code) return outcome.code;
    if (outcome.kind == RedirectKind::RefusedByUser) return fail(texts::kCancelled);
    if (++bad_requests >= kBadRequestLimit) return fail(texts::kTooManyLocalRequests);
  }
}

}  // namespace kadrel::auth
