// The steps of a tunnel through a proxy that asks for the user's logon, with a stand-in for the
// system's security packages: which scheme is answered, the token exchange, a proxy that ends the
// connection, and the bounds on a proxy that keeps asking.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_reply.hpp"
#include "base/proxy_login.hpp"
#include "base/text.hpp"

namespace kadrel::http::detail {
namespace {

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A logon for the packages it is given: "first <scheme>" starts a logon, "<scheme> answer to
// <challenge>" answers one. Every call is noted.
class StandInLogon final : public Logon {
 public:
  StandInLogon(std::set<std::string> packages, std::vector<std::string>& calls)
      : packages_(std::move(packages)), calls_(calls) {}

  bool take(std::string_view scheme) override {
    calls_.push_back("take " + std::string(scheme));
    taken_ = packages_.contains(std::string(scheme)) ? std::string(scheme) : std::string();
    started_ = false;
    return !taken_.empty();
  }
  std::optional<Bytes> next(std::span<const std::uint8_t> challenge, const std::string& target) override {
    calls_.push_back("next " + target);
    if (taken_.empty()) return std::nullopt;
    if (challenge.empty()) {
      started_ = true;
      return bytes_of("first " + taken_);
    }
    if (!started_) return std::nullopt;
    return bytes_of(taken_ + " answer to " + text_of(challenge));
  }

 private:
  std::set<std::string> packages_;
  std::vector<std::string>& calls_;
  std::string taken_;
  bool started_ = false;
};

// A step as a row names it: "send", "send <scheme> <token's text>", "open", "reconnect",
// "fail: <cause>".
std::string shown(const ProxyLogin::Step& step) {
  using Next = ProxyLogin::Step::Next;
  switch (step.next) {
    case Next::Open: return "open";
    case Next::Reconnect: return "reconnect";
    case Next::Fail: return "fail: " + step.failure;
    case Next::Send: break;
  }
  if (!step.authorization) return "send";
  const auto blank = step.authorization->find(' ');
  const auto token = base64_decode(step.authorization->substr(blank + 1));
  if (blank == std::string::npos || !token) return "send, not a scheme and a token: " + *step.authorization;
  return "send " + step.authorization->substr(0, blank) + " " + text_of(*token);
}

std::string challenge(std::string_view scheme, std::string_view token) {
  return "Proxy-Authenticate: " + std::string(scheme) + " " + base64_encode(bytes_of(token)) + "\r\n";
}

// One event of a tunnel and the step it must give.
struct Event {
  enum class Kind { Connected, Replied, Lost } kind;
  std::string head;  // Replied: the reply's status line and header lines, without the empty line
  bool ended = false;
  std::string step;
};
Event connected(std::string step) { return {Event::Kind::Connected, {}, false, std::move(step)}; }
Event replied(std::string head, std::string step, bool ended = false) {
  return {Event::Kind::Replied, std::move(head), ended, std::move(step)};
}
Event lost(std::string step) { return {Event::Kind::Lost, {}, false, std::move(step)}; }

const std::string k407 = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n";
const std::string kOk = "HTTP/1.1 200 Connection established\r\n";
const std::string kNtlm = "Proxy-Authenticate: NTLM\r\n";
const std::string kNotGiven = std::string("fail: ") + kLogonNotGiven;

TEST(ProxyLogin, TheStepsOfATunnelAsTheProxyAsks) {
  struct Row {
    const char* name;
    std::set<std::string> packages;  // what the user's logon gives
    std::vector<Event> events;
  };
  const std::vector<Row> rows = {
      {"no login asked", {"NTLM"}, {connected("send"), replied(kOk, "open")}},
      {"the first 407 offers schemes: Negotiate before NTLM, never Basic",
       {"Negotiate", "NTLM"},
       {connected("send"),
        replied(k407 + kNtlm + "Proxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: Negotiate\r\n",
                "send Negotiate first Negotiate"),
        replied(kOk, "open")}},
      {"the token exchange",
       {"NTLM"},
       {connected("send"), replied(k407 + kNtlm, "send NTLM first NTLM"),
        replied(k407 + challenge("NTLM", "c1"), "send NTLM NTLM answer to c1"), replied(kOk, "open")}},
      {"schemes and tokens in any letter case",
       {"NTLM"},
       {connected("send"), replied(k407 + "Proxy-Authenticate: ntlm\r\n", "send NTLM first NTLM"),
        replied(k407 + challenge("ntlm", "c1"), "send NTLM NTLM answer to c1")}},
      {"a proxy that closes after its first 407 and asks again on a new connection",
       {"NTLM"},
       {connected("send"), replied(k407 + kNtlm + "Connection: close\r\n", "reconnect"),
        connected("send NTLM first NTLM"), replied(k407 + challenge("NTLM", "c2"), "send NTLM NTLM answer to c2"),
        replied(kOk, "open")}},
      {"the connection's end after the first 407 (Proxy-Connection, or the reply's end)",
       {"NTLM"},
       {connected("send"), replied(k407 + kNtlm + "Proxy-Connection: Keep-Alive, Close\r\n", "reconnect"),
        connected("send NTLM first NTLM"), replied(k407 + challenge("NTLM", "c3"), "reconnect", true),
        connected("send NTLM first NTLM"), replied(k407 + challenge("NTLM", "c4"), "send NTLM NTLM answer to c4")}},
      {"a proxy that closes in the middle of the logon: a new logon on the new connection",
       {"NTLM"},
       {connected("send"), replied(k407 + kNtlm, "send NTLM first NTLM"),
        replied(k407 + challenge("NTLM", "c1") + "Connection: close\r\n", "reconnect"),
        connected("send NTLM first NTLM"), replied(k407 + challenge("NTLM", "c2"), "send NTLM NTLM answer to c2"),
        replied(kOk, "open")}},
      {"a proxy that refuses the new connection's logon",
       {"NTLM"},
       {connected("send"), replied(k407 + kNtlm + "Connection: close\r\n", "reconnect"),
        connected("send NTLM first NTLM"), replied(k407 + kNtlm, kNotGiven)}},
      {"a scheme the logon cannot give", {"NTLM"}, {connected("send"), replied(k407 + "Proxy-Authenticate: Negotiate\r\n", kNotGiven)}},
      {"the scheme the logon gives among those offered",
       {"NTLM"},
       {connected("send"), replied(k407 + "Proxy-Authenticate: Negotiate\r\n" + kNtlm, "send NTLM first NTLM")}},
      {"challenges on one line, a quoted comma in one",
       {"NTLM"},
       {connected("send"),
        replied(k407 + "Proxy-Authenticate: Basic realm=\"a, b\", charset = \"UTF-8\", NTLM\r\n", "send NTLM first NTLM"),
        replied(k407 + "Proxy-Authenticate: Basic realm=\"a\", " + challenge("NTLM", "c1").substr(20),
                "send NTLM NTLM answer to c1")}},
      {"Basic and Digest never answered",
       {"NTLM", "Negotiate", "Basic", "Digest"},
       {connected("send"),
        replied(k407 + "Proxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n",
                kNotGiven)}},
      {"a server's challenge in a proxy's 407 not answered",
       {"NTLM"},
       {connected("send"), replied(k407 + "WWW-Authenticate: NTLM\r\n", kNotGiven)}},
      {"a logon refused again without a challenge",
       {"NTLM"},
       {connected("send"), replied(k407 + kNtlm, "send NTLM first NTLM"), replied(k407 + kNtlm, kNotGiven)}},
      {"a challenge that is not base64",
       {"NTLM"},
       {connected("send"), replied(k407 + kNtlm, "send NTLM first NTLM"),
        replied(k407 + "Proxy-Authenticate: NTLM !!!\r\n", kNotGiven)}},
      {"a proxy that keeps asking on one connection: four CONNECTs at most",
       {"NTLM"},
       {connected("send"), replied(k407 + kNtlm, "send NTLM first NTLM"),
        replied(k407 + challenge("NTLM", "c1"), "send NTLM NTLM answer to c1"),
        replied(k407 + challenge("NTLM", "c2"), "send NTLM NTLM answer to c2"),
        replied(k407 + challenge("NTLM", "c3"), "fail: the proxy refused the tunnel (407)")}},
      {"a proxy that ends every connection after a 407: three connections at most",
       {"NTLM"},
       {connected("send"), replied(k407 + kNtlm, "reconnect", true), connected("send NTLM first NTLM"),
        replied(k407 + challenge("NTLM", "c1"), "reconnect", true), connected("send NTLM first NTLM"),
        replied(k407 + challenge("NTLM", "c2"), std::string("fail: ") + kProxyClosed, true)}},
      {"a proxy that ends every connection before its reply",
       {"NTLM"},
       {connected("send"), lost("reconnect"), connected("send"), lost("reconnect"), connected("send"),
        lost(std::string("fail: ") + kProxyClosed)}},
      {"another refusal of the tunnel",
       {"NTLM"},
       {connected("send"), replied("HTTP/1.1 403 Forbidden\r\n" + kNtlm, "fail: the proxy refused the tunnel (403)")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> calls;
    ProxyLogin login(std::make_unique<StandInLogon>(row.packages, calls), "proxy.example");
    for (std::size_t at = 0; at < row.events.size(); ++at) {
      const Event& event = row.events[at];
      SCOPED_TRACE("event " + std::to_string(at + 1));
      ProxyLogin::Step step;
      if (event.kind == Event::Kind::Connected) {
        step = login.connected();
      } else if (event.kind == Event::Kind::Lost) {
        step = login.lost();
      } else {
        const auto head = check_reply_head(event.head + "\r\n");
        ASSERT_TRUE(head) << event.head;
        step = login.replied(*head, event.ended);
      }
      EXPECT_EQ(shown(step), event.step);
    }
    // The logon is asked only for the packages it may answer, and for the proxy as the service.
    for (const auto& call : calls) {
      EXPECT_TRUE(call == "take Negotiate" || call == "take NTLM" || call == "next HTTP/proxy.example") << call;
    }
  }
}

TEST(ProxyLogin, TheChallengesOfEveryLineInOrder) {
  const std::vector<Header> headers = {
      {"Proxy-Authenticate", "Negotiate"},
      {"Content-Type", "text/html"},
      {"proxy-authenticate", "NTLM TlRMTVNTUAACAAAA=="},
      {"Proxy-Authenticate", R"(Basic realm="a, \"b\", c", charset="UTF-8", Digest realm="d",nonce="n")"},
      {"WWW-Authenticate", "NTLM"},
  };
  std::vector<std::string> read;
  for (const auto& c : proxy_challenges(headers)) read.push_back(c.scheme + "|" + c.rest);
  EXPECT_EQ(read, (std::vector<std::string>{"Negotiate|", "NTLM|TlRMTVNTUAACAAAA==",
                                            R"(Basic|realm="a, \"b\", c", charset="UTF-8")",
                                            R"(Digest|realm="d", nonce="n")"}));
}

}  // namespace
}  // namespace kadrel::http::detail
