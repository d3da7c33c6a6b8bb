#pragma once
// The desktop API of the fake back end: compatibility, the login page, the token exchange,
// bootstrap, logout, the relay's resources and the device enrollment code.
//
//   FakeBackend server;
//   auto desktop = DesktopBackend::install(server);   // routes added, state shared with them
//   server.start();
//
// The login page `/kadrel/connexion` checks its query (client_id "tuvik-kadrel", a loopback
// redirect_uri on 127.0.0.1 with path /tuvik-auth, a 43-character state and code_challenge, and
// nothing else) and answers 302 to the redirect URI with the same state and a fresh 43-character
// code bound to the challenge and the redirect URI; `deny_login` makes it redirect with
// error=access_denied instead. `auth/token` checks the version headers, the absence of a
// bearer, the code (once only), the redirect URI and SHA-256(verifier) against the challenge,
// and answers a 43-character "sessionToken". Every bearer route answers 401 to a token it did
// not issue or that was revoked.
//
// `fake_browser_login` plays the system's web view: it loads the login URL over HTTPS (trusting
// the server's CA) and follows the redirect into the program's loopback listener over plain
// HTTP, returning the listener's status and body.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend/fake_backend.hpp"

namespace kadrel::testing {

class DesktopBackend {
 public:
  static std::shared_ptr<DesktopBackend> install(FakeBackend& server);

  // Everything below may be changed by a test at any time.
  std::mutex mutex;
  nlohmann::ordered_json compatibility = {{"apiVersion", 1},
                                          {"healthProtocol", 1},
                                          {"environment", "recette"},
                                          {"minimumKadrelVersion", "0.3.0"}};
  nlohmann::ordered_json profile = default_profile();
  bool deny_login = false;
  std::string enrollment_token = "code-association-test";

  // Issued authorisation codes and tokens.
  struct PendingCode {
    std::string challenge;
    std::string redirect_uri;
    bool used = false;
  };
  std::map<std::string, PendingCode> codes;
  std::set<std::string> tokens;   // valid session tokens
  std::set<std::string> revoked;  // tokens given to logout

  // A token that bearer routes accept, without going through the login.
  std::string issue_token();
  bool token_valid(const std::string& token);
  // What every bearer route checks: the version headers and a bearer token it issued.
  bool accepts_bearer(const RecordedRequest& request);

  static nlohmann::ordered_json default_profile();
};

struct BrowserResult {
  long status = 0;          // status of the last response (the listener's, after the redirect)
  std::string body;
  std::string redirected_to;  // the Location the login page gave
  std::string error;        // transport failure, empty when none
};
BrowserResult fake_browser_login(const std::string& login_url, const std::string& ca_file);

// The name and value pairs of a form-encoded query, in order, decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

void install_desktop_routes(FakeBackend& server);

}  // namespace kadrel::testing
