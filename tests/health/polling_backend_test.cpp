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

using namespace std::chrono_literals;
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

// A back end that trickles its replies a byte at a time: each request of the relay gives up at
// its limit and its transfer ends then (the connection closes within a second), so the read
// report and the next cycle's fetch never run beside it.
TEST_F(PollingOverTheRelay, ARequestGivenUpOnEndsItsTransferAndTheNextOneRunsAlone) {
  backend->add_notification("n1", "Sauvegarde", "À vérifier", "Assistance");
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(kadrel_notification_open(t->app(), notice_of("n1")));
  Reply trickle = Reply::json(200, std::string(600, ' ') + R"({"notifications":[]})");
  trickle.chunk_size = 1;
  trickle.chunk_delay = 100ms;
  backend->script_fetch(trickle);
  backend->script_read(trickle);
  backend->script_fetch(trickle);
  deps = default_poll_deps(1s);
  server.clear_requests();
  const std::string path = "/api/desktop/v1/notifications";

  EXPECT_FALSE(cycle());  // the fetch, then the read report, given up
  const auto gave_up = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_ended(2, path, 20s)) << "a transfer outlived the give-up";
  EXPECT_FALSE(cycle());  // the fetch given up, the read report answered
  ASSERT_TRUE(server.wait_ended(4, path, 20s));
  EXPECT_EQ(state.failureCount, 2u);
  EXPECT_TRUE(notices().at(0).readSynced);

  const auto exchanges = server.exchanges(path);
  ASSERT_EQ(exchanges.size(), 4u);
  EXPECT_LT(*exchanges[1].ended - gave_up, 1s);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(exchanges[i].closed_by_client);
    EXPECT_LE(*exchanges[i].ended, exchanges[i + 1].received) << "two requests on the wire at once";
  }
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
