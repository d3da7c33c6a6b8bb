#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "engine/enrollment.hpp"
#include "health/upload.hpp"
#include "health_support.hpp"
#include "support/fake_backend/agent_routes.hpp"
#include "support/fake_backend/fake_backend.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using namespace std::chrono_literals;
using kadrel::testing::AgentBackend;
using kadrel::testing::DesktopBackend;
using kadrel::testing::FakeBackend;
using kadrel::testing::journal;
using kadrel::testing::Reply;
using kadrel::testing::run_task;
using kadrel::testing::TestApp;
using kadrel::testing::TestAppOptions;

constexpr const char* kAccepted =
    R"({"ok":true,"schemaVersion":1,"apiVersion":1,"healthProtocol":1,"environment":"recette",)"
    R"("alerts":[{"id":"a","type":"STORAGE_WARNING","volumeId":"/","severity":"WARNING"}],)"
    R"("policy":{"notificationCooldownSeconds":600}})";

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    desktop = DesktopBackend::install(server);
    agent = AgentBackend::install(server, desktop);
    server.route("POST", "/api/agent/health", [](const auto&) { return Reply::json(200, kAccepted); });
    server.start();
    TestAppOptions options;
    options.backend = server.backend_config();
    t = std::make_unique<TestApp>(options);
    auto state = run_task(*t->runtime, engine::enroll_with_token(t->app(), server.origin(),
                                                                 agent->issue_enrollment_token(), std::nullopt));
    EXPECT_TRUE(state) << state.error();
    enrollment = Enrollment{state->deviceId, state->serverBase, state->publicKey};
    health.deviceName = "poste";
    health.volumes = {Volume{"/", "FIXED", 3, 1, 33.33}};
  }
  UploadOutcome upload(std::chrono::milliseconds limit = 10s,
                       std::function<Result<std::string>()> nonce = [] { return uuid_v4_compact(); }) {
    return run_task(*t->runtime, send_health_upload_with(t->app(), enrollment, health, Preferences{}, limit, nonce));
  }

  FakeBackend server;
  std::shared_ptr<DesktopBackend> desktop;
  std::shared_ptr<AgentBackend> agent;
  std::unique_ptr<TestApp> t;
  Enrollment enrollment;
  DeviceHealth health;
};

TEST_F(UploadTest, SignedRequestByteForByte) {
  auto outcome = upload();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->cooldownSeconds, 600u);
  ASSERT_EQ(outcome->alerts->size(), 1u);
  auto requests = server.requests_to("/api/agent/health");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.body, *health_upload_body(enrollment, health, Preferences{}, std::nullopt));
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
                           *r.header("x-agent-nonce") + "\n" + sha256_hex(as_bytes(r.body));
  auto key = base64_decode(enrollment.publicKey);
  auto signature = base64_decode(*r.header("x-agent-signature"));
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(ed25519_verify(*key, as_bytes(text), *signature));
  EXPECT_EQ(journal(t->app()), (std::vector<std::string>{"SIGNATURE KEY_VERIFIED", "HEALTH_HTTP RECEIVED 200",
                                                          "HEALTH_SEND ACCEPTED"}));
}

TEST_F(UploadTest, RefusalsAndReplyLimits) {
  const std::string base = R"({"ok":true,"schemaVersion":1,"apiVersion":1,"healthProtocol":1,"environment":"recette")";
  struct Case {
    Reply reply;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {Reply::json(503, "{}"), "Supervision refusée par Tuvik (503 Service Unavailable)."},
      {Reply::json(426, "{}"), "Cette version de Kadrel est trop ancienne pour ce serveur. Installez la version compatible."},
      {Reply::empty(204), "Réponse santé invalide."},
      {Reply::json(200, base + R"(,"p":")" + std::string(32'768 - base.size() - 8, 'x') + R"("})"), std::nullopt},
      {Reply::json(200, base + R"(,"p":")" + std::string(32'769 - base.size() - 8, 'x') + R"("})"),
       "Réponse santé trop volumineuse."},
  };
  for (const auto& c : cases) {
    server.script("POST", "/api/agent/health", c.reply);
    auto outcome = upload();
    EXPECT_EQ(outcome ? std::nullopt : std::optional<std::string>(outcome.error()), c.sentence);
  }
  EXPECT_EQ(journal(t->app()).back(), "HEALTH_SEND RETRY");
}

TEST_F(UploadTest, StalledExchangeAndFailedNonce) {
  Reply held = Reply::json(200, kAccepted);
  held.hold = server.make_gate();
  server.script("POST", "/api/agent/health", held);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(300ms).error(), "Connexion santé indisponible. Nouvelle tentative prévue.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  held.hold->open();

  server.clear_requests();
  auto refused = upload(10s, []() -> Result<std::string> { return fail("random source unavailable"); });
  EXPECT_FALSE(refused);
  EXPECT_TRUE(server.requests_to("/api/agent/health").empty()) << "no request without a strong nonce";
  EXPECT_EQ(journal(t->app()).back(), "HEALTH_SEND RETRY");
}

}  // namespace
}  // namespace kadrel::health
