// The HTTPS client against the fake back end: headers, caps, redirects, trust and stalls.
#include <chrono>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include "base/http.hpp"
#include "support/fake_backend/fake_backend.hpp"
#include "support/silent_listener.hpp"

namespace kadrel::http {
namespace {

using testing::FakeBackend;
using testing::Reply;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }

  Client client(std::chrono::seconds stall = std::chrono::seconds(30)) {
    ClientOptions options;
    options.ca_file = server.ca_file().string();
    options.stall = stall;
    return *Client::build(runtime, options);
  }

  Runtime runtime{1, 4};
  FakeBackend server;
};

TEST_F(HttpClientTest, SendsOnlyTheGivenHeadersInOrderAndNoDefaults) {
  server.route("POST", "/echo", [](const auto&) { return Reply::json(201, "{}"); });
  Request request;
  request.method = "POST";
  request.url = server.origin() + "/echo";
  request.headers = {{"Authorization", "Bearer secret", true}, {"x-one", "1"}, {"x-two", "2"}};
  request.body = R"({"a":1})";
  auto reply = client().send_blocking(request);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  const auto recorded = server.requests_to("/echo").at(0);
  EXPECT_EQ(recorded.body, R"({"a":1})");
  EXPECT_FALSE(recorded.header("expect"));
  EXPECT_FALSE(recorded.header("content-type"));
  EXPECT_FALSE(recorded.header("user-agent"));
  std::vector<std::string> ours;
  for (const auto& line : recorded.headers) {
    if (line.name == "Authorization" || line.name.starts_with("x-")) ours.push_back(line.name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "x-one", "x-two"}));

  // A POST without a body goes out with an empty one.
  request.body.reset();
  ASSERT_TRUE(client().send_blocking(request));
  EXPECT_EQ(server.requests_to("/echo").at(1).header("content-length"), "0");
}

// A header that cannot go out as given fails the request before anything is sent.
TEST_F(HttpClientTest, AHeaderWithALineBreakOrNulIsRefusedBeforeSending) {
  server.route("GET", "/echo", [](const auto&) { return Reply::json(200, "{}"); });
  const std::vector<Header> refused{{"x-a", "1\r\nx-b: 2"}, {"x-a", "1\rx-b: 2"}, {"x-a", "1\nx-b: 2"},
                                    {"x-a\r\nx-b", "2"},     {"", "1"},           {"x-a", std::string("1\0x", 3)}};
  for (const auto& header : refused) {
    auto sent = client().send_blocking({.method = "GET", .url = server.origin() + "/echo", .headers = {header}});
    ASSERT_FALSE(sent) << header.name << ": " << header.value;
    EXPECT_EQ(sent.error(), "header not usable");
  }
  EXPECT_TRUE(server.requests_to("/echo").empty());
}

// Reply headers are their bytes as received, and a raw UTF-8 Location is followed to the address
// the program's URL parser makes of it, as on Windows.
TEST_F(HttpClientTest, ReplyHeadersAreTheirBytesAndARawUtf8LocationIsFollowed) {
  server.route("GET", "/header", [](const auto&) {
    Reply reply = Reply::json(200, "{}");
    reply.headers.push_back({"X-Value", "caf\xC3\xA9"});
    return reply;
  });
  server.route("GET", "/moved", [](const auto&) { return Reply::redirect(302, "/caf\xC3\xA9"); });
  server.route("GET", "/caf%C3%A9", [](const auto&) { return Reply::json(200, "{}"); });
  auto header = client().send_blocking({.method = "GET", .url = server.origin() + "/header"});
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->header("x-value"), "caf\xC3\xA9");
  auto followed = client().send_blocking({.method = "GET", .url = server.origin() + "/moved"});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, server.origin() + "/caf%C3%A9");
  EXPECT_EQ(server.requests_to("/caf%C3%A9").size(), 1u);
}

TEST_F(HttpClientTest, BodyCapIsTestedBeforeEachAppend) {
  const std::string exact(1'048'576, ' ');
  server.route("GET", "/exact", [&](const auto&) { return Reply::json(200, exact); });
  server.route("GET", "/over", [&](const auto&) { return Reply::json(200, exact + " "); });
  auto at_cap = client().send_blocking({.method = "GET", .url = server.origin() + "/exact"});
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->body_state, BodyState::Complete);
  EXPECT_EQ(at_cap->body.size(), exact.size());
  auto over = client().send_blocking({.method = "GET", .url = server.origin() + "/over"});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 200);
  EXPECT_EQ(over->body_state, BodyState::TooLarge);
  EXPECT_LE(over->body.size(), exact.size());

  // A small cap stops early.
  auto small = client().send_blocking({.method = "GET", .url = server.origin() + "/over", .body_limit = 4096});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body_state, BodyState::TooLarge);
  EXPECT_LE(small->body.size(), 4096u);
}

TEST_F(HttpClientTest, ABodyCutAfterTheHeadIsIncomplete) {
  Reply cut = Reply::json(200, R"({"a":"0123456789"})");
  cut.cut_after_head = true;
  server.script("GET", "/cut", cut);
  auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/cut"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body_state, BodyState::Incomplete);
}

TEST_F(HttpClientTest, SlowChunksArriveWhole) {
  Reply slow = Reply::json(200, std::string(300, 'x'));
  slow.chunk_size = 50;
  slow.chunk_delay = std::chrono::milliseconds(20);
  server.script("GET", "/slow", slow);
  auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/slow"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), 300u);
}

TEST_F(HttpClientTest, RedirectsStayOnHttpsAndTheBearerStaysWithItsOrigin) {
  server.route("GET", "/target", [](const auto&) { return Reply::json(200, "{}"); });
  server.route("GET", "/same", [&](const auto&) { return Reply::redirect(302, server.origin() + "/target"); });
  server.route("GET", "/other", [&](const auto&) { return Reply::redirect(307, server.localhost_origin() + "/target"); });
  server.route("GET", "/plain", [&](const auto&) {
    return Reply::redirect(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/target");
  });
  Request request{.method = "GET", .url = server.origin() + "/same",
                  .headers = {{"Authorization", "Bearer secret", true}, {"x-keep", "1"}}};

  ASSERT_TRUE(client().send_blocking(request));
  auto hops = server.requests_to("/target");
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_EQ(hops[0].header("authorization"), "Bearer secret");

  request.url = server.origin() + "/other";
  auto other = client().send_blocking(request);
  ASSERT_TRUE(other) << other.error();
  hops = server.requests_to("/target");
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[1].host, "localhost:" + std::to_string(server.port()));
  EXPECT_FALSE(hops[1].header("authorization"));
  EXPECT_EQ(hops[1].header("x-keep"), "1");

  request.url = server.origin() + "/plain";
  EXPECT_FALSE(client().send_blocking(request));
  EXPECT_EQ(server.requests_to("/target").size(), 2u);
}

TEST_F(HttpClientTest, SeeOtherTurnsAPostIntoAGet) {
  server.route("POST", "/form", [&](const auto&) { return Reply::redirect(303, "/result"); });
  server.route("GET", "/result", [](const auto&) { return Reply::json(200, "{}"); });
  auto reply = client().send_blocking({.method = "POST", .url = server.origin() + "/form", .body = "{}"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(server.requests_to("/result").at(0).body, "");
}

TEST_F(HttpClientTest, AnUnknownAuthorityIsRefused) {
  FakeBackend stranger;
  stranger.start();
  stranger.route("GET", "/x", [](const auto&) { return Reply::json(200, "{}"); });
  // Our client trusts only `server`'s CA; `stranger` has its own.
  auto reply = client().send_blocking({.method = "GET", .url = stranger.origin() + "/x"});
  EXPECT_FALSE(reply);
  EXPECT_TRUE(stranger.requests().empty());
  // Without a CA file only the system's roots count, which do not know the test CA either.
  auto system = Client::build(runtime, {})->send_blocking({.method = "GET", .url = server.origin() + "/x"});
  EXPECT_FALSE(system);
}

TEST_F(HttpClientTest, AStalledTransferIsAbandoned) {
  auto gate = server.make_gate();
  Reply stalled = Reply::json(200, "{}");
  stalled.hold = gate;
  server.script("GET", "/stall", stalled);
  Reply stalled_body = Reply::json(200, "{}");
  stalled_body.stall_after_head = true;
  stalled_body.hold = gate;
  server.script("GET", "/stall-body", stalled_body);

  const auto started = std::chrono::steady_clock::now();
  auto reply = client(std::chrono::seconds(1)).send_blocking({.method = "GET", .url = server.origin() + "/stall"});
  EXPECT_FALSE(reply);
  auto body = client(std::chrono::seconds(1)).send_blocking({.method = "GET", .url = server.origin() + "/stall-body"});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body_state, BodyState::Incomplete);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  gate->open();
}

// A peer that keeps every transfer moving, but too slowly to ever finish: the stall guard never
// trips, only the whole request's limit ends it, and then as a failure, not as a short body.
TEST_F(HttpClientTest, ATricklingPeerIsAbandonedAtTheTotalLimit) {
  Reply trickle = Reply::json(200, std::string(200, ' ') + "{}");
  trickle.chunk_size = 1;
  trickle.chunk_delay = std::chrono::milliseconds(200);
  server.route("GET", "/trickle", [&](const auto&) { return trickle; });
  auto gate = server.make_gate();
  Reply late = Reply::json(200, "{}");
  late.hold = gate;
  server.route("GET", "/late", [&](const auto&) { return late; });
  server.route("GET", "/hop", [&](const auto&) { return Reply::redirect(307, server.origin() + "/trickle"); });

  ClientOptions options;
  options.ca_file = server.ca_file().string();
  options.stall = std::chrono::seconds(30);
  options.total = std::chrono::milliseconds(1'000);
  const Client bounded = *Client::build(runtime, options);
  for (const char* path : {"/trickle", "/late", "/hop"}) {
    SCOPED_TRACE(path);
    const auto started = std::chrono::steady_clock::now();
    auto reply = bounded.send_blocking({.method = "GET", .url = server.origin() + path});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply) << "status " << reply->status << ", " << reply->body.size() << " bytes";
    EXPECT_EQ(reply.error(), "request past its time limit");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(8)) << "the total limit, not the 30 s stall limit";
  }
  gate->open();
}

TEST_F(HttpClientTest, ARequestMeantForItsOriginFollowsNoRedirectElsewhere) {
  server.route("POST", "/target", [](const auto&) { return Reply::json(200, "{}"); });
  server.route("POST", "/same", [&](const auto&) { return Reply::redirect(307, server.origin() + "/target"); });
  server.route("POST", "/other", [&](const auto&) { return Reply::redirect(308, server.localhost_origin() + "/target"); });
  server.route("POST", "/same-then-other", [&](const auto&) { return Reply::redirect(307, server.origin() + "/other"); });
  Request request{.method = "POST", .headers = {{"x-signature", "s"}}, .body = R"({"a":1})", .stay_on_origin = true};

  request.url = server.origin() + "/same";
  auto same = client().send_blocking(request);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->status, 200);
  ASSERT_EQ(server.requests_to("/target").size(), 1u);
  EXPECT_EQ(server.requests_to("/target")[0].body, R"({"a":1})");

  for (const char* path : {"/other", "/same-then-other"}) {
    SCOPED_TRACE(path);
    request.url = server.origin() + path;
    auto refused = client().send_blocking(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "redirect to another origin refused");
  }
  EXPECT_EQ(server.requests_to("/target").size(), 1u) << "nothing was sent to the other origin";
}

TEST_F(HttpClientTest, AHandshakeThatNeverEndsMeetsTheConnectLimit) {
  kadrel::testing::SilentListener listener;
  ASSERT_TRUE(listener.listening());
  const std::string url = listener.origin() + "/x";

  const auto started = std::chrono::steady_clock::now();
  auto reply = client(std::chrono::seconds(30)).with_connect_timeout(std::chrono::milliseconds(300))
                   .send_blocking({.method = "GET", .url = url});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(reply);
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the connect limit, not the 30 s stall limit";
  EXPECT_NE(reply.error(), "request past its time limit") << "told as a connection that was not made";
}

TEST_F(HttpClientTest, SendRunsOnTheBlockingPool) {
  server.route("GET", "/x", [](const auto&) { return Reply::json(200, "[1]"); });
  auto done = asio::co_spawn(runtime.context(), client().send({.method = "GET", .url = server.origin() + "/x"}),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto reply = done.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->body.begin(), reply->body.end()), "[1]");
}

// A request cancelled from another thread: a stalled or trickling transfer ends at once, its
// connection closed and its blocking-pool thread free for the next request; one cancelled
// before it starts never connects.
TEST_F(HttpClientTest, ACancelledRequestEndsAtOnceAndFreesItsThread) {
  Reply stalled = Reply::json(200, "{}");
  stalled.stall_after_head = true;
  Reply trickle = Reply::json(200, std::string(600, ' ') + "{}");
  trickle.chunk_size = 1;
  trickle.chunk_delay = std::chrono::milliseconds(100);
  server.route("GET", "/stalled", [&](const auto&) { return stalled; });
  server.route("GET", "/trickle", [&](const auto&) { return trickle; });
  server.route("GET", "/next", [](const auto&) { return Reply::json(200, "[2]"); });
  Runtime one{1, 1};  // a single blocking thread: the next request needs the first one's
  const Client only = *Client::build(one, {.ca_file = server.ca_file().string()});

  std::size_t served = 0;
  for (const char* path : {"/stalled", "/trickle"}) {
    SCOPED_TRACE(path);
    auto cancellation = std::make_shared<Cancellation>();
    auto sent = asio::co_spawn(
        one.context(), only.send({.method = "GET", .url = server.origin() + path, .cancellation = cancellation}),
        asio::use_future);
    ASSERT_TRUE(server.wait_for(1, path));
    cancellation->cancel();
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto reply = sent.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "request cancelled");
    ASSERT_TRUE(server.wait_ended(1, path)) << "the connection was left open";
    EXPECT_TRUE(server.exchanges(path).at(0).closed_by_client);

    auto next = asio::co_spawn(one.context(), only.send({.method = "GET", .url = server.origin() + "/next"}),
                               asio::use_future);
    ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(next.get());
    EXPECT_EQ(server.requests_to("/next").size(), ++served);
  }

  auto cancelled = std::make_shared<Cancellation>();
  cancelled->cancel();
  EXPECT_EQ(only.send_blocking({.method = "GET", .url = server.origin() + "/next", .cancellation = cancelled}).error(),
            "request cancelled");
  EXPECT_EQ(server.requests().size(), 2 * served) << "a cancelled request connects to nobody";
}

TEST(HttpOrigin, FillsDefaultPortsAndLowersTheHost) {
  EXPECT_EQ(origin_of("https://H.Example/x"), "https://h.example:443");
  EXPECT_EQ(origin_of("https://h.example:8443/"), "https://h.example:8443");
  EXPECT_NE(origin_of("https://h.example/"), origin_of("http://h.example/"));
}

}  // namespace
}  // namespace kadrel::http
