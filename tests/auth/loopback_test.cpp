// The redirect listener with a raw TCP client playing the browser.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "auth/loopback.hpp"
#include "auth/texts.hpp"

namespace kadrel::auth {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string kState = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_";
const std::string kCode = "code-0123456789-abcdefghijklmnopqrstuvwxyzA";

// One connection of the browser, with the event loop its reads run on.
struct Connection {
  asio::io_context io;
  tcp::socket socket{io};
};

// A connection to the listener, or none when it refuses.
std::unique_ptr<Connection> connect_to(std::uint16_t port) {
  auto connection = std::make_unique<Connection>();
  std::error_code error;
  connection->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  if (error) return nullptr;
  return connection;
}

bool send_text(Connection& connection, std::string_view text) {
  std::error_code error;
  asio::write(connection.socket, asio::buffer(text), error);
  return !error;
}

// Everything the listener sends until it closes, waiting at most 5 s.
std::string read_all(Connection& connection) {
  std::string out;
  bool done = false;
  asio::async_read(connection.socket, asio::dynamic_buffer(out), [&](const std::error_code&, std::size_t) { done = true; });
  connection.io.run_for(5s);
  if (!done) {
    std::error_code ignored;
    connection.socket.cancel(ignored);
    connection.io.restart();
    connection.io.run();
  }
  return out;
}

// Sends `request` (in pieces of `piece` bytes, `gap` apart) and reads the whole reply.
std::string talk(std::uint16_t port, const std::string& request, std::size_t piece = 0,
                 std::chrono::milliseconds gap = 0ms) {
  const auto connection = connect_to(port);
  if (!connection) return "no connection";
  if (piece == 0) {
    send_text(*connection, request);
  } else {
    for (std::size_t at = 0; at < request.size(); at += piece) {
      if (!send_text(*connection, std::string_view(request).substr(at, piece))) break;
      std::this_thread::sleep_for(gap);
    }
  }
  return read_all(*connection);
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
    result = std::async(std::launch::async, [listener = std::move(*opened), this, timing]() mutable {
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
};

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
  EXPECT_FALSE(connect_to(port)) << "the listener is closed";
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
  const auto silent = connect_to(port);
  ASSERT_TRUE(silent);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_bad(read_all(*silent)));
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
    const auto connection = connect_to(port);
    ASSERT_TRUE(connection);
    send_text(*connection, request_for(port, "state=bad"));
    // Reset on close.
    std::error_code ignored;
    connection->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    connection->socket.close(ignored);
  }
  const std::string reply = talk(port, request_for(port, "state=" + kState + "&code=" + kCode));
  EXPECT_TRUE(is_ok(reply)) << reply;
  auto outcome = finish();
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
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
  std::this_thread::sleep_for(100ms);
  const auto at = std::chrono::steady_clock::now();
  cancel->cancel();
  auto cancelled = finish();
  EXPECT_LT(std::chrono::steady_clock::now() - at, 10s) << "the cancel, not the five-minute deadline";
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), texts::kCancelled);
}

}  // namespace
}  // namespace kadrel::auth
