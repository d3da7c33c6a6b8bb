// The HTTPS client against the fake back end: headers, hostile and cut replies, caps,
// redirects, trust (the built-in roots alone, never the system's store) and stalls.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/backend.hpp"
#include "auth/texts.hpp"
#include "base/http.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend/fake_backend.hpp"
#include "support/fakes.hpp"
#include "support/silent_listener.hpp"
#include "updates/transport.hpp"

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

// A reply whose head holds a CR, LF or NUL inside a header's name or value, or a line that is
// not "name: value" ended by CRLF, is no reply: nothing of it is read, nothing followed.
TEST_F(HttpClientTest, HostileReplyHeadsAreInvalidReplies) {
  server.route("GET", "/ok", [](const auto&) { return Reply::json(200, "{}"); });
  // "@" stands for a NUL.
  const auto raw = [](std::string bytes) {
    std::ranges::replace(bytes, '@', '\0');
    Reply reply;
    reply.raw = std::move(bytes);
    return reply;
  };
  const auto head = [&](const std::string& lines) {
    return raw("HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 2\r\n\r\n{}");
  };
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"CR inside a value", head("X-Value: a\rb\r\n")},
      {"LF inside a value, the rest no header", head("X-Value: a\nb\r\n")},
      {"LF inside a value, the rest a header", head("X-Value: a\nEvil: 1\r\n")},
      {"NUL inside a value", head("X-Value: a@b\r\n")},
      {"NUL inside a Location", raw("HTTP/1.1 302 Found\r\nLocation: /ok@evil\r\nContent-Length: 0\r\n\r\n")},
      {"CR inside a name", head("X\rName: v\r\n")},
      {"NUL inside a name", head("X@Name: v\r\n")},
      {"a line without a colon", head("Broken\r\n")},
      {"a head ended by a bare LF", raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\n{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("GET", "/hostile", c.reply);
    auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/hostile"});
    ASSERT_FALSE(reply) << "status " << reply->status;
    EXPECT_EQ(reply.error(), "invalid reply");
  }
  EXPECT_TRUE(server.requests_to("/ok").empty()) << "a cut Location was followed";

  // Blanks around a value are not part of it.
  server.script("GET", "/fine", head("X-Value:a\r\nX-Spaced:   b  \r\n"));
  auto fine = client().send_blocking({.method = "GET", .url = server.origin() + "/fine"});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->header("x-value"), "a");
  EXPECT_EQ(fine->header("x-spaced"), "b");
}

// A chunked reply whose connection ends before its last chunk is cut, whatever it holds so
// far, and the JSON reader says so.
TEST_F(HttpClientTest, AChunkedReplyCutBeforeItsLastChunkIsIncomplete) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  Reply cut;
  cut.raw = head + "2\r\n{}\r\n";
  Reply inside;
  inside.raw = head + "10\r\n{\"a\":";
  Reply whole;
  whole.raw = head + "2\r\n{}\r\n0\r\n\r\n";
  for (const auto& [name, reply, state] : {std::tuple{"before the last chunk", cut, BodyState::Incomplete},
                                          std::tuple{"inside a chunk", inside, BodyState::Incomplete},
                                          std::tuple{"whole", whole, BodyState::Complete}}) {
    SCOPED_TRACE(name);
    server.script("GET", "/chunked", reply);
    auto sent = client().send_blocking({.method = "GET", .url = server.origin() + "/chunked"});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(sent->body_state, state);
    const auto json = auth::read_json_response(*sent);
    if (state == BodyState::Complete) {
      EXPECT_TRUE(json);
    } else {
      ASSERT_FALSE(json);
      EXPECT_EQ(json.error(), auth::texts::kReplyIncomplete);
    }
  }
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
  // Without a CA file only the built-in roots count, which do not know the test CA either.
  auto built_in = Client::build(runtime, {})->send_blocking({.method = "GET", .url = server.origin() + "/x"});
  EXPECT_FALSE(built_in);

  // A set of roots given in place of the built-in one (the test CA's): the servers under it are
  // trusted, no other.
  server.route("GET", "/x", [](const auto&) { return Reply::json(200, "{}"); });
  const Client own = *Client::build(runtime, {.roots = server.ca_pem()});
  auto accepted = own.send_blocking({.method = "GET", .url = server.origin() + "/x"});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->status, 200);
  EXPECT_FALSE(own.send_blocking({.method = "GET", .url = stranger.origin() + "/x"}));
  EXPECT_TRUE(stranger.requests().empty());
}

// The system's store is never read: in a private mount namespace whose /etc/ssl/certs (the
// bundle and the folder libcurl was built with, the paths OpenSSL's defaults name) trusts the
// fake back end's CA, and with SSL_CERT_FILE and SSL_CERT_DIR naming it too, a plain libcurl
// transfer reaches the server while the client and the release channel's transport, with their
// built-in roots, refuse it (HttpTrustInPrivateStore below, run there).
TEST(HttpTrust, TheSystemsStoreIsNeverConsulted) {
  const auto try_namespace = [] {
    testing::TempDir log;
    testing::Process probe({"/usr/bin/unshare", "-rm", "/bin/true"}, {}, log.path() / "log");
    return probe.started() && probe.wait(std::chrono::seconds(30)) == 0;
  };
  if (!std::filesystem::exists("/usr/bin/unshare") || !try_namespace()) {
    GTEST_SKIP() << "this system lets no process make a private mount namespace (unshare -rm)";
  }
  FakeBackend server;
  server.start();
  server.route("GET", "/x", [](const auto&) { return Reply::json(200, "{}"); });
  testing::TempDir store;
  const auto bundle = store.path() / "ca-certificates.crt";
  std::ofstream(bundle) << server.ca_pem();
  testing::Process rehash({"/usr/bin/openssl", "rehash", store.path().string()}, {}, store.path() / "rehash.log");
  ASSERT_TRUE(rehash.started());
  ASSERT_EQ(rehash.wait(std::chrono::seconds(30)), 0) << rehash.output();
  std::filesystem::remove(store.path() / "rehash.log");

  testing::TempDir logs;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::Process inner(
      {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
       "mount --bind \"$KADREL_PRIVATE_STORE\" /etc/ssl/certs && exec \"$0\" --gtest_filter='HttpTrustInPrivateStore.*'",
       self},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "KADREL_PRIVATE_STORE=" + store.path().string(),
       "KADREL_PRIVATE_STORE_URL=" + server.origin() + "/x", "SSL_CERT_FILE=" + bundle.string(),
       "SSL_CERT_DIR=" + store.path().string()},
      logs.path() / "inner.log");
  ASSERT_TRUE(inner.started());
  const auto code = inner.wait(std::chrono::seconds(90));
  ASSERT_EQ(code, 0) << inner.output();
  EXPECT_THAT(inner.output(), ::testing::HasSubstr("[  PASSED  ] 1 test")) << inner.output();
  EXPECT_EQ(server.requests_to("/x").size(), 1u) << "only the plain libcurl transfer reached the server";
}

TEST(HttpTrustInPrivateStore, OnlyTheBuiltInRootsAreTrusted) {
  const char* url = std::getenv("KADREL_PRIVATE_STORE_URL");
  if (url == nullptr) GTEST_SKIP() << "run by HttpTrust.TheSystemsStoreIsNeverConsulted in its private namespace";
  // libcurl left to its own defaults trusts the server: the private store is the system's.
  CURL* plain = curl_easy_init();
  ASSERT_NE(plain, nullptr);
  curl_easy_setopt(plain, CURLOPT_URL, url);
  curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  const CURLcode code = curl_easy_perform(plain);
  curl_easy_cleanup(plain);
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);

  Runtime runtime{1, 2};
  auto reply = Client::build(runtime, {})->send_blocking({.method = "GET", .url = url});
  EXPECT_FALSE(reply) << "the client trusted the system's store";
  build_info::BackendConfig backend;
  backend.caFile.reset();
  auto fetched = updates::make_https_transport(backend)->get(
      url, std::chrono::seconds(30), [](const updates::ResponseHead&, std::span<const std::uint8_t>) { return true; });
  EXPECT_FALSE(fetched) << "the release channel trusted the system's store";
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
