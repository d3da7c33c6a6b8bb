// The HTTPS client and the release channel's transport against the local test server
// (support/https_server.py), the same cases on both systems: the hostile replies of
// support/hostile_replies.json, servers that must receive nothing (a root the client does not
// trust though the user's store does, forged copies of a trusted root, a certificate past its
// end, for another name or of a weak key, TLS before 1.2, an inspecting proxy), what is accepted
// of a server's TLS (1.3, an IP literal, a renegotiation, records without data), the user's
// proxy (a tunnel, and one that asks for a login), a body that never ends, and name lookups that
// no DNS server answers.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/backend.hpp"
#include "base/http.hpp"
#include "base/http_exchange.hpp"
#include "support/local_https.hpp"
#include "support/system.hpp"
#include "updates/transport.hpp"

namespace kadrel::http {
namespace {

using namespace std::chrono_literals;

struct Row {
  std::string name;
  std::string what;
  std::string client;     // what send gives: its error, or the status and the body's state
  std::string reader;     // what read_json_response then says ("ok" for a value), when said
  std::string transport;  // what the release channel's get gives
  std::string ends;       // "before the stall", "at the stall", or nothing said
};

std::vector<Row> hostile_rows() {
  std::ifstream in(KADREL_HOSTILE_REPLIES, std::ios::binary);
  const auto table = nlohmann::json::parse(in);
  std::vector<Row> rows;
  for (const auto& row : table.at("rows")) {
    rows.push_back({row.at("name"), row.at("what"), row.at("client"), row.value("reader", ""), row.at("transport"),
                    row.value("ends", "")});
  }
  return rows;
}

std::string state_name(BodyState state) {
  switch (state) {
    case BodyState::Complete: return "Complete";
    case BodyState::TooLarge: return "TooLarge";
    case BodyState::Incomplete: return "Incomplete";
  }
  return "?";
}

class HttpsPeersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()) << "the local HTTPS server of " << KADREL_HTTPS_SERVER_FOLDER; }

  Client client(std::chrono::seconds stall = 20s, std::optional<std::string> ca_file = std::nullopt) const {
    return *Client::build(runtime, {.ca_file = ca_file.value_or(server.ca_file()), .stall = stall, .total = 60s});
  }
  // The release channel's transport; `public_roots`: trusting the built-in set.
  std::shared_ptr<updates::ChannelTransport> transport(std::chrono::seconds stall = 20s, bool public_roots = false) const {
    build_info::BackendConfig backend;
    backend.caFile = public_roots ? std::nullopt : std::optional<std::string>(server.ca_file());
    backend.connectSeconds = 10;
    backend.stallSeconds = static_cast<unsigned>(stall.count());
    return updates::make_https_transport(backend);
  }
  static std::string fetched(const Result<updates::FetchOutcome>& outcome) {
    if (!outcome) return outcome.error();
    return "fetched " + std::to_string(outcome->head.status);
  }
  // One of the server's counters, read over a client of its own (outside any proxy of a test).
  long counter(const std::string& path) const {
    auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/" + path});
    if (!reply || reply->status != 200) return -1;
    return std::stol(std::string(reply->body.begin(), reply->body.end()));
  }

  mutable Runtime runtime{1, 4};
  testing::LocalHttps server{KADREL_HTTPS_SERVER_FOLDER};
};

// Every row of the table, through the client (and the JSON reader after it) and through the
// release channel: a reply is read only whole and unambiguous, and ends within its limits.
TEST_F(HttpsPeersTest, HostileRepliesEndAsTheTableSays) {
  const auto rows = hostile_rows();
  ASSERT_GE(rows.size(), 10u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.what);
    const auto stall = row.ends == "at the stall" ? 2s : 20s;
    const std::string url = server.origin() + "/hostile/" + row.name;
    auto started = std::chrono::steady_clock::now();
    auto reply = client(stall).send_blocking({.method = "GET", .url = url});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply ? std::to_string(reply->status) + " " + state_name(reply->body_state) : reply.error(), row.client);
    if (reply && !row.reader.empty()) {
      const auto value = auth::read_json_response(*reply);
      EXPECT_EQ(value ? std::string("ok") : value.error(), row.reader);
    }
    const auto check_time = [&](const char* who) {
      if (row.ends == "before the stall") {
        EXPECT_LT(took, stall) << who << ": the stall guard ended it, not its end";
      }
      if (row.ends == "at the stall") {
        EXPECT_GE(took, stall - 200ms) << who;
        // The guard counts from the last byte: not seconds of averaging past it.
        EXPECT_LT(took, stall + 4s) << who;
      }
    };
    check_time("the client");

    started = std::chrono::steady_clock::now();
    const auto outcome = transport(stall)->get(url, 60s, [](const updates::ResponseHead&, auto) { return true; });
    took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(fetched(outcome), row.transport);
    check_time("the release channel");
  }
}

// A server the client refuses, for the same reason on both systems: nothing of a request (its
// line, its headers, the bearer, its body) reaches it, directly, through the release channel or
// through the user's proxy, while the client's TLS did reach it (the server counted its hellos;
// a client that never got there would pass the first check alone). The other CA and both forged
// roots are what the user's store trusts: on Windows the user's root store, on Linux the
// variables a user sets for the system's other programs, which the client ignores.
TEST_F(HttpsPeersTest, AServerOutsideTheRootsReceivesNothing) {
  struct Case {
    const char* what;
    const char* port;
    const char* refused;
    bool public_roots = false;  // the built-in set, not the test CA
    const char* host = "localhost";
  };
  const Case cases[] = {
      {"a root the user's store trusts and the client does not", "other", kUntrusted},
      {"a self-signed certificate", "self-signed", kUntrusted},
      {"a chain without its intermediate", "missing-intermediate", kUntrusted},
      {"a certificate past its end", "expired", kExpired},
      {"a certificate for another name", "wrong-name", kWrongName},
      {"a copy of the test CA (subject, serial number, key identifier) on a key of its own, sent by the server",
       "forged", kUntrusted},
      {"the same copy in the user's store, not sent", "forged-in-store", kUntrusted},
      {"a copy of a root of the built-in set on a key of its own, sent by the server", "forged-root", kUntrusted, true},
      {"the same copy in the user's store, not sent", "forged-root-in-store", kUntrusted, true},
      {"a leaf of a 1024-bit RSA key", "rsa-1024", kWeakKey},
      {"TLS 1.0 alone", "tls1.0", kHandshakeFailed},
      {"TLS 1.1 alone", "tls1.1", kHandshakeFailed},
      {"127.0.0.1 named by a DNS entry, not by an iPAddress one", "dns-ip", kWrongName, false, "127.0.0.1"},
  };
  ASSERT_TRUE(testing::trust_in_user_store(server.forged_ca_file()));
  ASSERT_TRUE(testing::trust_in_user_store(server.forged_root_file()));
  const testing::ScopedVariable file("SSL_CERT_FILE", server.user_roots_file().c_str());
  const testing::ScopedVariable folder("SSL_CERT_DIR", server.user_roots_folder().c_str());
  const testing::ScopedVariable bundle("CURL_CA_BUNDLE", server.user_roots_file().c_str());
  const auto error_of = [](const Result<Response>& reply) {
    return reply ? "status " + std::to_string(reply->status) : reply.error();
  };
  const auto any_piece = [](const updates::ResponseHead&, auto) { return true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(server.port(c.port), 0) << c.port;
    const std::string origin = server.origin_of(c.port, c.host);
    const long received = counter(std::string("received/") + c.port);
    const long hellos = counter(std::string("hellos/") + c.port);
    ASSERT_GE(received, 0);
    const Client refusing = c.public_roots ? *Client::build(runtime, {.stall = 20s, .total = 60s}) : client();
    Request bearer{.method = "GET", .url = origin + "/trust"};
    bearer.headers = {{"Authorization", "Bearer secret-token", true}};
    EXPECT_EQ(error_of(refusing.send_blocking(bearer)), c.refused);
    EXPECT_EQ(error_of(refusing.send_blocking({.method = "POST", .url = origin + "/trust", .body = R"({"secret":1})"})),
              c.refused);
    EXPECT_EQ(fetched(transport(20s, c.public_roots)->get(origin + "/installer.exe", 30s, any_piece)), "transfer failed");
    // Built-in roots (for the test CA's rows): refused too.
    EXPECT_FALSE(Client::build(runtime, {})->send_blocking(bearer));
    const long tunnels = counter("tunnels/tunnel-refused");
    {
      testing::ScopedUserProxy proxy(server.refused_tunnel_proxy());
      EXPECT_EQ(error_of(refusing.send_blocking(bearer)), c.refused) << "through the user's proxy";
    }
    EXPECT_GT(counter("tunnels/tunnel-refused"), tunnels) << "the request did not go through the user's proxy";
    EXPECT_EQ(counter(std::string("received/") + c.port), received) << "a byte of a request reached the server";
    EXPECT_GE(counter(std::string("hellos/") + c.port), hellos + 5) << "the client's TLS never reached the server";
  }
  // The logs do count: a client that trusts the other CA, or the forged root, is heard and
  // answered; and the real chain still is, the copies in the user's store notwithstanding.
  for (const auto& [port, ca_file] : {std::pair{"other", server.other_ca_file()},
                                      std::pair{"forged-root", server.forged_root_file()}}) {
    SCOPED_TRACE(port);
    const long before = counter(std::string("received/") + port);
    auto heard = client(20s, ca_file).send_blocking({.method = "GET", .url = server.origin_of(port) + "/x"});
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_EQ(std::string(heard->body.begin(), heard->body.end()), "other");
    EXPECT_GT(counter(std::string("received/") + port), before);
  }
  auto real = client().send_blocking({.method = "GET", .url = server.origin() + "/bytes/5"});
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(real->status, 200);
}

// What is accepted of a server's TLS, the same on both systems: TLS 1.3 alone, an IP literal
// named by an iPAddress entry, a renegotiation the server asks for in the middle of the body
// (the certificate shown again is judged again: another CA's cuts the reply there), and records
// of application data without data between the pieces of a reply (they are not the server's
// close). Wine's Schannel has no TLS 1.3 and cannot answer a renegotiation: the server of the
// first is refused there, and a renegotiation cuts the reply at once, saying why.
TEST_F(HttpsPeersTest, TheServersTlsIsReadTheSameOnBothSystems) {
  struct Case {
    const char* what;
    const char* port;
    std::string exchange;  // the status, the cut and its cause if any, and the body
    std::string under_wine;
    const char* host = "localhost";
  };
  const std::string twelve(12, 'x');
  const std::string whole = twelve + std::string(12, 'y');
  const std::string refused = std::string("200 cut (") + kRenegotiationRefused + ") " + twelve;
  const Case cases[] = {
      {"TLS 1.3 alone", "tls1.3", "200 other", kHandshakeFailed},
      {"127.0.0.1 named by an iPAddress entry", "ip-san", "200 other", "200 other", "127.0.0.1"},
      {"a renegotiation in the body", "renegotiate", "200 " + whole, refused},
      {"a renegotiation that shows another CA's certificate", "renegotiate-other",
       std::string("200 cut (") + kUntrusted + ") " + twelve, refused},
      {"a record without data before each piece", "empty-records", "200 " + whole, "200 " + whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(server.port(c.port), 0) << c.port;
    const std::string url = server.origin_of(c.port, c.host) + "/x";
    std::string body;
    const Outcome outcome = exchange({.url = url, .ca_file = server.ca_file(), .stall = 20s,
                                      .deadline = std::chrono::steady_clock::now() + 60s},
                                     [&body](const ReplyHead&, std::span<const std::uint8_t> piece) {
                                       body.append(piece.begin(), piece.end());
                                       return true;
                                     });
    const std::string got = outcome.failure ? *outcome.failure
                                            : std::to_string(outcome.head.status) +
                                                  (outcome.cut ? " cut (" + *outcome.cut + ")" : std::string()) + " " +
                                                  body;
    EXPECT_EQ(got, testing::under_wine() ? c.under_wine : c.exchange);
    const bool whole_reply = got.starts_with("200 ") && !outcome.cut;
    EXPECT_EQ(fetched(transport()->get(url, 30s, [](const updates::ResponseHead&, auto) { return true; })),
              whole_reply ? "fetched 200" : "transfer failed");
  }
}

// Behind a proxy that inspects the traffic (it answers the tunnel itself and shows a certificate
// of its own CA, which the user's store trusts), the request is refused before any of it goes.
TEST_F(HttpsPeersTest, BehindAnInspectingProxyNothingOfTheRequestLeaves) {
  const long before = counter("received/inspect");
  ASSERT_GE(before, 0);
  {
    testing::ScopedUserProxy proxy(server.inspecting_proxy());
    Request request{.method = "POST", .url = server.origin() + "/echo", .body = R"({"secret":1})"};
    request.headers = {{"Authorization", "Bearer secret-token", true}};
    auto refused = client().send_blocking(request);
    ASSERT_FALSE(refused) << "status " << refused->status;
    EXPECT_EQ(refused.error(), kUntrusted);
    EXPECT_FALSE(transport()->get(server.origin() + "/bytes/5", 30s, [](const updates::ResponseHead&, auto) { return true; }));
  }
  EXPECT_EQ(counter("received/inspect"), before) << "a byte of a request reached the inspecting proxy";
  EXPECT_GT(counter("tunnels/inspect"), 0) << "the client never met the inspecting proxy";
}

// The user's proxy carries the request through a tunnel; one that asks for a login the user's
// own logon cannot give (Basic) gets none, and the request fails.
TEST_F(HttpsPeersTest, TheUsersProxyCarriesTheRequestThroughATunnel) {
  const long tunnels = counter("tunnels/tunnel");
  const long asked = counter("tunnels/tunnel-login");
  ASSERT_GE(tunnels, 0);
  {
    testing::ScopedUserProxy proxy(server.tunnel_proxy());
    auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/bytes/5"});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), 5u);
    EXPECT_EQ(fetched(transport()->get(server.origin() + "/bytes/5", 30s,
                                       [](const updates::ResponseHead&, auto) { return true; })),
              "fetched 200");
  }
  EXPECT_EQ(counter("tunnels/tunnel"), tunnels + 2);
  {
    testing::ScopedUserProxy proxy(server.tunnel_login_proxy());
    EXPECT_FALSE(client().send_blocking({.method = "GET", .url = server.origin() + "/bytes/5"}));
  }
  EXPECT_GT(counter("tunnels/tunnel-login"), asked);
  EXPECT_EQ(counter("logins/tunnel-login"), 0) << "a login was sent to the proxy";
}

// A body that never ends, read by a receiver slower than the link (2 ms a piece: a slow disk
// under the release channel's download, which caps no body): bytes are always there to read, and
// still the deadline and the cancellation end the exchange, at about their time; without them
// it would run for as long as the server sends (two minutes).
TEST_F(HttpsPeersTest, ABodyThatNeverEndsStopsAtTheDeadlineAndTheCancellation) {
  const auto slow = [](const ReplyHead&, std::span<const std::uint8_t>) {
    std::this_thread::sleep_for(2ms);
    return true;
  };
  const auto endless = [&](std::chrono::milliseconds deadline, Cancellation* cancellation) {
    Exchange exchange{.url = server.origin() + "/endless", .ca_file = server.ca_file(), .connect = 10s, .stall = 20s};
    exchange.deadline = std::chrono::steady_clock::now() + deadline;
    exchange.cancellation = cancellation;
    return http::exchange(exchange, slow);
  };

  auto started = std::chrono::steady_clock::now();
  Outcome outcome = endless(2s, nullptr);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.failure, std::optional<std::string>("request past its time limit"));
  EXPECT_EQ(outcome.fault, Fault::TimedOut);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s) << "the 2 s deadline";

  Cancellation cancellation;
  started = std::chrono::steady_clock::now();
  std::thread cancel([&] {
    std::this_thread::sleep_for(1s);
    cancellation.cancel();
  });
  outcome = endless(60s, &cancellation);
  took = std::chrono::steady_clock::now() - started;
  cancel.join();
  EXPECT_EQ(outcome.failure, std::optional<std::string>("request cancelled"));
  EXPECT_EQ(outcome.fault, Fault::Cancelled);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 15s) << "the cancellation at 1 s";

  // The release channel's download, which the updater gives its time limit.
  started = std::chrono::steady_clock::now();
  const auto fetched = transport()->get(server.origin() + "/endless", 2s, [&](const updates::ResponseHead&, auto) {
    std::this_thread::sleep_for(2ms);
    return true;
  });
  took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(fetched ? "fetched" : fetched.error(), "timed out");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s) << "the 2 s time limit";
}

// Where no DNS server ever answers (support/private_resolver.sh runs this in a network of its
// own, whose resolver waits 30 s for a reply that never comes): the lookup of the server's name,
// or of the proxy's, ends at the connect limit, at the deadline or at the cancellation, each
// with its own failure, and within a bound well under the resolver's own wait.
TEST(HttpsLookup, ALookupNoServerAnswersEndsAtTheLimits) {
  const char* folder = std::getenv("KADREL_PRIVATE_RESOLVER");
  if (folder == nullptr) GTEST_SKIP() << "run in a network of its own by the https_lookup test";
  const auto queries = [&] {
    std::ifstream in(std::string(folder) + "/dns-queries");
    long count = 0;
    in >> count;
    return count;
  };
  Runtime runtime{1, 2};
  const std::string url = "https://kadrel-lookup.test/api/x";
  struct Case {
    const char* what;
    ClientOptions options;
    std::optional<std::string> proxy;
    std::optional<std::chrono::milliseconds> cancel_at;
    std::chrono::milliseconds ends;  // when the request should end
    const char* error;
  };
  const Case cases[] = {
      {"the connect limit", {.stall = 30s, .total = 30s, .connect_timeout = 1s}, {}, {}, 1s, "connection timed out"},
      {"the deadline", {.stall = 30s, .total = 1500ms}, {}, {}, 1500ms, "request past its time limit"},
      {"the cancellation", {.stall = 30s, .total = 30s}, {}, 500ms, 500ms, "request cancelled"},
      {"the proxy's name, at the connect limit",
       {.stall = 30s, .total = 30s, .connect_timeout = 1s},
       "kadrel-proxy.test:3128",
       {},
       1s,
       "connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<testing::ScopedUserProxy> proxy;
    if (c.proxy) proxy.emplace(*c.proxy);
    const long before = queries();
    auto cancellation = std::make_shared<Cancellation>();
    const auto started = std::chrono::steady_clock::now();
    std::thread cancel([&] {
      if (!c.cancel_at) return;
      std::this_thread::sleep_for(*c.cancel_at);
      cancellation->cancel();
    });
    auto reply = Client::build(runtime, c.options)->send_blocking({.method = "GET", .url = url, .cancellation = cancellation});
    const auto took = std::chrono::steady_clock::now() - started;
    cancel.join();
    ASSERT_FALSE(reply) << "status " << reply->status;
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_GE(took, c.ends - 100ms);
    EXPECT_LT(took, c.ends + 10s) << "the resolver's own wait, not the request's limit";
    EXPECT_GT(queries(), before) << "the lookup never reached the silent DNS server";
  }

  // The release channel's transport, given its connect limit.
  build_info::BackendConfig backend;
  backend.connectSeconds = 1;
  backend.stallSeconds = 30;
  const auto started = std::chrono::steady_clock::now();
  const auto fetched =
      updates::make_https_transport(backend)->get(url, 30s, [](const updates::ResponseHead&, auto) { return true; });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(fetched ? "fetched" : fetched.error(), "timed out");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 11s) << "the resolver's own wait, not the 1 s connect limit";
}

}  // namespace
}  // namespace kadrel::http
