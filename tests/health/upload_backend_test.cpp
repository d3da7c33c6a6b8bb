// The signed health upload against the fake back end's health route, which checks the request
// from the raw bytes it received.
#include <gtest/gtest.h>

#include "auth/backend.hpp"
#include "base/crypto.hpp"
#include "engine/enrollment.hpp"
#include "engine/signed_request.hpp"
#include "health/upload.hpp"
#include "backend_world.hpp"
#include "health_support.hpp"
#include "support/fake_backend/fake_backend.hpp"
#include "support/fake_backend/health_routes.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using namespace std::chrono_literals;
using kadrel::testing::FakeHealthBackend;
using kadrel::testing::journal;
using kadrel::testing::Reply;
using kadrel::testing::run_task;

class UploadTest : public ::testing::Test, protected kadrel::testing::HealthBackendWorld {
 protected:
  UploadTest() {
    auto state = run_task(*t->runtime, engine::enroll_with_token(t->app(), server.origin(),
                                                                 agent->issue_enrollment_token(), std::nullopt));
    EXPECT_TRUE(state) << state.error();
    enrolled = *state;
    enrollment = Enrollment{state->deviceId, state->serverBase, state->publicKey};
    health.deviceName = "poste";
    health.volumes = {Volume{"/", "FIXED", 3, 1, 33.33}};
  }
  UploadOutcome upload(Preferences preferences = {}, std::chrono::milliseconds limit = 10s,
                       std::function<Result<std::string>()> nonce = [] { return uuid_v4_compact(); }) {
    return run_task(*t->runtime, send_health_upload_with(t->app(), enrollment, health, preferences, limit, nonce));
  }

  engine::EnrollmentState enrolled;
  Enrollment enrollment;
  DeviceHealth health;
};

TEST_F(UploadTest, SignedRequestByteForByte) {
  backend->alert_in_next_reply("a", "STORAGE_WARNING", "/", "WARNING");
  {
    std::lock_guard<std::mutex> held(backend->mutex);
    backend->cooldown_seconds = 600;
  }
  auto outcome = upload();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(backend->rejections_seen().empty()) << backend->rejections_seen().front();
  EXPECT_EQ(outcome->cooldownSeconds, 600u);
  ASSERT_EQ(outcome->alerts->size(), 1u);
  EXPECT_EQ((*outcome->alerts)[0].volumeId, "/");
  auto requests = server.requests_to("/api/agent/health");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.body, *health_upload_body(enrollment, health, Preferences{}, std::nullopt));
  EXPECT_EQ(backend->uploads_seen().at(0).deviceId, enrollment.deviceId);
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  const auto at = std::find(names.begin(), names.end(), "content-type");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"content-type", "x-agent-timestamp", "x-agent-nonce", "x-agent-signature"}));
  EXPECT_FALSE(r.header("authorization"));
  EXPECT_EQ(*r.header("x-agent-timestamp"), std::to_string(now_unix_ms(t->clock)));
  EXPECT_EQ(r.header("x-agent-nonce")->size(), 32u);
  const std::string text = "POST\n/api/agent/health\n" + *r.header("x-agent-timestamp") + "\n" +
                           *r.header("x-agent-nonce") + "\n" + sha256_hex(as_bytes(r.body)).value();
  auto key = base64_decode(enrollment.publicKey);
  auto signature = base64_decode(*r.header("x-agent-signature"));
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(ed25519_verify(*key, as_bytes(text), *signature));
  EXPECT_EQ(journal(t->app()), (std::vector<std::string>{"SIGNATURE KEY_VERIFIED", "HEALTH_HTTP RECEIVED 200",
                                                          "HEALTH_SEND ACCEPTED"}));

  // Sharing off: only the fact that monitoring is off; the scripted alert was for one reply.
  Preferences off;
  off.healthSharingEnabled = false;
  auto second = upload(off);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->alerts->empty());
  const auto kept = backend->uploads_seen().at(1).json;
  EXPECT_TRUE(kept["health"].is_null());
  EXPECT_EQ(kept["monitoringEnabled"], false);
  EXPECT_TRUE(backend->rejections_seen().empty());
}

TEST_F(UploadTest, TheBackEndRefusesWhatTheProgramMustNeverSend) {
  auto good = upload();
  ASSERT_TRUE(good) << good.error();
  const auto sent = server.requests_to("/api/agent/health").at(0);
  auto client = auth::build_http_client(t->app());
  ASSERT_TRUE(client);
  auto replay = [&](std::string nonce) {
    http::Request request{.method = "POST", .url = server.origin() + "/api/agent/health", .body = sent.body};
    for (const char* name : {"content-type", "x-agent-timestamp", "x-agent-nonce", "x-agent-signature"}) {
      request.headers.push_back({name, name == std::string("x-agent-nonce") ? nonce : *sent.header(name)});
    }
    return client->send_blocking(request);
  };
  EXPECT_EQ(replay(*sent.header("x-agent-nonce"))->status, 401);
  EXPECT_EQ(replay("0123456789ab4def8123456789abcdef")->status, 401);

  // Signed correctly, but not the health body.
  const std::string fine = *health_upload_body(enrollment, health, Preferences{}, std::nullopt);
  std::string shared_anyway = fine;
  shared_anyway.replace(shared_anyway.find(R"("monitoringEnabled":true)"), 24, R"("monitoringEnabled":false)");
  const std::string unsorted = R"({"deviceId":")" + enrollment.deviceId +
                               R"(","client":{},"health":null,"intervalSeconds":300,"monitoringEnabled":false})";
  const std::string spaced = std::string(fine).insert(1, " ");
  for (const auto& body : {shared_anyway, unsorted, spaced}) {
    auto reply = run_task(*t->runtime, engine::send_signed_agent_request(t->app(), enrolled, "/api/agent/health",
                                                                        [body]() -> Result<std::string> { return body; }));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 400) << body.substr(0, 60);
  }
  EXPECT_EQ(backend->rejections_seen(),
            (std::vector<std::string>{"nonce déjà vu", "signature refusée", "santé envoyée sans partage",
                                      "clés non triées", "corps non compact"}));
  EXPECT_EQ(backend->uploads_seen().size(), 1u);
}

TEST_F(UploadTest, RefusalsAndReplyLimits) {
  struct Case {
    Reply reply;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {Reply::json(503, "{}"), "Supervision refusée par Tuvik (503 Service Unavailable)."},
      {Reply::json(426, "{}"), "Cette version de Kadrel est trop ancienne pour ce serveur. Installez la version compatible."},
      {Reply::empty(204), "Réponse santé invalide."},
      {Reply::json(200, FakeHealthBackend::contract_reply_of_size(32'768)), std::nullopt},
      {Reply::json(200, FakeHealthBackend::contract_reply_of_size(32'769)), "Réponse santé trop volumineuse."},
      // The signed request is never sent again to another origin, whatever the redirect.
      {Reply::redirect(307, server.localhost_origin() + "/api/agent/health"),
       "Connexion santé indisponible. Nouvelle tentative prévue."},
      {Reply::redirect(308, server.localhost_origin() + "/api/agent/health"),
       "Connexion santé indisponible. Nouvelle tentative prévue."},
  };
  for (const auto& c : cases) {
    backend->script_upload(c.reply);
    auto outcome = upload();
    EXPECT_EQ(outcome ? std::nullopt : std::optional<std::string>(outcome.error()), c.sentence);
  }
  EXPECT_EQ(FakeHealthBackend::contract_reply_of_size(32'769).size(), 32'769u);
  EXPECT_EQ(journal(t->app()).back(), "HEALTH_SEND RETRY");
  EXPECT_EQ(backend->uploads_seen().size(), std::size(cases));
}

TEST_F(UploadTest, StalledExchangeAndFailedNonce) {
  auto gate = backend->hang_next_upload();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(upload({}, 300ms).error(), "Connexion santé indisponible. Nouvelle tentative prévue.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  gate->open();

  server.clear_requests();
  auto refused = upload({}, 10s, []() -> Result<std::string> { return fail("random source unavailable"); });
  EXPECT_FALSE(refused);
  EXPECT_TRUE(server.requests_to("/api/agent/health").empty()) << "no request without a strong nonce";
  EXPECT_EQ(journal(t->app()).back(), "HEALTH_SEND RETRY");
}

// A back end that trickles its reply a byte at a time, for far longer than the upload waits:
// the upload gives up at its limit and its transfer ends then, so the connection closes within
// a second of the give-up and the retry that follows is never on the wire beside it.
TEST_F(UploadTest, AnUploadGivenUpOnEndsItsTransferAndTheRetryRunsAlone) {
  Reply trickle = Reply::json(200, std::string(600, ' ') + FakeHealthBackend::contract_reply_of_size(200));
  trickle.chunk_size = 1;
  trickle.chunk_delay = 100ms;
  backend->script_upload(trickle);
  backend->script_upload(trickle);
  const auto path = std::string("/api/agent/health");
  std::vector<std::chrono::steady_clock::time_point> gave_up;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(upload({}, 1s).error(), "Connexion santé indisponible. Nouvelle tentative prévue.");
    gave_up.push_back(std::chrono::steady_clock::now());
    // Well within the client's own limit of two minutes, which would end it otherwise.
    ASSERT_TRUE(server.wait_ended(attempt + 1, path, 20s)) << "the transfer outlived the give-up";
  }
  const auto exchanges = server.exchanges(path);
  ASSERT_EQ(exchanges.size(), 2u);
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(exchanges[i].closed_by_client);
    EXPECT_LT(*exchanges[i].ended - gave_up[i], 1s);
  }
  EXPECT_LE(*exchanges[0].ended, exchanges[1].received) << "two uploads on the wire at once";
  EXPECT_EQ(journal(t->app()), (std::vector<std::string>{"SIGNATURE KEY_VERIFIED", "HEALTH_SEND RETRY",
                                                          "SIGNATURE KEY_VERIFIED", "HEALTH_SEND RETRY"}));
}

}  // namespace
}  // namespace kadrel::health
