#pragma once
// The steps of a CONNECT tunnel through a proxy that may ask for the user's own logon (the
// Windows exchange, http_schannel.cpp): what each CONNECT carries and what the proxy's reply to
// it means, over as many connections as the proxy's logon needs. The logon itself is the
// system's security packages' (SSPI on Windows, proxy_login_windows.cpp), behind `Logon`.
//
// - Only Negotiate and NTLM are answered, in that order of preference, as the system's own
//   clients answer them: never Basic or Digest, which would need a password the program does not
//   have. A scheme is chosen at the proxy's first 407 among those it offers (each challenge of
//   every Proxy-Authenticate line) and the logon can give; none is an end.
// - Once a logon is under way on a connection, a 407 must carry the chosen scheme's challenge,
//   answered by the logon's next token; a 407 without it refuses the logon.
// - A proxy that ends the connection after a 407 (the connection's end, `Connection: close`, or
//   a reply not read to its end) is met on a new connection, whose first CONNECT carries the
//   first token of a new logon under the scheme already chosen.
// - At most kTunnelLegs CONNECTs on a connection and kTunnelConnections connections: a proxy
//   that keeps asking is refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/http_reply.hpp"
#include "base/text.hpp"

namespace kadrel::http::detail {

inline constexpr int kTunnelLegs = 4;
inline constexpr int kTunnelConnections = 3;
inline constexpr const char* kLogonNotGiven = "the proxy asks for a login the user's logon cannot give";
inline constexpr const char* kProxyClosed = "the proxy closed the connection";

// The user's own logon, as the system's security packages give it.
class Logon {
 public:
  virtual ~Logon() = default;
  // Takes the user's credentials for the package `scheme` ("Negotiate" or "NTLM"), dropping any
  // taken before; false when the user's logon has none for it.
  virtual bool take(std::string_view scheme) = 0;
  // The next token of the logon, for the service `target` ("HTTP/" and the proxy's host): with
  // no challenge, the first token of a new logon (any under way is dropped); else the answer to
  // the proxy's `challenge`. Nothing when the package refuses.
  virtual std::optional<Bytes> next(std::span<const std::uint8_t> challenge, const std::string& target) = 0;
};

// One challenge of a Proxy-Authenticate line: its scheme and what follows it (a token, or
// parameters), without the blanks around.
struct Challenge {
  std::string scheme;
  std::string rest;
};
// The challenges of a 407's Proxy-Authenticate lines, in order (a line may hold several,
// separated by commas).
std::vector<Challenge> proxy_challenges(const std::vector<Header>& headers);

class ProxyLogin {
 public:
  ProxyLogin(std::unique_ptr<Logon> logon, std::string proxy_host);
  ProxyLogin(const ProxyLogin&) = delete;
  ProxyLogin& operator=(const ProxyLogin&) = delete;
  ~ProxyLogin();

  struct Step {
    enum class Next {
      Send,       // send a CONNECT carrying `authorization` when it is set
      Open,       // the tunnel is open
      Reconnect,  // connect to the proxy again, then call `connected`
      Fail,       // give up, for `failure`
    };
    Next next = Next::Fail;
    std::optional<std::string> authorization;  // a Proxy-Authorization value
    std::string failure;
  };

  // A connection to the proxy is made: its first CONNECT.
  Step connected();
  // The proxy's final reply to the last CONNECT, and whether the connection ended with it (or it
  // was not read to its end).
  Step replied(const ReplyHead& head, bool connection_ended);
  // The connection ended before a reply to the last CONNECT came.
  Step lost();

 private:
  Step send(std::string_view scheme, std::optional<Bytes> token);
  Step reconnect();

  std::unique_ptr<Logon> logon_;
  std::string target_;
  std::string scheme_;    // chosen at the proxy's first 407
  bool under_way_ = false;  // the last CONNECT carried a token of this connection's logon
  int legs_ = 0;            // CONNECTs on this connection
  int connections_ = 0;
};

// The logon a tunnel answers its proxy with (the Windows exchange; proxy_login_windows.cpp): the
// current user's, through SSPI, or what `replace_logon` gave in its place.
std::unique_ptr<Logon> tunnel_logon();
// Makes the logon of the tunnels opened from now on with `maker` (a test's stand-in); an empty
// function gives the user's back.
void replace_logon(std::function<std::unique_ptr<Logon>()> maker);

}  // namespace kadrel::http::detail
