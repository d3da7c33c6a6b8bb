// The Windows tunnel through proxies of the local HTTPS server (support/https_server.py) that ask
// for an NTLM logon, with a stand-in for the user's logon in place of SSPI's (Wine has no NTLM
// logon): the logon given again on the connection after a proxy closed one, the bounds on a proxy
// that keeps asking, and no login for a proxy's Basic or for the server's own 401 and 407.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.hpp"
#include "base/proxy_login.hpp"
#include "support/local_https.hpp"
#include "support/system.hpp"
#include "updates/transport.hpp"

namespace kadrel::http {
namespace {

using namespace std::chrono_literals;

// NTLM alone, with the tokens the server's logon proxies take.
class StandInLogon final : public detail::Logon {
 public:
  explicit StandInLogon(std::atomic<int>& asked) : asked_(asked) {}
  bool take(std::string_view scheme) override {
    ++asked_;
    taken_ = scheme == "NTLM";
    return taken_;
  }
  std::optional<Bytes> next(std::span<const std::uint8_t> challenge, const std::string&) override {
    ++asked_;
    if (!taken_) return std::nullopt;
    const std::string token = challenge.empty() ? "first NTLM" : "NTLM answer to " + std::string(challenge.begin(), challenge.end());
    return Bytes(token.begin(), token.end());
  }

 private:
  std::atomic<int>& asked_;
  bool taken_ = false;
};

class ProxyLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << "the local HTTPS server of " << KADREL_HTTPS_SERVER_FOLDER;
    detail::replace_logon([this] { return std::make_unique<StandInLogon>(asked); });
  }
  void TearDown() override { detail::replace_logon({}); }

  Client client() const { return *Client::build(runtime, {.ca_file = server.ca_file(), .stall = 20s, .total = 60s}); }
  std::string proxy(const std::string& name) const { return "127.0.0.1:" + std::to_string(server.port(name)); }
  // One of the server's counters, read outside any proxy.
  long counter(const std::string& path) const {
    auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/" + path});
    if (!reply || reply->status != 200) return -1;
    return std::stol(std::string(reply->body.begin(), reply->body.end()));
  }

  std::atomic<int> asked{0};
  mutable Runtime runtime{1, 4};
  testing::LocalHttps server{KADREL_HTTPS_SERVER_FOLDER};
};

TEST_F(ProxyLogonTest, AProxyThatClosesAfterItsFirst407GetsTheLogonOnTheNextConnection) {
  const long connections = counter("connections/logon");
  const long tunnels = counter("tunnels/logon");
  const long logins = counter("logins/logon");
  ASSERT_GE(connections, 0);
  std::string fetched;
  {
    testing::ScopedUserProxy user_proxy(proxy("logon"));
    auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/bytes/5"});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), 5u);
    // The release channel's transport, on the same exchange.
    build_info::BackendConfig backend;
    backend.caFile = server.ca_file();
    const auto outcome = updates::make_https_transport(backend)->get(
        server.origin() + "/bytes/5", 30s, [](const updates::ResponseHead&, auto) { return true; });
    fetched = outcome ? "fetched " + std::to_string(outcome->head.status) : outcome.error();
  }
  EXPECT_EQ(fetched, "fetched 200");
  // Each: a CONNECT without a login, closed; then the first token and the answer on a new one.
  EXPECT_EQ(counter("connections/logon"), connections + 4);
  EXPECT_EQ(counter("tunnels/logon"), tunnels + 6);
  EXPECT_EQ(counter("logins/logon"), logins + 4);
}

TEST_F(ProxyLogonTest, AProxyThatKeepsAskingOrAsksForBasicIsRefused) {
  struct Case {
    const char* proxy;
    std::string error;
    long tunnels;      // CONNECTs it received
    long connections;  // connections it was given, where it counts them
  };
  const Case cases[] = {
      {"logon-insist", "the proxy refused the tunnel (407)", 4, 1},
      {"logon-closing", detail::kProxyClosed, 3, 3},
      {"tunnel-login", detail::kLogonNotGiven, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    const long tunnels = counter(std::string("tunnels/") + c.proxy);
    const long connections = c.connections < 0 ? 0 : counter(std::string("connections/") + c.proxy);
    const long logins = counter("logins/tunnel-login");
    std::string error;
    {
      testing::ScopedUserProxy user_proxy(proxy(c.proxy));
      auto reply = client().send_blocking({.method = "GET", .url = server.origin() + "/bytes/5"});
      error = reply ? "status " + std::to_string(reply->status) : reply.error();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(counter(std::string("tunnels/") + c.proxy), tunnels + c.tunnels);
    if (c.connections >= 0) {
      EXPECT_EQ(counter(std::string("connections/") + c.proxy), connections + c.connections);
    }
    EXPECT_EQ(counter("logins/tunnel-login"), logins) << "a login was sent for Basic";
  }
}

// Through a proxy the logon answers, the server's own requests for a login (401, and a 407 of
// its own past the tunnel) reach the caller as they came; the logon is asked for the tunnel alone.
TEST_F(ProxyLogonTest, AServersRequestForALoginIsNeverAnswered) {
  const long challenged = counter("challenged");
  const long answered = counter("answered");
  ASSERT_GE(challenged, 0);
  std::vector<int> asked_for;
  {
    testing::ScopedUserProxy user_proxy(proxy("logon"));
    for (const std::string path : {"/bytes/5", "/challenge?status=401", "/challenge?status=407"}) {
      SCOPED_TRACE(path);
      const int before = asked.load();
      auto reply = client().send_blocking({.method = "GET", .url = server.origin() + path});
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, path == "/bytes/5" ? 200 : std::stol(path.substr(path.find('=') + 1)));
      asked_for.push_back(asked.load() - before);
    }
  }
  EXPECT_EQ(counter("challenged"), challenged + 2) << "asked once each";
  EXPECT_EQ(counter("answered"), answered) << "a login was sent to the server";
  ASSERT_EQ(asked_for.size(), 3u);
  EXPECT_GT(asked_for[0], 0);
  EXPECT_EQ(asked_for[1], asked_for[0]) << "the logon was asked for the server's 401";
  EXPECT_EQ(asked_for[2], asked_for[0]) << "the logon was asked for the server's 407";
}

}  // namespace
}  // namespace kadrel::http
