#pragma once
// The agent API of the fake back end: enrollment with single-use 64-hex codes, and the signed
// heartbeat and session start. Signatures are checked here with OpenSSL directly, over the
// raw bytes received.
//
//   FakeBackend server;
//   auto desktop = DesktopBackend::install(server);
//   auto agent = AgentBackend::install(server, desktop);  // also answers device/enrollment
//   server.start();
//   agent->open_session();      // the next heartbeat reports WAITING_CONSENT
//   agent->give_consent();      // AUTHORIZED, then ACTIVE once the program confirms the start
//   agent->grant_guidance(frame);  // ACTIVE with a grant and a guide frame
//   agent->expire();            // the session has ended
//
// Every refused request leaves its reason in `rejections`.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend/desktop_routes.hpp"
#include "support/fake_backend/fake_backend.hpp"

namespace kadrel::testing {

class AgentBackend {
 public:
  enum class Stage { None, WaitingConsent, Authorized, Active, Expired };

  static std::shared_ptr<AgentBackend> install(FakeBackend& server,
                                               std::shared_ptr<DesktopBackend> desktop = nullptr);

  // A fresh single-use code, as device/enrollment gives it.
  std::string issue_enrollment_token();

  void open_session(std::string id = "sess-1");
  void give_consent();
  void grant_guidance(nlohmann::ordered_json frame, std::string grant_id = "grant-1");
  void expire();

  Stage stage();
  std::vector<std::string> rejections_seen();
  std::optional<std::string> last_stopped_session();
  std::vector<std::string> enrolled_devices();

  // Called with `mutex` held as each heartbeat is answered, before its session record is
  // written: a scenario may publish a guide frame made at that moment.
  std::function<void(AgentBackend&)> before_heartbeat_reply;

  // The back end's clock for the timestamp window (Unix milliseconds); the system's by default.
  std::function<std::int64_t()> now_ms;
  std::int64_t window_ms = 300'000;
  bool transport_enabled = true;

  std::mutex mutex;
  std::set<std::string> tokens;                  // issued, not yet used
  std::map<std::string, std::string> devices;    // device id -> public key text
  std::set<std::string> nonces;                  // seen
  std::vector<std::string> rejections;
  std::optional<std::string> stopped_session;
  Stage current = Stage::None;
  std::string session_id = "sess-1";
  std::optional<std::string> grant_id;
  std::optional<nlohmann::ordered_json> frame;
  int next_device = 1;
  std::shared_ptr<DesktopBackend> desktop;
};

// The check of a signed agent request, from the raw request: the three headers, no account
// token, the timestamp window, a nonce seen once, an enrolled device in the body and the
// Ed25519 signature over method, path, timestamp, nonce and the body's SHA-256. The device id
// with `body` parsed, or nothing with `reason` set. The caller holds `state.mutex`.
std::optional<std::string> check_signed_agent_request(AgentBackend& state, const RecordedRequest& request,
                                                      nlohmann::ordered_json& body, std::string& reason);

void install_agent_routes(FakeBackend& server);

}  // namespace kadrel::testing
