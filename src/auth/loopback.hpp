#pragma once
// The loopback redirect listener: a tiny HTTP/1.1 server on 127.0.0.1 that receives the
// browser's redirect at the end of the sign-in, checks it strictly and answers a fixed
// plain-text page. Blocking code, run on the runtime's blocking pool: the wait serves its
// sockets on an event loop of its own, on the thread that waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kadrel::auth {

// Ends a wait for the redirect from any thread, and wakes the waiting thread at once: the wait
// sleeps until a browser connects, the cancel comes or the deadline passes.
class RedirectCancel {
 public:
  // Any number of times, from any thread.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // For the waiter: `wake` is called by the first `cancel` (on the cancelling thread, at once
  // when cancelled already) until `stop_waking` returns.
  void wake_with(std::function<void()> wake);
  void stop_waking();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

struct LoopbackTiming {
  std::chrono::milliseconds deadline{300'000};
  // The pause after a connection that failed before it was taken.
  std::chrono::milliseconds poll{40};
  // The whole request head must arrive within this budget, however it is split.
  std::chrono::milliseconds head_budget{700};
  std::chrono::milliseconds send_timeout{700};
};

// An IPv4 listening socket bound to 127.0.0.1 on a port the system chose. Closed with it.
class LoopbackListener {
 public:
  // "Impossible de préparer la connexion locale." or "Connexion locale indisponible.".
  static Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/tuvik-auth".
  std::string redirect_uri() const;
  void close();

 private:
  friend Result<std::string> wait_for_redirect(LoopbackListener listener, std::string expected_state,
                                               std::shared_ptr<RedirectCancel> cancel, LoopbackTiming timing);
  struct Socket;  // the acceptor and the event loop it is served on
  LoopbackListener(std::unique_ptr<Socket> socket, std::uint16_t port);
  std::unique_ptr<Socket> socket_;
  std::uint16_t port_ = 0;
};

enum class RedirectKind { Code, RefusedByUser, BadState, Invalid };
struct RedirectCheck {
  RedirectKind kind = RedirectKind::Invalid;
  std::string code;  // for Code
};

RedirectCheck check_redirect_request(std::string_view target, std::string_view host,
                                     std::string_view expected_host, std::string_view expected_state);

// Reads one request head as the listener received it (at most 4,096 bytes ending with an empty
// line): a GET with HTTP/1.1 or 1.0, exactly one Host header, then the checks above.
RedirectCheck judge_redirect_head(std::string_view bytes, std::string_view expected_host,
                                  std::string_view expected_state);

// Waits for the redirect; answers the 43-character code or a sentence. Closes the listener.
Result<std::string> wait_for_redirect(LoopbackListener listener, std::string expected_state,
                                      std::shared_ptr<RedirectCancel> cancel, LoopbackTiming timing = {});

}  // namespace kadrel::auth
