#pragma once
// A real HTTPS back end on 127.0.0.1 for tests and end-to-end runs.
//
// The server makes its own certificate authority and a leaf certificate (SAN IP 127.0.0.1 and
// DNS localhost) when it starts, writes the CA to `ca_file()`, listens on a random port and
// serves every connection on a thread of its own (one request per connection, then close).
// Point the program at it with `backend_config()` (origin + CA file): certificate checks stay
// on, nothing is bypassed.
//
// Routes
//   FakeBackend server;
//   server.route("POST", "/api/agent/heartbeat", [](const RecordedRequest& request) {
//     return Reply::json(200, R"({"ok":true})");
//   });
//   server.start();
// A route matches the method and the path of the target (the text before "?"), byte for byte.
// The last route added for a method and path wins, so a test can replace a default route.
// An unmatched request gets 404 {"error":"not found"}.
// `script(method, path, reply)` queues one-shot replies that are served, in order, before the
// route is asked again: handy for "the next bootstrap answers 401".
//
// Replies and behaviours (see Reply below): status, headers in order, body; `raw` (the reply's
// bytes as they are, then the connection dropped); `hold` (a Gate the
// test releases: the reply waits before anything is written), `cut_after_head` (the head is
// sent with a Content-Length that is never honoured, then the connection is closed),
// `chunk_size` + `chunk_delay` (the body goes out slowly, in pieces), `stall_after_head` (the
// head is sent, then nothing until the gate opens or the server stops), `redirect(...)`.
//
// Recorder: every request is kept (method, target, headers in their order and case, raw body)
// and can be read with `requests()`, filtered with `requests_to(path)`, or waited for with
// `wait_for(count, path)`. Each exchange's connection is kept too (`exchanges(path)`, waited
// for with `wait_ended(count, path)`): when its request was read, when the connection ended,
// and whether the client hung up first, which a held, stalled or trickling reply notices at
// once.
//
// Other folders add their own routes in files of their own beside this one
// (tests/support/fake_backend/<name>_routes.cpp, picked up by the build): write an installer
// `void install_<name>_routes(FakeBackend&)` and register it with
//   KADREL_FAKE_BACKEND_ROUTES(install_<name>_routes);
// so that the `fake-backend` program serves it too; tests call the installer (or add routes)
// themselves. `install_registered_routes()` installs every registered set.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_info/build_info.hpp"

namespace kadrel::testing {

struct HeaderLine {
  std::string name;   // as sent
  std::string value;  // trimmed
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // the target before "?"
  std::string query;   // the text after "?", empty when none
  std::vector<HeaderLine> headers;  // in order
  std::string body;                 // raw bytes
  std::string host;                 // the Host header's value

  // First header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// One exchange as the server saw its connection.
struct Exchange {
  std::string path;
  std::chrono::steady_clock::time_point received;  // the whole request had been read
  // The connection was closed: when its worker closed it, or, for a client that had hung up
  // already, when the next request was read, whichever came first (the worker of a trickling
  // reply may notice the hang-up only after the client's next request has arrived).
  std::optional<std::chrono::steady_clock::time_point> ended;
  bool closed_by_client = false;  // the client hung up before the reply was all sent
};

// A latch a test opens to let held replies go.
class Gate {
 public:
  void open();
  bool is_open() const;
  // Waits until open, the server stops, or the time passes; true when opened.
  bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds(30'000));
  // Number of replies currently waiting on the gate.
  int waiting() const;
  // Waits until at least `count` replies wait on the gate.
  bool wait_waiting(int count, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

 private:
  friend class FakeBackend;
  void cancel();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool cancelled_ = false;
  int waiting_ = 0;
};

struct Reply {
  int status = 200;
  std::vector<HeaderLine> headers;  // Content-Length and Connection are added
  std::string body;

  std::shared_ptr<Gate> hold;           // wait on it before writing anything
  bool cut_after_head = false;          // send the head only, then close
  bool stall_after_head = false;        // send the head, then wait on `hold` (or until stop)
  std::size_t chunk_size = 0;           // > 0: the body goes out in pieces
  std::chrono::milliseconds chunk_delay{0};
  // Set: these bytes go out as they are in place of the status line, the headers and the body
  // (a hostile or cut reply), then the connection is dropped.
  std::optional<std::string> raw;

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
  static Reply redirect(int status, std::string location);
  static Reply empty(int status);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Makes the certificates, binds 127.0.0.1 on `port` (0: a free one) and starts serving.
  // Aborts the test (throws std::runtime_error) when it cannot.
  void start(std::uint16_t port = 0);
  // Releases every held reply, closes every connection and joins the threads.
  void stop();

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" and "https://localhost:<port>" (another origin, same server).
  std::string origin() const;
  std::string localhost_origin() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The origin and the CA, for App and the HTTPS client.
  build_info::BackendConfig backend_config() const;

  void route(std::string method, std::string path, Handler handler);
  void script(std::string method, std::string path, Reply reply);
  void install_registered_routes();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests (to `path` when given) were recorded.
  bool wait_for(std::size_t count, std::string_view path = {},
                std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;
  void clear_requests();
  std::vector<Exchange> exchanges(std::string_view path) const;
  // Waits until at least `count` exchanges to `path` have ended.
  bool wait_ended(std::size_t count, std::string_view path,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;

  // A gate the server also opens when it stops.
  std::shared_ptr<Gate> make_gate();

  // PEM texts, for tests that build their own trust.
  const std::string& ca_pem() const { return ca_pem_; }

 private:
  void accept_loop();
  void serve(int fd);
  Reply answer(const RecordedRequest& request);

  std::string ca_pem_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripted_;
  std::vector<RecordedRequest> requests_;
  std::vector<Exchange> exchanges_;
  std::vector<int> exchange_fds_;  // beside exchanges_: its connection while open, else -1
  std::uint64_t exchanges_generation_ = 0;
  std::vector<std::shared_ptr<Gate>> gates_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::vector<int> open_fds_;
};

// Registration of route sets for the fake-backend program.
using RouteInstaller = void (*)(FakeBackend&);
bool register_fake_backend_routes(RouteInstaller installer);
const std::vector<RouteInstaller>& registered_fake_backend_routes();

#define KADREL_FAKE_BACKEND_ROUTES_CAT2(a, b) a##b
#define KADREL_FAKE_BACKEND_ROUTES_CAT(a, b) KADREL_FAKE_BACKEND_ROUTES_CAT2(a, b)
#define KADREL_FAKE_BACKEND_ROUTES(installer)                                           \
  [[maybe_unused]] static const bool KADREL_FAKE_BACKEND_ROUTES_CAT(kadrel_routes_, __LINE__) = \
      ::kadrel::testing::register_fake_backend_routes(&(installer))

}  // namespace kadrel::testing
