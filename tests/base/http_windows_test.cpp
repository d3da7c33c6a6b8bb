// The Windows client under Wine against the local HTTPS server (support/https_server.py):
// headers, hostile and cut replies, caps, stalls, time limits, redirects, https only, the roots
// trusted, requests for a login, cancellation.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/backend.hpp"
#include "auth/texts.hpp"
#include "base/http.hpp"
#include "base/win32.hpp"
#include "base/system_proxy.hpp"
#include "support/local_https.hpp"

namespace kadrel::http {
namespace {

using namespace std::chrono_literals;

class WindowsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()) << "the local HTTPS server of " << KADREL_HTTPS_SERVER_FOLDER; }

  Client client(std::chrono::seconds stall = 30s, std::chrono::milliseconds total = 60s) const {
    return *Client::build(runtime, {.ca_file = server.ca_file(), .stall = stall, .total = total});
  }
  // A counter of the server, read with a client of its own.
  std::optional<long> counter(const std::string& name) const {
    auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/" + name});
    if (!reply || reply->status != 200) return std::nullopt;
    return std::stol(std::string(reply->body.begin(), reply->body.end()));
  }
  bool counter_reaches(const std::string& name, long at_least, std::chrono::seconds limit = 30s) const {
    return testing::LocalHttps::wait_until([&] { return counter(name); }, at_least, limit);
  }

  mutable Runtime runtime{1, 4};
  testing::LocalHttps server{KADREL_HTTPS_SERVER_FOLDER};
};

std::string text_of(const Response& reply) { return std::string(reply.body.begin(), reply.body.end()); }

TEST_F(WindowsClientTest, SendsTheGivenHeadersInOrderWithTheBodyAndNoDefaults) {
  Request request{.method = "POST", .url = server.origin() + "/echo?a=1"};
  request.headers = {{"Authorization", "Bearer secret", true}, {"x-one", "1"}, {"x-two", "2"}};
  request.body = R"({"a":1})";
  auto reply = client().send_blocking(request);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("CONTENT-TYPE"), "application/json");
  const auto echo = nlohmann::json::parse(text_of(*reply));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"a":1})");
  std::vector<std::string> ours;
  for (const auto& line : echo["headers"]) {
    const std::string name = line[0];
    EXPECT_NE(name, "User-Agent");
    EXPECT_NE(name, "Content-Type");
    EXPECT_NE(name, "Cookie");
    if (name == "Authorization" || name.starts_with("x-")) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "x-one", "x-two"}));

  // A POST without a body goes out with an empty one.
  request.body.reset();
  reply = client().send_blocking(request);
  ASSERT_TRUE(reply) << reply.error();
  bool empty_length = false;
  const auto empty_echo = nlohmann::json::parse(text_of(*reply));
  for (const auto& line : empty_echo["headers"]) {
    if (line[0] == "Content-Length") empty_length = line[1] == "0";
  }
  EXPECT_TRUE(empty_length) << text_of(*reply);

  // A header that cannot go out as given fails the request before anything is sent.
  const std::vector<Header> refused{{"x-a", "1\r\nx-b: 2"}, {"x-a", "1\rx-b: 2"}, {"x-a", "1\nx-b: 2"},
                                    {"x-a\r\nx-b", "2"},     {"", "1"},           {"x-a", std::string("1\0x", 3)}};
  for (const auto& header : refused) {
    auto sent = client().send_blocking({.method = "GET", .url = server.origin() + "/echo", .headers = {header}});
    ASSERT_FALSE(sent) << header.name << ": " << header.value;
    EXPECT_EQ(sent.error(), "header not usable");
  }
}

// Reply headers are their bytes as received: a raw UTF-8 value is read as that UTF-8, and a
// raw UTF-8 Location is followed to the address the URL parser makes of it, as on Linux.
TEST_F(WindowsClientTest, RepliesHeadersAreTheirBytesAndARawUtf8LocationIsFollowed) {
  auto header = client().send_blocking({.method = "GET", .url = server.origin() + "/header?value=caf%C3%A9"});
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->header("x-value"), "caf\xC3\xA9");

  auto followed = client().send_blocking({.method = "GET", .url = server.origin() + "/redirect?to=/echo/caf%C3%A9"});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, server.origin() + "/echo/caf%C3%A9");
  EXPECT_EQ(nlohmann::json::parse(text_of(*followed))["path"], "/echo/caf%C3%A9");
}

// A reply whose head holds a CR, LF or NUL inside a header's name or value, or a line that is
// not "name: value", is no reply: nothing of it is read, nothing followed. (Wine cuts a header at
// its NUL and ends the head at a bare LF whose next line is no header; the head it then gives is
// not whole. A bare LF followed by a whole header reads as two headers there, as HTTP allows.)
TEST_F(WindowsClientTest, HostileReplyHeadsAreInvalidReplies) {
  const long follows = counter("follows").value_or(-1);
  ASSERT_GE(follows, 0);
  for (const char* name : {"value-cr", "value-lf", "value-nul", "location-nul", "name-cr", "name-nul", "no-colon"}) {
    SCOPED_TRACE(name);
    auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/raw/" + name});
    ASSERT_FALSE(reply) << "status " << reply->status;
    EXPECT_EQ(reply.error(), "invalid reply");
  }
  EXPECT_EQ(counter("follows"), follows) << "a cut Location was followed";
}

// A chunked reply whose connection ends before its last chunk is cut (Wine reports such a body
// as whole, but reports the connection's end), and so is a body short of its announced length.
TEST_F(WindowsClientTest, ARepliesBodyCutBeforeItsEndIsIncomplete) {
  for (const auto& [name, state] : {std::pair{"chunked-cut", BodyState::Incomplete},
                                    std::pair{"chunked-cut-inside", BodyState::Incomplete},
                                    std::pair{"length-cut", BodyState::Incomplete},
                                    std::pair{"chunked-whole", BodyState::Complete}}) {
    SCOPED_TRACE(name);
    auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/raw/" + name});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body_state, state);
    const auto json = auth::read_json_response(*reply);
    if (state == BodyState::Complete) {
      EXPECT_TRUE(json);
    } else {
      ASSERT_FALSE(json);
      EXPECT_EQ(json.error(), auth::texts::kReplyIncomplete);
    }
  }
}

// A server that asks for a login (401, or a 407 of its own past the tunnel) gets none: the
// client answers only a proxy, and the reply reaches the caller as it came.
TEST_F(WindowsClientTest, AServersRequestForALoginIsNeverAnswered) {
  const long challenged = counter("challenged").value_or(-1);
  const long answered = counter("answered").value_or(-1);
  ASSERT_GE(challenged, 0);
  for (const long status : {401L, 407L}) {
    SCOPED_TRACE(status);
    auto reply = client().send_blocking(
        {.method = "GET", .url = server.origin() + "/challenge?status=" + std::to_string(status)});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, status);
  }
  EXPECT_EQ(counter("challenged"), challenged + 2) << "asked once each";
  EXPECT_EQ(counter("answered"), answered) << "a login was sent to the server";
}

TEST_F(WindowsClientTest, TheBodyCapIsTestedBeforeEachAppend) {
  const std::size_t cap = kDefaultBodyLimit;
  auto at_cap = client().send_blocking({.method = "GET", .url = server.origin() + "/bytes/" + std::to_string(cap)});
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->body_state, BodyState::Complete);
  EXPECT_EQ(at_cap->body.size(), cap);
  auto over = client().send_blocking({.method = "GET", .url = server.origin() + "/bytes/" + std::to_string(cap + 1)});
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->status, 200);
  EXPECT_EQ(over->body_state, BodyState::TooLarge);
  EXPECT_LE(over->body.size(), cap);
  auto small = client().send_blocking(
      {.method = "GET", .url = server.origin() + "/stream/100000", .body_limit = 4096});
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->body_state, BodyState::TooLarge);
  EXPECT_LE(small->body.size(), 4096u);
}

TEST_F(WindowsClientTest, AStalledBodyIsIncompleteAndATricklingOneMeetsTheTotalLimit) {
  auto started = std::chrono::steady_clock::now();
  auto stalled = client(2s).send_blocking({.method = "GET", .url = server.origin() + "/stall"});
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_EQ(stalled->status, 200);
  EXPECT_EQ(stalled->body_state, BodyState::Incomplete);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the 2 s stall limit, not the 60 s total";

  // One byte every 100 ms never stalls, but the whole request has 1.5 s.
  started = std::chrono::steady_clock::now();
  auto trickled = client(30s, 1500ms).send_blocking({.method = "GET", .url = server.origin() + "/trickle"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(trickled) << "status " << trickled->status << ", " << trickled->body.size() << " bytes, state "
                         << static_cast<int>(trickled->body_state);
  EXPECT_EQ(trickled.error(), "request past its time limit");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 15s);
}

TEST_F(WindowsClientTest, AHandshakeThatNeverEndsMeetsTheConnectLimit) {
  const auto started = std::chrono::steady_clock::now();
  auto reply = client(30s).with_connect_timeout(500ms).send_blocking({.method = "GET", .url = server.silent_origin() + "/x"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "connection timed out");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s) << "the connect limit, not the 30 s stall limit";
}

TEST_F(WindowsClientTest, RedirectsStayOnHttpsAndSignedRequestsOnTheirOrigin) {
  const auto redirect = [&](const std::string& to) { return server.origin() + "/redirect?to=" + to; };
  // Followed on the same origin, a relative Location included.
  auto followed = client().send_blocking({.method = "GET", .url = redirect("/echo")});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, server.origin() + "/echo");

  const std::string elsewhere = server.other_origin() + "/anything";
  const long seen = counter("seen").value_or(-1);
  Request signed_request{.method = "POST", .url = redirect(elsewhere), .body = "{}", .stay_on_origin = true};
  auto refused = client().send_blocking(signed_request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "redirect to another origin refused");
  EXPECT_EQ(counter("seen"), seen) << "nothing was sent to the other origin";

  auto plain = client().send_blocking({.method = "GET", .url = redirect("http://localhost:1/x")});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "redirect to a non-https address refused");
}

// Where the system cannot resolve proxies itself, the user's settings choose: the script's
// answer (read over https here), else the named proxy with its bypass list, else none.
TEST_F(WindowsClientTest, TheUsersProxySettingsChooseTheProxy) {
  using system_proxy::UserSettings;
  const std::string url = "https://recette.example/api/desktop/v1/x";
  const auto user_proxy = [&](const UserSettings& settings) {
    return system_proxy::user_proxy(settings, url, std::chrono::steady_clock::now() + 10s);
  };
  EXPECT_FALSE(user_proxy({})->proxy) << "nothing set: a direct connection";

  UserSettings named;
  named.proxy = L"127.0.0.1:3128";
  named.bypass = L"<local>";
  auto choice = user_proxy(named);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->proxy, std::optional<std::wstring>(L"127.0.0.1:3128"));
  EXPECT_EQ(choice->bypass, std::optional<std::wstring>(L"<local>"));

  UserSettings script = named;
  script.config_url = win32::widen(server.origin() + "/pac?proxy=127.0.0.1:8080");
  choice = user_proxy(script);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->proxy, std::optional<std::wstring>(L"127.0.0.1:8080")) << "the script's answer";

  script.config_url = win32::widen(server.origin() + "/missing.pac");
  const auto started = std::chrono::steady_clock::now();
  choice = user_proxy(script);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->proxy, std::optional<std::wstring>(L"127.0.0.1:3128")) << "a script that cannot be read";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A configuration script is fetched once for an origin, not once a request; a script server
// that never answers, or trickles its script (a byte every 250 ms), holds the request's choice
// of a proxy no longer than its limit or its cancellation, and once the fetch's own time is
// past, the next request goes on with the named proxy without waiting for it.
TEST_F(WindowsClientTest, AProxyScriptIsFetchedOnceAndWaitedForWithinTheLimits) {
  using system_proxy::Unanswered;
  using system_proxy::UserSettings;
  using std::chrono::steady_clock;
  const std::string address = "https://recette.example/api/desktop/v1/";
  UserSettings settings;
  settings.proxy = L"127.0.0.1:3128";

  const long scripts = counter("scripts").value_or(-1);
  ASSERT_GE(scripts, 0);
  settings.config_url = win32::widen(server.origin() + "/pac?proxy=127.0.0.1:8080&once");
  for (const char* path : {"profile", "heartbeat?at=1", "profile"}) {
    auto choice = system_proxy::user_proxy(settings, address + path, steady_clock::now() + 20s);
    ASSERT_TRUE(choice) << path;
    EXPECT_EQ(choice->proxy, std::optional<std::wstring>(L"127.0.0.1:8080")) << path;
  }
  EXPECT_EQ(counter("scripts"), scripts + 1) << "the script was fetched again for the same origin";

  struct Case {
    const char* what;
    const char* script;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> cancel_at;
    Unanswered why;
  };
  const Case cases[] = {
      {"a script server that never answers", "/pac-silent?1", 2s, {}, Unanswered::TimedOut},
      {"a script server that never answers, cancelled", "/pac-silent?2", 30s, 500ms, Unanswered::Cancelled},
      {"a script that trickles", "/pac-trickle?proxy=127.0.0.1:8080", 2s, {}, Unanswered::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings.config_url = win32::widen(server.origin() + c.script);
    win32::OwnedHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(wake);
    const auto started = steady_clock::now();
    std::thread cancel([&] {
      if (!c.cancel_at) return;
      std::this_thread::sleep_for(*c.cancel_at);
      ::SetEvent(wake.get());
    });
    auto choice = system_proxy::user_proxy(settings, address, started + c.limit, wake.get());
    const auto took = steady_clock::now() - started;
    cancel.join();
    ASSERT_FALSE(choice) << "a choice before the script came";
    EXPECT_EQ(choice.error(), c.why);
    const auto ends = c.cancel_at.value_or(c.limit);
    EXPECT_GE(took, ends - 100ms);
    EXPECT_LT(took, ends + 10s) << "the script server's time, not the limit";
    if (!c.cancel_at) {
      auto next = system_proxy::user_proxy(settings, address, steady_clock::now() + 20s, wake.get());
      ASSERT_TRUE(next) << "the next request waited for the script again";
      EXPECT_EQ(next->proxy, std::optional<std::wstring>(L"127.0.0.1:3128"));
    }
  }
}

TEST_F(WindowsClientTest, OnlyHttpsIsSpoken) {
  for (const std::string url : {"http://localhost:1/echo", "ftp://localhost/x", "not a url"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(client().send_blocking({.method = "GET", .url = url}));
  }
}

// The roots of the client alone: a server whose chain ends in a root that the system's store
// trusts (both test CAs are in the user's root store of the prefix) but the client's roots do
// not is refused before anything of the request is sent (base/https_peers_test.cpp reads the
// server's log of it).
TEST_F(WindowsClientTest, OnlyTheClientsOwnRootsAreTrusted) {
  const std::string untrusted = "certificate not issued by a trusted authority";
  // The CA file of a test build.
  auto refused = client().send_blocking({.method = "GET", .url = server.other_origin() + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), untrusted);
  const Client other = *Client::build(runtime, {.ca_file = server.other_ca_file()});
  auto accepted = other.send_blocking({.method = "GET", .url = server.other_origin() + "/x"});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(text_of(*accepted), "other");
  EXPECT_FALSE(other.send_blocking({.method = "GET", .url = server.origin() + "/echo"}));

  // The built-in set of public roots, which knows neither test CA.
  const Client built_in = *Client::build(runtime, {});
  for (const auto& origin : {server.origin(), server.other_origin()}) {
    auto sent = built_in.send_blocking({.method = "GET", .url = origin + "/x"});
    ASSERT_FALSE(sent) << origin;
    EXPECT_EQ(sent.error(), untrusted) << origin;
  }

  // A set given in place of the built-in one (as the build embeds it, made here of a test CA):
  // its servers are trusted, no other.
  const Client own = *Client::build(runtime, {.roots = testing::read_text(server.ca_file())});
  auto echo = own.send_blocking({.method = "GET", .url = server.origin() + "/echo"});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->status, 200);
  auto elsewhere = own.send_blocking({.method = "GET", .url = server.other_origin() + "/x"});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), untrusted);
}

TEST_F(WindowsClientTest, ACancelledRequestEndsAtOnceAndItsConnectionCloses) {
  const long held = counter("held").value_or(-1);
  const long closed = counter("closed").value_or(-1);
  ASSERT_GE(held, 0);
  Runtime one{1, 1};
  const Client only = *Client::build(one, {.ca_file = server.ca_file(), .stall = 3s});
  auto cancellation = std::make_shared<Cancellation>();
  auto sent = asio::co_spawn(
      one.context(), only.send({.method = "GET", .url = server.origin() + "/silent", .cancellation = cancellation}),
      asio::use_future);
  ASSERT_TRUE(counter_reaches("held", held + 1));
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancellation->cancel();
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s) << "ended at once, not at the stall limit";
  auto reply = sent.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "request cancelled");
  // The connection is closed with the exchange.
  EXPECT_TRUE(counter_reaches("closed", closed + 1)) << "the connection was left open";

  // The thread is free for the next request.
  auto next = asio::co_spawn(one.context(), only.send({.method = "GET", .url = server.origin() + "/bytes/3"}),
                             asio::use_future);
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(next.get());

  // Cancelled before it starts: it never connects.
  auto early = std::make_shared<Cancellation>();
  early->cancel();
  auto never = only.send_blocking({.method = "GET", .url = server.origin() + "/silent", .cancellation = early});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "request cancelled");
  EXPECT_EQ(counter("held"), held + 1);
}

}  // namespace
}  // namespace kadrel::http
