#pragma once
// The signed health upload to the agent API and the health contract of its reply.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "health/neighbours.hpp"
#include "app/health_records.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

inline constexpr std::size_t kHealthReplyLimit = 32'768;
inline constexpr std::size_t kMaxAlerts = 200;
inline constexpr std::uint64_t kDefaultNoticeCooldown = 86'400;
// One stalled exchange must not stop supervision: an expiry counts as a transport failure.
inline constexpr std::chrono::milliseconds kUploadTotalLimit{60'000};
// A back end that takes the connection but never finishes the handshake fails early.
inline constexpr std::chrono::milliseconds kUploadConnectLimit{15'000};

struct UploadAccepted {
  // The reply's alerts; none when it held more than 200.
  std::optional<std::vector<Alert>> alerts = std::vector<Alert>{};
  std::uint64_t cooldownSeconds = kDefaultNoticeCooldown;
};
using UploadOutcome = Result<UploadAccepted>;

// The body: every key at every level in byte order, compact.
Json health_upload_json(const Enrollment& enrollment, const DeviceHealth& health,
                        const Preferences& preferences, const std::optional<std::string>& simulation);
Result<std::string> health_upload_body(const Enrollment& enrollment, const DeviceHealth& health,
                                       const Preferences& preferences,
                                       const std::optional<std::string>& simulation);

// The standard reason phrase of a status code, from a fixed table ("<unknown status code>"
// for a code without one); the server's own phrase is never used.
std::string_view reason_phrase(unsigned status);
// The sentence of a refused status (outside 200 to 299).
std::string refused_status_sentence(unsigned status);

// Checks a 2xx reply's body against the health contract.
UploadOutcome read_health_reply(std::string_view body);
std::uint64_t notice_cooldown(const Json& reply);
std::optional<std::vector<Alert>> reply_alerts(const Json& reply);

// One upload, journalled; it holds no lock.
Task<UploadOutcome> send_health_upload(App& app, const Enrollment& enrollment,
                                       const DeviceHealth& health, const Preferences& preferences);
// The same with its total time limit and nonce source given.
Task<UploadOutcome> send_health_upload_with(App& app, const Enrollment& enrollment,
                                            const DeviceHealth& health, const Preferences& preferences,
                                            std::chrono::milliseconds limit,
                                            std::function<Result<std::string>()> nonce);

}  // namespace kadrel::health
