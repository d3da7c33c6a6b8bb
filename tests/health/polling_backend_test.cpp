// Notification polling over the real desktop relay against the fake back end's notifications.
#include <gtest/gtest.h>

#include "auth/profile.hpp"
#include "engine/enrollment.hpp"
#include "engine/services.hpp"
#include "health/commands.hpp"
#include "health/polling.hpp"
#include "health/services.hpp"
#include "backend_world.hpp"
#include "health_support.hpp"
#include "support/fake_backend/fake_backend.hpp"
#include "support/fake_backend/health_routes.hpp"
#include "support/silent_listener.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using kadrel::testing::FakeHealthBackend;
using kadrel::testing::journal;
using kadrel::testing::Reply;
using kadrel::testing::run_task;
using kadrel::testing::TestApp;
using kadrel::testing::TestAppOptions;
using ReadReport = FakeHealthBackend::ReadReport;

class PollingOverTheRelay : public ::testing::Test, protected kadrel::testing::HealthBackendWorld {
 protected:
  PollingOverTheRelay() {
    engine::install_engine_hooks(t->app());
    install_health_hooks(t->app());
    {
      auto account = t->app().auth.account.lock();
      (*account)->session = auth::Credential{desktop->issue_token(), server.origin(), now_unix_seconds(t->clock) + 28'800};
      (*account)->signedIn = true;
    }
    refresh();
  }
  void refresh() {
    auto snapshot = run_task(*t->runtime, auth::refresh_profile(t->app()));
    ASSERT_TRUE(snapshot && snapshot->connected);
  }
  bool cycle() { return run_task(*t->runtime, poll_cycle(t->app(), state, deps)); }
  std::vector<Notice> notices() { return (*t->app().health.center.lock())->entries; }
  std::string notice_of(const std::string& backend_id) {
    for (const auto& notice : notices()) {
      if (notice.backendId == backend_id) return notice.id;
    }
    return {};
  }

  PollState state;
  PollDeps deps = default_poll_deps();
};

TEST_F(PollingOverTheRelay, NoticesComeInAndReadReportsGoBackForTheirId) {
  backend->add_notification("n1", "Sauvegarde", "À vérifier", "Assistance");
  backend->add_notification("n2", "Mise à jour", "Disponible", "Paramètres", "UPDATE");
  backend->add_notification("n3", "Cet ordinateur", "Pour lui seul", "Accueil", "HEALTH", "dev-1");
  EXPECT_TRUE(cycle());
  auto seen = notices();
  ASSERT_EQ(seen.size(), 2u) << "the device's own notification waits for its device";
  EXPECT_EQ(seen[0].backendId, "n1");
  EXPECT_EQ(seen[1].backendId, "n2");
  EXPECT_EQ(seen[0].ownerUserId, "user-1");
  EXPECT_EQ(backend->fetches_seen(), (std::vector<std::optional<std::string>>{std::nullopt}));

  // Opened by the user: reported once its report succeeds, then never again.
  ASSERT_TRUE(kadrel_notification_open(t->app(), notice_of("n1")));
  backend->script_read(Reply::json(503, R"({"error":"indisponible"})"));
  EXPECT_TRUE(cycle());
  EXPECT_FALSE(notices()[0].readSynced) << "a failed report is sent again";
  EXPECT_TRUE(cycle());
  EXPECT_TRUE(cycle());
  EXPECT_EQ(backend->reads_seen(), (std::vector<ReadReport>{{"n1", std::nullopt}, {"n1", std::nullopt}}));
  for (const auto& notice : notices()) EXPECT_EQ(notice.readSynced, notice.backendId == "n1");
  EXPECT_EQ(notices().size(), 2u);
  EXPECT_EQ(journal(t->app()).back(), "NOTIFICATION_POLL OK");

  // Once this computer is associated, the device's notifications and reports carry its id.
  auto enrolled = run_task(*t->runtime, engine::enroll_with_token(t->app(), server.origin(),
                                                                  agent->issue_enrollment_token(), std::nullopt));
  ASSERT_TRUE(enrolled) << enrolled.error();
  ASSERT_EQ(enrolled->deviceId, "dev-1");
  refresh();
  EXPECT_TRUE(cycle());
  EXPECT_EQ(backend->fetches_seen().back(), "dev-1");
  ASSERT_FALSE(notice_of("n3").empty());
  ASSERT_TRUE(kadrel_notification_open(t->app(), notice_of("n3")));
  EXPECT_TRUE(cycle());
  EXPECT_EQ(backend->reads_seen().back(), (ReadReport{"n3", "dev-1"}));
}

TEST_F(PollingOverTheRelay, FailuresBackOffAndARefusedSessionSignsOut) {
  struct Case {
    Reply reply;
    std::uint32_t failures;
    std::uint32_t ticks;
  };
  const Case cases[] = {
      {Reply::json(503, R"({"error":"maintenance"})"), 1, 18},
      {Reply::text(200, "pas du JSON"), 2, 36},
      {Reply::json(500, "{}"), 3, 72},
  };
  for (const auto& c : cases) {
    backend->script_fetch(c.reply);
    EXPECT_FALSE(cycle());
    EXPECT_EQ(state.failureCount, c.failures);
    EXPECT_EQ(poll_wait_ticks(false, state.failureCount), c.ticks);
    EXPECT_EQ(journal(t->app()).back(), "NOTIFICATION_POLL RETRY");
  }
  backend->add_notification("n1", "Titre", "Message");
  EXPECT_TRUE(cycle());
  EXPECT_EQ(state.failureCount, 0u);
  ASSERT_EQ(notices().size(), 1u);

  // The back end no longer knows the session: the relay signs out and the back end's notices go.
  {
    std::lock_guard<std::mutex> held(desktop->mutex);
    desktop->tokens.clear();
  }
  EXPECT_FALSE(cycle());
  EXPECT_EQ(state.failureCount, 1u);
  const auto account = **t->app().auth.account.lock();
  EXPECT_FALSE(account.signedIn);
  EXPECT_FALSE(account.session);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(server.requests_to("/api/desktop/v1/logout").size(), 1u);
  // Signed out, nothing more reaches the back end.
  const auto fetched = backend->fetches_seen().size();
  EXPECT_FALSE(cycle());
  EXPECT_EQ(backend->fetches_seen().size(), fetched);
}

TEST(PollingConnectLimit, ABackEndThatNeverAnswersTheHandshakeFailsTheFetchWithinTheConnectLimit) {
  kadrel::testing::SilentListener listener;
  ASSERT_TRUE(listener.listening());
  const std::string origin = listener.origin();

  TestAppOptions options;
  options.backend.origin = origin;
  options.backend.connectSeconds = 1;
  options.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  TestApp t(options);
  engine::install_engine_hooks(t.app());
  install_health_hooks(t.app());
  {
    auto account = t.app().auth.account.lock();
    (*account)->session = auth::Credential{"jeton", origin, now_unix_seconds(t.clock) + 28'800};
    (*account)->signedIn = true;
  }
  const auto started = std::chrono::steady_clock::now();
  auto fetched = run_task(*t.runtime, default_poll_deps().fetch(t.app()));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(fetched);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the connect limit, not the 60 s total limit";
}

}  // namespace
}  // namespace kadrel::health
