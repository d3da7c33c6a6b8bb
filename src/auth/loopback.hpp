#pragma once
// The loopback redirect listener: a tiny HTTP/1.1 server on 127.0.0.1 that receives the
// browser's redirect at the end of the sign-in, checks it strictly and answers a fixed
// plain-text page. Blocking code, run on the runtime's blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kadrel::auth {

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

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/tuvik-auth".
  std::string redirect_uri() const;
  void close();

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Ends a wait for the redirect from any thread. The waiting thread sleeps on the listener and on
// this object's pipe at once, so it wakes only when a browser connects, the cancel comes or the
// deadline passes.
class RedirectCancel {
 public:
  RedirectCancel();
  RedirectCancel(const RedirectCancel&) = delete;
  RedirectCancel& operator=(const RedirectCancel&) = delete;
  ~RedirectCancel();

  // Any number of times, from any thread.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Readable once cancelled; -1 when the pipe could not be made (no descriptor left).
  int wake_fd() const { return pipe_[0]; }

 private:
  std::atomic<bool> cancelled_{false};
  int pipe_[2] = {-1, -1};
};

struct LoopbackTiming {
  std::chrono::milliseconds deadline{300'000};
  // The whole request head must arrive within this budget, however it is split.
  std::chrono::milliseconds head_budget{700};
  std::chrono::milliseconds send_timeout{700};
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
// "Listener indisponible." when `cancel` has no pipe.
Result<std::string> wait_for_redirect(LoopbackListener listener, std::string expected_state,
                                      std::shared_ptr<RedirectCancel> cancel, LoopbackTiming timing = {});

}  // namespace kadrel::auth
