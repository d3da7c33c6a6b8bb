#pragma once
// The health upload and the notifications of the fake back end.
//
//   FakeBackend server;
//   auto desktop = DesktopBackend::install(server);
//   auto agent = AgentBackend::install(server, desktop);
//   auto health = FakeHealthBackend::install(server, agent, desktop);
//   server.start();
//
// POST /api/agent/health
//   The signed request is checked from the raw bytes as the agent routes check theirs (headers,
//   timestamp window, nonce seen once, body hash, Ed25519 signature of an enrolled device; a
//   refusal answers 401). Then the body (a refusal answers 400): compact, keys in byte order at
//   every level, exactly the five top-level keys, the build's identity in `client`, `health` an
//   object of the 18 fields when `monitoringEnabled` is true and null when it is false. Every
//   refusal leaves its reason in `rejections`; every accepted upload is kept in `uploads`.
//   The answer is the health contract with `alerts` (kept for every reply) followed by the
//   one-shot `next_alerts`, and a `policy` when `cooldown_seconds` is set. Scripted answers
//   replace the contract, in order, after the checks: `script_upload` (any status or body, for
//   example `contract_reply_of_size(32'769)`) and `hang_next_upload`.
//
// GET /api/desktop/v1/notifications[?deviceId=ID]
//   The bearer is checked as the desktop routes check it (a token the back end did not issue or
//   revoked: 401, which signs the program out through its relay). Lists {"notifications":[...]}:
//   every entry of `notifications` without a `deviceId` member, and those whose `deviceId`
//   equals the query's. Each fetch's query device (or none) is kept in `fetches`.
// POST /api/desktop/v1/notifications[?deviceId=ID] with {"notificationId": ID}
//   A read report: kept in `reads`, the entry's `readAt` set, answers {"ok":true}; an unknown
//   id answers 404. Scripted answers (`script_fetch`, `script_read`) come after the bearer check.
//
// For an end-to-end back end: `alert_in_next_reply(...)` puts one alert in the next accepted
// health reply; `add_notification(...)` lists one unread notification. Both may be called from
// any thread while the server runs.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend/agent_routes.hpp"
#include "support/fake_backend/desktop_routes.hpp"
#include "support/fake_backend/fake_backend.hpp"

namespace kadrel::testing {

inline constexpr const char* kHealthRoute = "/api/agent/health";
inline constexpr const char* kNotificationsRoute = "/api/desktop/v1/notifications";

class FakeHealthBackend {
 public:
  static std::shared_ptr<FakeHealthBackend> install(FakeBackend& server, std::shared_ptr<AgentBackend> agent,
                                                    std::shared_ptr<DesktopBackend> desktop);

  struct Upload {
    std::string deviceId;
    std::string body;  // the raw bytes received
    nlohmann::ordered_json json;
    std::string timestamp;
    std::string nonce;
  };
  struct ReadReport {
    std::string id;
    std::optional<std::string> deviceId;  // of the query
    bool operator==(const ReadReport&) const = default;
  };

  // ---- for tests and end-to-end back ends (each takes the lock) ----
  void alert_in_next_reply(std::string id, std::string type, std::optional<std::string> volume_id,
                           std::string severity);
  void add_notification(std::string id, std::string title, std::string message,
                        std::string section = "Accueil", std::string type = "INFORMATION",
                        std::optional<std::string> device_id = std::nullopt);
  void script_upload(Reply reply);
  // The next upload waits, after its checks, until the returned gate opens or the server stops.
  std::shared_ptr<Gate> hang_next_upload();
  void script_fetch(Reply reply);
  void script_read(Reply reply);

  std::vector<Upload> uploads_seen();
  std::vector<std::string> rejections_seen();
  std::vector<std::optional<std::string>> fetches_seen();
  std::vector<ReadReport> reads_seen();

  // An accepted reply padded to exactly `bytes` bytes (at least 200).
  static std::string contract_reply_of_size(std::size_t bytes);

  // ---- state; change it under `mutex` ----
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> alerts;       // in every accepted reply
  std::vector<nlohmann::ordered_json> next_alerts;  // in the next accepted reply only
  std::optional<std::int64_t> cooldown_seconds;     // policy.notificationCooldownSeconds
  std::vector<nlohmann::ordered_json> notifications;
  std::deque<Reply> upload_script;
  std::deque<Reply> fetch_script;
  std::deque<Reply> read_script;
  std::vector<Upload> uploads;
  std::vector<std::string> rejections;
  std::vector<std::optional<std::string>> fetches;
  std::vector<ReadReport> reads;

  FakeBackend* server = nullptr;
  std::shared_ptr<AgentBackend> agent;
  std::shared_ptr<DesktopBackend> desktop;
};

// The fake-backend program's set: desktop, agent and health routes sharing their state.
void install_health_routes(FakeBackend& server);

}  // namespace kadrel::testing
