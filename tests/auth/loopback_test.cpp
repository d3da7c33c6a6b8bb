// The redirect listener with a raw TCP client playing the browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/loopback.hpp"
#include "auth/texts.hpp"

namespace kadrel::auth {
namespace {

using namespace std::chrono_literals;

const std::string kState = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_";
const std::string kCode = "code-0123456789-abcdefghijklmnopqrstuvwxyzA";

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Sends `request` (in pieces of `piece` bytes, `gap` apart) and reads the whole reply.
std::string talk(std::uint16_t port, const std::string& request, std::size_t piece = 0,
                     std::chrono::milliseconds gap = 0ms) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  if (piece == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  } else {
    for (std::size_t at = 0; at < request.size(); at += piece) {
      if (::send(fd, request.data() + at, std::min(piece, request.size() - at), MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(gap);
    }
  }
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

std::string request_for(std::uint16_t port, const std::string& query, const std::string& line_end = " HTTP/1.1",
                        const std::string& method = "GET") {
  return method + " /tuvik-auth?" + query + line_end + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: test\r\n\r\n";
}

bool is_ok(const std::string& reply) { return reply.starts_with("HTTP/1.1 200 OK\r\n"); }
bool is_bad(const std::string& reply) { return reply.starts_with("HTTP/1.1 400 Bad Request\r\n"); }

class LoopbackTest : public ::testing::Test {
 protected:
  void start(LoopbackTiming timing = {}) {
    auto opened = LoopbackListener::open();
    ASSERT_TRUE(opened);
    port = opened->port();
    waiter = 0;
    result = std::async(std::launch::async, [listener = std::move(*opened), this, timing]() mutable {
      waiter = ::gettid();
      return wait_for_redirect(std::move(listener), kState, cancel, timing);
    });
  }
  Result<std::string> finish() {
    if (result.wait_for(20s) != std::future_status::ready) {
      cancel->cancel();
      ADD_FAILURE() << "the wait did not end";
    }
    return result.get();
  }
  void TearDown() override {
    cancel->cancel();
    if (result.valid()) result.wait();
  }

  std::shared_ptr<RedirectCancel> cancel = std::make_shared<RedirectCancel>();
  std::uint16_t port = 0;
  std::future<Result<std::string>> result;
  std::atomic<pid_t> waiter{0};  // the waiting thread
};

// How many times the thread has been given a processor (its third schedstat figure).
std::uint64_t runs_of(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  std::uint64_t on_cpu = 0, waited = 0, runs = 0;
  in >> on_cpu >> waited >> runs;
  return runs;
}

// Whether the thread is asleep ("S" in its stat line, after the name in parentheses).
bool asleep(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
}

TEST_F(LoopbackTest, AGoodRedirectEndsTheWaitWithTheCodeAndTheFixedPage) {
  start();
  const std::string reply = talk(port, request_for(port, "state=" + kState + "&code=" + kCode));
  const std::string body = texts::kLoopbackOkBody;
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 81\r\n"
                   "Cache-Control: no-store\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
                   "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body);
  auto code = finish();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, kCode);
  EXPECT_LT(connect_to(port), 0) << "the listener is closed";
}

TEST_F(LoopbackTest, BadRequestsAreAnsweredAndTheWaitGoesOn) {
  start();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string good = "state=" + kState + "&code=" + kCode;
  const std::vector<std::string> bad = {
      request_for(port, "state=" + std::string(43, 'B') + "&code=" + kCode),
      request_for(port, "state=" + kState + "&error=server_error"),
      request_for(port, "state=" + kState + "&error=access_denied&code=" + kCode),
      request_for(port, good, " HTTP/1.1", "POST"),
      request_for(port, good, " HTTP/1.1", "get"),
      request_for(port, good, " HTTP/2"),
      request_for(port, good, ""),
      "GET /tuvik-auth?" + good + " HTTP/1.1\r\n\r\n",
      "GET /tuvik-auth?" + good + " HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n",
      "GET /tuvik-auth?" + good + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
      "GET /tuvik-auth?" + good + " HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(5000, 'p') + "\r\n\r\n",
      "GET /tuvik-auth?" + good + " HTTP/1.1\r\nHost: " + host + "\r\n",  // no end of head
      "\xff\xfe\r\n\r\n",
      request_for(port, good + "&" + std::string(1024, '&')),
  };
  for (const auto& request : bad) {
    EXPECT_TRUE(is_bad(talk(port, request))) << request.substr(0, 120);
  }
  // HOST in capitals with blanks around the value is accepted.
  const std::string reply =
      talk(port, "GET /tuvik-auth?" + good + " HTTP/1.0\r\nHOST:   " + host + "  \r\n\r\n");
  EXPECT_TRUE(is_ok(reply));
  auto code = finish();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kCode);
}

TEST_F(LoopbackTest, ARefusalOnTheLoginPageCancels) {
  start();
  EXPECT_TRUE(is_ok(talk(port, request_for(port, "error=access_denied&state=" + kState))));
  auto outcome = finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kCancelled);
}

TEST_F(LoopbackTest, TheThirtySecondBadRequestEndsTheWait) {
  start();
  for (int i = 0; i < 32; ++i) {
    EXPECT_TRUE(is_bad(talk(port, request_for(port, "state=wrong"))));
  }
  auto outcome = finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kTooManyLocalRequests);
}

TEST_F(LoopbackTest, ASilentOrTricklingClientGetsNoMoreThanTheHeadBudget) {
  // The bounds below sit between what the budget gives (0.7 s for a head) and what a client
  // would get without it (the 8 s deadline; 15 s for the trickled head), with room for a
  // loaded machine.
  LoopbackTiming timing;
  timing.deadline = 8s;
  start(timing);
  const auto listening = std::chrono::steady_clock::now();
  // Silent: answered 400 after the budget.
  const int silent = connect_to(port);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_bad(read_all(silent)));
  ::close(silent);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  // One byte every 100 ms: each read is quick, but the whole head is cut off at the budget,
  // so the client cannot keep the listener past its deadline.
  const auto trickle_start = std::chrono::steady_clock::now();
  const std::string trickled = talk(port, request_for(port, "state=" + kState + "&code=" + kCode), 1, 100ms);
  EXPECT_TRUE(is_bad(trickled));
  EXPECT_LT(std::chrono::steady_clock::now() - trickle_start, 6s) << "the head was cut off at the budget";
  auto outcome = finish();
  EXPECT_LT(std::chrono::steady_clock::now() - listening, 14s) << "the listener ended at its deadline";
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kRedirectExpired);
}

TEST_F(LoopbackTest, ThePeerHangingUpDoesNotHurtTheListener) {
  start();
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_to(port);
    const std::string request = request_for(port, "state=bad");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    linger hard{1, 0};  // reset on close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  EXPECT_TRUE(is_ok(talk(port, request_for(port, "state=" + kState + "&code=" + kCode))));
  EXPECT_TRUE(finish());
}

TEST_F(LoopbackTest, DeadlineAndCancel) {
  LoopbackTiming timing;
  timing.deadline = 200ms;
  start(timing);
  auto expired = finish();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), texts::kRedirectExpired);

  cancel = std::make_shared<RedirectCancel>();
  start();
  // The waiting thread sleeps until the cancel comes: it does not wake to look for it.
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while ((waiter == 0 || !asleep(waiter)) && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asleep(waiter)) << "the wait never slept";
  const std::uint64_t runs_before = runs_of(waiter);
  std::this_thread::sleep_for(1s);
  EXPECT_LE(runs_of(waiter) - runs_before, 2u) << "the wait woke while nothing happened";
  const auto at = std::chrono::steady_clock::now();
  cancel->cancel();
  cancel->cancel();  // a second cancel changes nothing
  auto cancelled = finish();
  EXPECT_LT(std::chrono::steady_clock::now() - at, 10s) << "the cancel, not the five-minute deadline";
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), texts::kCancelled);
}

}  // namespace
}  // namespace kadrel::auth
