#pragma once
// The tests' side of the local HTTPS server (support/https_server.py, started and stopped by
// CTest around them): its ports and origins, its two test CAs (on Windows put in the current
// user's root store of the Wine prefix), and its counters.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/system.hpp"

namespace kadrel::testing {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LocalHttps {
 public:
  explicit LocalHttps(std::string folder) : folder_(std::move(folder)) {
    std::ifstream ports(folder_ + "/ports");
    std::string name;
    int number = 0;
    while (ports >> name >> number) ports_[name] = number;
    ready_ = !ports_.empty() && trust_in_user_store(ca_file()) && trust_in_user_store(other_ca_file());
  }

  bool ready() const { return ready_; }
  // The port the server named `name` in its list; 0 when it has none of that name.
  int port(const std::string& name) const {
    const auto found = ports_.find(name);
    return found == ports_.end() ? 0 : found->second;
  }
  std::string ca_file() const { return folder_ + "/ca.pem"; }
  std::string other_ca_file() const { return folder_ + "/other-ca.pem"; }
  // Served under ca.pem.
  std::string origin() const { return at(port("trusted")); }
  // Served under other-ca.pem, which the user's store trusts too.
  std::string other_origin() const { return at(port("other")); }
  // A listener that never accepts.
  std::string silent_origin() const { return at(port("silent")); }
  // Under ca.pem: a certificate past its end, and one for another name.
  std::string expired_origin() const { return at(port("expired")); }
  std::string wrong_name_origin() const { return at(port("wrong-name")); }
  // The port `name` of the server (see its docstring), asked for as `host`.
  std::string origin_of(const std::string& name, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port(name));
  }
  // Copies of ca.pem and of a root of the ca-certificates package on keys of their own.
  std::string forged_ca_file() const { return folder_ + "/forged-ca.pem"; }
  std::string forged_root_file() const { return folder_ + "/forged-root.pem"; }
  // The other CA and both copies, as one PEM file and as a folder of hashed names: what a user
  // would give the system's other programs to trust.
  std::string user_roots_file() const { return folder_ + "/user-roots.pem"; }
  std::string user_roots_folder() const { return folder_ + "/user-roots"; }
  // HTTP proxies as "host:port": one that opens tunnels, one that asks for a Basic login, and one
  // that inspects (it answers CONNECT itself with a localhost certificate under other-ca.pem).
  std::string tunnel_proxy() const { return "127.0.0.1:" + std::to_string(port("tunnel")); }
  std::string tunnel_login_proxy() const { return "127.0.0.1:" + std::to_string(port("tunnel-login")); }
  std::string inspecting_proxy() const { return "127.0.0.1:" + std::to_string(port("inspect")); }
  // Another proxy that opens tunnels, for the requests the client must refuse past the tunnel.
  std::string refused_tunnel_proxy() const { return "127.0.0.1:" + std::to_string(port("tunnel-refused")); }

  // Polls one of the server's counters (`read` gets it, a GET of origin()/<name>) until it
  // reaches `at_least`, for at most `limit`; the server tells no client when it counted.
  static bool wait_until(const std::function<std::optional<long>()>& read, long at_least,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto ends = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < ends) {
      if (const auto value = read(); value && *value >= at_least) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static std::string at(int port) { return "https://localhost:" + std::to_string(port); }

  std::string folder_;
  std::map<std::string, int> ports_;
  bool ready_ = false;
};

}  // namespace kadrel::testing
