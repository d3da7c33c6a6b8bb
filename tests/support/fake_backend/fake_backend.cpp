#include "support/fake_backend/fake_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kadrel::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error("fake back end: " + what);
}

// ---- Certificates ---------------------------------------------------------------------------

EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die("extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                bool ca, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    die("signing failed");
  }
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// ---- Registry -------------------------------------------------------------------------------

std::vector<RouteInstaller>& registry() {
  static std::vector<RouteInstaller> installers;
  return installers;
}

// ---- TLS I/O --------------------------------------------------------------------------------

bool write_all_ssl(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the client hung up, waiting at most `limit` for it. Once its request is read, all a
// client still sends is a TLS alert before it closes; those bytes are dropped unread.
bool client_gone(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready <= 0) return false;
    if ((watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    char dropped[512];
    const ssize_t got = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// ---- RecordedRequest ------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& line : headers) {
    if (iequals(line.name, name)) return line.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const HeaderLine& line) { return iequals(line.name, name); }));
}

// ---- Gate -----------------------------------------------------------------------------------

void Gate::open() {
  std::lock_guard<std::mutex> held(mutex_);
  open_ = true;
  changed_.notify_all();
}

void Gate::cancel() {
  std::lock_guard<std::mutex> held(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard<std::mutex> held(mutex_);
  return open_;
}

bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> held(mutex_);
  ++waiting_;
  changed_.notify_all();
  changed_.wait_for(held, limit, [&] { return open_ || cancelled_; });
  --waiting_;
  changed_.notify_all();
  return open_;
}

int Gate::waiting() const {
  std::lock_guard<std::mutex> held(mutex_);
  return waiting_;
}

bool Gate::wait_waiting(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> held(mutex_);
  return changed_.wait_for(held, limit, [&] { return waiting_ >= count; });
}

// ---- Reply ----------------------------------------------------------------------------------

Reply Reply::json(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.push_back({"Content-Type", "application/json"});
  reply.body = std::move(body);
  return reply;
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.push_back({"Location", std::move(location)});
  return reply;
}

Reply Reply::empty(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// ---- FakeBackend ----------------------------------------------------------------------------

bool register_fake_backend_routes(RouteInstaller installer) {
  registry().push_back(installer);
  return true;
}

const std::vector<RouteInstaller>& registered_fake_backend_routes() { return registry(); }

FakeBackend::FakeBackend() = default;

FakeBackend::~FakeBackend() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void FakeBackend::start(std::uint16_t port) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the process
  // Certificates: a CA, and a leaf for 127.0.0.1 and localhost signed by it.
  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert(ca_key, "Fake back end test CA", nullptr, nullptr, true, 1);
  EVP_PKEY* leaf_key = make_key();
  X509* leaf = make_cert(leaf_key, "127.0.0.1", ca, ca_key, false, 2);
  ca_pem_ = pem_of(ca);

  std::string pattern = (std::filesystem::temp_directory_path() / "fake-backend-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) die("no temporary folder");
  dir_ = pattern;
  ca_file_ = dir_ / "ca.pem";
  {
    std::ofstream out(ca_file_, std::ios::binary);
    out << ca_pem_;
    if (!out) die("cannot write the CA file");
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) die("no TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, leaf) != 1 || SSL_CTX_use_PrivateKey(ctx, leaf_key) != 1) {
    die("cannot load the leaf certificate");
  }
  SSL_CTX_add_extra_chain_cert(ctx, X509_dup(ca));
  ssl_ctx_ = ctx;
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) die("socket failed");
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind failed");
  if (::listen(listener_, 64) != 0) die("listen failed");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) die("pipe failed");
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeBackend::stop() {
  if (!acceptor_.joinable()) return;
  stopping_ = true;
  const char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
  acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> held(mutex_);
    for (auto& gate : gates_) gate->cancel();
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.thread.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listener_ = wake_[0] = wake_[1] = -1;
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

std::string FakeBackend::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string FakeBackend::localhost_origin() const {
  return "https://localhost:" + std::to_string(port_);
}

build_info::BackendConfig FakeBackend::backend_config() const {
  build_info::BackendConfig config;
  config.origin = origin();
  config.caFile = ca_file_.string();
  return config;
}

void FakeBackend::route(std::string method, std::string path, Handler handler) {
  std::lock_guard<std::mutex> held(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeBackend::script(std::string method, std::string path, Reply reply) {
  std::lock_guard<std::mutex> held(mutex_);
  scripted_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeBackend::install_registered_routes() {
  for (RouteInstaller installer : registry()) installer(*this);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard<std::mutex> held(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requests_to(std::string_view path) const {
  std::lock_guard<std::mutex> held(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& request : requests_) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

bool FakeBackend::wait_for(std::size_t count, std::string_view path,
                           std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> held(mutex_);
  return recorded_.wait_for(held, limit, [&] {
    if (path.empty()) return requests_.size() >= count;
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
             return r.path == path;
           })) >= count;
  });
}

void FakeBackend::clear_requests() {
  std::lock_guard<std::mutex> held(mutex_);
  requests_.clear();
  exchanges_.clear();
  exchange_fds_.clear();
  ++exchanges_generation_;
}

std::vector<Exchange> FakeBackend::exchanges(std::string_view path) const {
  std::lock_guard<std::mutex> held(mutex_);
  std::vector<Exchange> out;
  for (const auto& exchange : exchanges_) {
    if (exchange.path == path) out.push_back(exchange);
  }
  return out;
}

bool FakeBackend::wait_ended(std::size_t count, std::string_view path, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> held(mutex_);
  return recorded_.wait_for(held, limit, [&] {
    // Counted once its worker is done too, which tells whether the client hung up first.
    std::size_t ended = 0;
    for (std::size_t i = 0; i < exchanges_.size(); ++i) {
      if (exchanges_[i].path == path && exchanges_[i].ended && exchange_fds_[i] < 0) ++ended;
    }
    return ended >= count;
  });
}

std::shared_ptr<Gate> FakeBackend::make_gate() {
  auto gate = std::make_shared<Gate>();
  std::lock_guard<std::mutex> held(mutex_);
  gates_.push_back(gate);
  if (stopping_) gate->cancel();
  return gate;
}

void FakeBackend::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || (fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> held(mutex_);
      // Threads of answered connections are joined as new ones come, so a long run stays small.
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      open_fds_.push_back(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, done] {
                            serve(fd);
                            done->store(true);
                          }),
                          done});
    }
    for (auto& thread : finished) thread.join();
  }
}

Reply FakeBackend::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto scripted = scripted_.find({request.method, request.path});
    if (scripted != scripted_.end() && !scripted->second.empty()) {
      Reply reply = std::move(scripted->second.front());
      scripted->second.erase(scripted->second.begin());
      return reply;
    }
    auto found = routes_.find({request.method, request.path});
    if (found != routes_.end()) handler = found->second;
  }
  if (!handler) return Reply::json(404, R"({"error":"not found"})");
  try {
    return handler(request);
  } catch (const std::exception& error) {
    return Reply::json(500, std::string(R"({"error":"handler failed"})"));
  }
}

void FakeBackend::serve(int fd) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  // The exchange's place in exchanges_, once its request was read; exchanges_ only grows
  // between two clear_requests, which the generation tells apart.
  std::optional<std::size_t> exchange;
  std::uint64_t generation = 0;
  bool closed_by_client = false;
  auto finish = [&] {
    SSL_free(ssl);
    std::lock_guard<std::mutex> held(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
    if (exchange && generation == exchanges_generation_ && *exchange < exchanges_.size()) {
      exchange_fds_[*exchange] = -1;
      auto& ended = exchanges_[*exchange];
      if (!ended.ended) ended.ended = std::chrono::steady_clock::now();
      ended.closed_by_client = closed_by_client;
      recorded_.notify_all();
    }
  };
  // Waits until the gate opens or the server stops; false when the client hung up first.
  auto hold_on = [&](Gate& gate) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!gate.wait(std::chrono::milliseconds(20))) {
      if (stopping_ || std::chrono::steady_clock::now() >= end) return true;
      if (client_gone(fd, std::chrono::milliseconds(0))) {
        closed_by_client = true;
        return false;
      }
    }
    return true;
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    finish();
    return;
  }
  // Head, then a body by Content-Length or chunked transfer coding.
  std::string buffer;
  char chunk[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0 || buffer.size() > (1u << 20)) {
      finish();
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  {
    std::string_view head(buffer.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    while (line_end != std::string_view::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      std::string_view header_line = head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
      line_end = next;
      const auto colon = header_line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.push_back({std::string(header_line.substr(0, colon)),
                                 trim_ascii(header_line.substr(colon + 1))});
    }
    request.host = request.header("host").value_or("");
  }
  std::string rest = buffer.substr(head_end + 4);
  auto read_more = [&]() -> bool {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    rest.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  if (auto length = request.header("content-length")) {
    const std::size_t wanted = std::strtoull(length->c_str(), nullptr, 10);
    while (rest.size() < wanted && read_more()) {
    }
    request.body = rest.substr(0, wanted);
  } else if (auto coding = request.header("transfer-encoding"); coding && iequals(*coding, "chunked")) {
    std::size_t at = 0;
    for (;;) {
      std::size_t eol;
      while ((eol = rest.find("\r\n", at)) == std::string::npos && read_more()) {
      }
      if (eol == std::string::npos) break;
      const std::size_t size = std::strtoull(rest.substr(at, eol - at).c_str(), nullptr, 16);
      at = eol + 2;
      while (rest.size() < at + size + 2 && read_more()) {
      }
      if (size == 0 || rest.size() < at + size) break;
      request.body.append(rest, at, size);
      at += size + 2;
    }
  }
  {
    std::lock_guard<std::mutex> held(mutex_);
    requests_.push_back(request);
    // A connection whose client hung up before this request came is over already, even when
    // its worker has not noticed yet. Polled without reading, so the worker still sees it.
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < exchanges_.size(); ++i) {
      if (exchange_fds_[i] < 0 || exchanges_[i].ended) continue;
      pollfd watch{exchange_fds_[i], POLLRDHUP, 0};
      if (::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        exchanges_[i].ended = now;
      }
    }
    exchange = exchanges_.size();
    generation = exchanges_generation_;
    exchanges_.push_back({request.path, now, std::nullopt, false});
    exchange_fds_.push_back(fd);
    recorded_.notify_all();
  }

  Reply reply = answer(request);
  if (reply.hold && !reply.stall_after_head && !hold_on(*reply.hold)) {
    finish();
    return;
  }
  if (stopping_) {
    finish();
    return;
  }
  if (reply.raw) {
    if (!write_all_ssl(ssl, *reply.raw) && !stopping_) closed_by_client = true;
    ::shutdown(fd, SHUT_RDWR);
    finish();
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  for (const auto& header : reply.headers) head += header.name + ": " + header.value + "\r\n";
  const std::size_t announced = reply.cut_after_head ? reply.body.size() + 100 : reply.body.size();
  // A body in a transfer coding has no length of its own, as HTTP wants.
  const bool coded = std::ranges::any_of(
      reply.headers, [](const HeaderLine& header) { return iequals(header.name, "transfer-encoding"); });
  if (coded) {
    // (no Content-Length)
  } else if (reply.stall_after_head) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  } else {
    head += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  bool alive = write_all_ssl(ssl, head);
  if (alive && reply.stall_after_head) {
    if (reply.hold) {
      alive = hold_on(*reply.hold);
    } else {
      while (!stopping_ && alive) alive = !client_gone(fd, std::chrono::milliseconds(20));
    }
    alive = alive && !stopping_;
  }
  if (alive && reply.cut_after_head) {
    // Half the body at most, then the connection is dropped without a TLS close.
    write_all_ssl(ssl, std::string_view(reply.body).substr(0, reply.body.size() / 2));
    ::shutdown(fd, SHUT_RDWR);
    finish();
    return;
  }
  if (alive) {
    if (reply.chunk_size > 0) {
      std::string_view body(reply.body);
      while (alive && !body.empty() && !stopping_) {
        const auto piece = body.substr(0, reply.chunk_size);
        alive = write_all_ssl(ssl, piece);
        body.remove_prefix(piece.size());
        if (alive && !body.empty()) alive = !client_gone(fd, reply.chunk_delay);
      }
    } else {
      alive = write_all_ssl(ssl, reply.body);
    }
  }
  // Short of a stop, only a client that hung up ends a reply early.
  if (!alive && !stopping_) closed_by_client = true;
  if (alive) SSL_shutdown(ssl);
  finish();
}

}  // namespace kadrel::testing
