// The steps of a tunnel through a proxy that asks for the user's logon (base/proxy_login.hpp).
#include "base/proxy_login.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/crypto.hpp"
#include "base/http_parts.hpp"

namespace kadrel::http::detail {

namespace {

constexpr std::array<std::string_view, 2> kSchemes = {"Negotiate", "NTLM"};

// The elements of a comma-separated list, commas inside a quoted string kept, each trimmed.
std::vector<std::string_view> list_elements(std::string_view list) {
  std::vector<std::string_view> elements;
  bool quoted = false;
  std::size_t from = 0;
  for (std::size_t at = 0; at <= list.size(); ++at) {
    if (at < list.size()) {
      const char c = list[at];
      if (quoted && c == '\\') {
        ++at;  // the escaped character, whatever it is
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (quoted || c != ',') continue;
    }
    const std::string_view element = trim_ows(list.substr(from, at - from));
    if (!element.empty()) elements.push_back(element);
    from = at + 1;
  }
  return elements;
}

// Whether the proxy ends the connection after this reply, as its Connection headers say.
bool says_close(const ReplyHead& head) {
  for (const auto& header : head.headers) {
    if (!iequals(header.name, "connection") && !iequals(header.name, "proxy-connection")) continue;
    for (const std::string_view option : list_elements(header.value)) {
      if (iequals(option, "close")) return true;
    }
  }
  return false;
}

void wipe_bytes(std::optional<Bytes>& bytes) {
  if (bytes) wipe(*bytes);
  bytes.reset();
}

}  // namespace

std::vector<Challenge> proxy_challenges(const std::vector<Header>& headers) {
  std::vector<Challenge> challenges;
  for (const auto& header : headers) {
    if (!iequals(header.name, "proxy-authenticate")) continue;
    for (const std::string_view element : list_elements(header.value)) {
      // A challenge starts with its scheme, a token, then a blank or nothing; an element that does
      // not ("name=value", "name = value") is a parameter of the challenge before it.
      const auto blank = std::min(element.find_first_of(" \t"), element.size());
      const std::string_view word = element.substr(0, blank);
      const std::string_view rest = trim_ows(element.substr(blank));
      if (std::ranges::all_of(word, is_token_char) && !rest.starts_with('=')) {
        challenges.push_back({std::string(word), std::string(rest)});
      } else if (!challenges.empty()) {
        auto& last = challenges.back().rest;
        last += last.empty() ? "" : ", ";
        last += element;
      }
    }
  }
  return challenges;
}

ProxyLogin::ProxyLogin(std::unique_ptr<Logon> logon, std::string proxy_host)
    : logon_(std::move(logon)), target_("HTTP/" + std::move(proxy_host)) {}

ProxyLogin::~ProxyLogin() = default;

ProxyLogin::Step ProxyLogin::connected() {
  ++connections_;
  legs_ = 1;
  under_way_ = false;
  if (scheme_.empty()) return {Step::Next::Send};
  // A proxy that ended the last connection in the middle of the logon: a new logon on this one.
  return send(scheme_, logon_->next({}, target_));
}

ProxyLogin::Step ProxyLogin::replied(const ReplyHead& head, bool connection_ended) {
  const long status = head.status;
  if (status >= 200 && status < 300) return {Step::Next::Open};
  if (status != 407) return {Step::Next::Fail, {}, "the proxy refused the tunnel (" + std::to_string(status) + ")"};
  const auto challenges = proxy_challenges(head.headers);
  std::optional<Bytes> token;
  if (!under_way_) {
    // The first 407: the first scheme it offers that the logon gives.
    for (const std::string_view scheme : kSchemes) {
      const bool offered = std::ranges::any_of(challenges, [&](const Challenge& c) { return iequals(c.scheme, scheme); });
      if (!offered || !logon_->take(scheme)) continue;
      token = logon_->next({}, target_);
      if (token && !token->empty()) {
        scheme_ = std::string(scheme);
        break;
      }
      token.reset();
    }
  } else {
    // The logon under way: the proxy's challenge in its scheme, answered. A 407 without one
    // refuses the logon.
    const auto challenge = std::ranges::find_if(
        challenges, [&](const Challenge& c) { return iequals(c.scheme, scheme_) && !c.rest.empty(); });
    if (challenge != challenges.end()) {
      if (auto bytes = base64_decode(challenge->rest)) token = logon_->next(*bytes, target_);
    }
  }
  if (!token || token->empty()) return {Step::Next::Fail, {}, kLogonNotGiven};
  if (connection_ended || says_close(head)) {
    // The proxy ends this connection: the logon starts again on a new one.
    wipe_bytes(token);
    return reconnect();
  }
  if (legs_ >= kTunnelLegs) {
    wipe_bytes(token);
    return {Step::Next::Fail, {}, "the proxy refused the tunnel (407)"};
  }
  ++legs_;
  return send(scheme_, std::move(token));
}

ProxyLogin::Step ProxyLogin::lost() { return reconnect(); }

ProxyLogin::Step ProxyLogin::send(std::string_view scheme, std::optional<Bytes> token) {
  if (!token || token->empty()) return {Step::Next::Fail, {}, kLogonNotGiven};
  under_way_ = true;
  Step step{Step::Next::Send, std::string(scheme) + " " + base64_encode(*token)};
  wipe_bytes(token);
  return step;
}

ProxyLogin::Step ProxyLogin::reconnect() {
  under_way_ = false;
  if (connections_ >= kTunnelConnections) return {Step::Next::Fail, {}, kProxyClosed};
  return {Step::Next::Reconnect};
}

}  // namespace kadrel::http::detail
