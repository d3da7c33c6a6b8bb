#include <algorithm>

#include "auth/backend.hpp"
#include "engine/signed_request.hpp"
#include "health/texts.hpp"
#include "health/time_limit.hpp"
#include "health/upload.hpp"
#include "app/app.hpp"
#include "pilot/scenario.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::health {
namespace {

UploadOutcome retry(App& app, std::string sentence) {
  technical::record_diagnostic(app, texts::kEventHealthSend, texts::kOutcomeRetry);
  return fail(std::move(sentence));
}

}  // namespace

Task<UploadOutcome> send_health_upload(App& app, const Enrollment& enrollment, const DeviceHealth& health,
                                       const Preferences& preferences) {
  co_return co_await send_health_upload_with(app, enrollment, health, preferences, kUploadTotalLimit,
                                             engine::random_nonce);
}

Task<UploadOutcome> send_health_upload_with(App& app, const Enrollment& enrollment, const DeviceHealth& health,
                                            const Preferences& preferences, std::chrono::milliseconds limit,
                                            std::function<Result<std::string>()> nonce) {
  auto key = engine::load_enrolled_identity(app, enrollment.publicKey);
  if (!key) co_return fail(key.error());
  technical::record_diagnostic(app, texts::kEventSignature, texts::kOutcomeKeyVerified);
  const auto simulation = pilot::current_pilot_scenario(app);

  const engine::EnrollmentState enrolled{enrollment.deviceId, enrollment.serverBase, enrollment.publicKey};
  // A failing random source fails the preparation: no nonce of lesser quality is ever sent.
  auto request = engine::prepare_signed_agent_request(
      app, enrolled, texts::kHealthPath,
      [&] { return health_upload_body(enrollment, health, preferences, simulation); }, nonce);
  if (!request) co_return retry(app, request.error());
  auto client = auth::build_http_client(app);
  if (!client) co_return retry(app, client.error());

  http::Request wire;
  wire.method = "POST";
  wire.url = request->url;
  wire.headers = {{"content-type", "application/json"},
                  {"x-agent-timestamp", request->timestamp},
                  {"x-agent-nonce", request->nonce},
                  {"x-agent-signature", request->signature}};
  wire.body = request->body;
  wire.body_limit = kHealthReplyLimit;
  wire.stay_on_origin = true;  // a signed request never follows a redirect off its origin
  const http::Client bounded = client->with_connect_timeout(std::min(kUploadConnectLimit, limit));
  auto start = [&bounded, &wire](std::shared_ptr<http::Cancellation> cancellation) {
    wire.cancellation = std::move(cancellation);
    return bounded.send(std::move(wire));
  };
  auto sent = co_await within_time_limit(app.runtime, std::move(start), limit);
  if (!sent || !*sent) co_return retry(app, texts::kHealthTransport);
  const http::Response& response = **sent;
  technical::record_diagnostic(app, texts::kEventHealthHttp, texts::kOutcomeReceived,
                               static_cast<std::uint16_t>(response.status));
  if (!response.success()) co_return retry(app, refused_status_sentence(static_cast<unsigned>(response.status)));
  if (response.body_state == http::BodyState::TooLarge) co_return retry(app, texts::kHealthReplyTooLarge);
  if (response.body_state != http::BodyState::Complete) co_return retry(app, texts::kHealthReplyUnreadable);
  auto outcome = read_health_reply(as_text(response.body));
  if (!outcome) co_return retry(app, outcome.error());
  technical::record_diagnostic(app, texts::kEventHealthSend, texts::kOutcomeAccepted);
  co_return outcome;
}

}  // namespace kadrel::health
