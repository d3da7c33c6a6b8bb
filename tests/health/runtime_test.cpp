#include <deque>

#include <gtest/gtest.h>

#include "app/health_records.hpp"
#include "health/runtime.hpp"
#include "health_support.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using kadrel::testing::journal;
using kadrel::testing::read_text;
using kadrel::testing::run_task;
using kadrel::testing::TestApp;

TEST(HealthSchedule, RetryDelays) {
  const std::pair<std::uint32_t, std::uint64_t> table[] = {
      {0, 30}, {1, 60}, {2, 120}, {3, 240}, {4, 480}, {5, 960}, {6, 1800}, {7, 1800}, {UINT32_MAX, 1800}};
  for (const auto& [failures, delay] : table) EXPECT_EQ(retry_delay_seconds(failures), delay) << failures;
  HealthRuntimeState state;
  state.failureCount = UINT32_MAX;
  on_upload_failed(state, 0);
  EXPECT_EQ(state.failureCount, UINT32_MAX);
}

TEST(HealthSchedule, UploadGate) {
  HealthRuntimeState state;
  state.nextUploadAtMs = 100;
  struct Case {
    bool agent, offline;
    std::uint64_t now;
    bool sharing, acknowledged, due;
  };
  const Case cases[] = {
      {true, false, 100, true, false, true},  {false, false, 100, true, false, false},
      {true, true, 100, true, false, false},  {true, false, 99, true, false, false},
      {true, false, 100, false, false, true}, {true, false, 100, false, true, false},
      {true, false, 100, true, true, true},
  };
  for (const auto& c : cases) {
    state.sharingOffAcknowledged = c.acknowledged;
    EXPECT_EQ(upload_due(state, c.agent, c.offline, c.now, c.sharing), c.due);
  }
}

TEST(HealthSchedule, AlertKey) {
  EXPECT_EQ(alert_notice_key("dev", Alert{"1", "STORAGE_WARNING", std::string("/"), "W"}), "dev:STORAGE_WARNING:/");
  EXPECT_EQ(alert_notice_key("dev", Alert{"1", "PROTECTION_WARNING", std::nullopt, "W"}), "dev:PROTECTION_WARNING:");
}

// A health runtime on fakes: scripted collections and uploads, a manual clock.
struct Runner {
  TestApp t;
  HealthRuntimeState state;
  HealthRuntimeDeps deps;
  std::optional<Enrollment> enrollment = Enrollment{"dev-1", "https://recette.tuvik.example", "pk"};
  Result<DeviceHealth> next_collection = DeviceHealth{};
  std::deque<UploadOutcome> uploads;
  std::vector<std::pair<std::optional<DeviceHealth>, Preferences>> sent;

  Runner() {
    DeviceHealth real;
    real.deviceName = "real";
    real.volumes = {Volume{"/", "FIXED", 10, 5, 50.0}};
    next_collection = real;
    deps.collect = [this](App&) -> Task<Result<DeviceHealth>> { co_return next_collection; };
    deps.enrollment = [this](App&) -> Result<std::optional<Enrollment>> { return enrollment; };
    deps.upload = [this](App&, const Enrollment&, const DeviceHealth& health,
                         const Preferences& preferences) -> Task<UploadOutcome> {
      sent.emplace_back(health, preferences);
      UploadOutcome outcome = UploadAccepted{};
      if (!uploads.empty()) {
        outcome = uploads.front();
        uploads.pop_front();
      }
      co_return outcome;
    };
  }
  bool tick() { return run_task(*t.runtime, health_tick(t.app(), state, deps)); }
  std::uint64_t now() { return now_unix_ms(t.clock); }
  HealthStatus status() { return **t->health.status.lock(); }
  void set_preferences(bool sharing) {
    (*t->health.preferences.lock())->healthSharingEnabled = sharing;
    t->health.revision.fetch_add(1);
  }
  void set_scenario(const std::string& code) {
    auto current = t->pilot.current.lock();
    (*current)->scenario = code;
    (*current)->expiresAtMs = now() + 900'000;
  }
};

TEST(HealthRuntime, FirstTickCollectsCachesAndUploads) {
  Runner r;
  ASSERT_TRUE(r.tick());
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].first->deviceName, "real");
  auto status = r.status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.deviceId, "dev-1");
  EXPECT_EQ(status.lastSentAtMs, r.now());
  EXPECT_FALSE(status.nextRetryAtMs);
  EXPECT_FALSE(status.simulation);
  EXPECT_NE(read_text(r.t.data_dir() / "kadrel-health.json").find(R"("deviceName":"real")"), std::string::npos);
  EXPECT_EQ(journal(r.t.app()), (std::vector<std::string>{"COLLECT OK"}));
  // Nothing is due until the interval has passed.
  r.t.clock.advance_ms(299'999);
  r.tick();
  EXPECT_EQ(r.sent.size(), 1u);
  r.t.clock.advance_ms(1);
  r.tick();
  EXPECT_EQ(r.sent.size(), 2u);
}

TEST(HealthRuntime, NotEnrolledRechecksEvery30sSilently) {
  Runner r;
  r.enrollment.reset();
  r.tick();
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.state.nextUploadAtMs, r.now() + 30'000);
  EXPECT_EQ(r.state.failureCount, 0u);
  EXPECT_EQ(journal(r.t.app()), (std::vector<std::string>{"COLLECT OK"}));
  EXPECT_FALSE(r.status().deviceId);
  r.enrollment = Enrollment{"dev-1", "o", "pk"};
  r.t.clock.advance_ms(30'000);
  r.tick();
  EXPECT_EQ(r.sent.size(), 1u);
}

TEST(HealthRuntime, BackOffSequenceAndReset) {
  Runner r;
  for (int i = 0; i < 9; ++i) r.uploads.push_back(fail("Connexion santé indisponible. Nouvelle tentative prévue."));
  const std::uint64_t expected[] = {30, 60, 120, 240, 480, 960, 1800, 1800, 1800};
  for (const auto delay : expected) {
    r.tick();
    const auto status = r.status();
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.error, "Connexion santé indisponible. Nouvelle tentative prévue.");
    ASSERT_TRUE(status.nextRetryAtMs);
    EXPECT_EQ(*status.nextRetryAtMs - r.now(), delay * 1000);
    r.t.clock.set_ms(static_cast<std::int64_t>(*status.nextRetryAtMs));
  }
  EXPECT_EQ(r.sent.size(), 9u);
  r.tick();  // accepted
  EXPECT_EQ(r.state.failureCount, 0u);
  EXPECT_TRUE(r.status().connected);
  EXPECT_FALSE(r.status().error);
  r.uploads.push_back(fail("x"));
  r.t.clock.advance_ms(300'000);
  r.tick();
  EXPECT_EQ(*r.status().nextRetryAtMs - r.now(), 30'000u);
  const auto lines = journal(r.t.app());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "RETRY SCHEDULED"), 10);
}

TEST(HealthRuntime, RevisionChangeMakesTheNextUploadImmediateWithoutResettingTheBackOff) {
  Runner r;
  r.uploads = {fail("a"), fail("b"), fail("c")};
  r.tick();
  r.t.clock.advance_ms(30'000);
  r.tick();  // second failure: next waits 120 s
  r.t.clock.advance_ms(1'000);
  r.set_preferences(true);
  r.tick();  // immediate, third failure
  EXPECT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(*r.status().nextRetryAtMs - r.now(), 120'000u);
}

TEST(HealthRuntime, SharingOffSendsOneUploadUntilAccepted) {
  Runner r;
  r.set_preferences(false);
  r.uploads = {fail("a")};
  r.tick();  // failed
  r.t.clock.advance_ms(30'000);
  r.tick();  // accepted
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_FALSE(r.sent[1].second.healthSharingEnabled);
  for (int i = 0; i < 3; ++i) {
    r.t.clock.advance_ms(300'000);
    r.tick();
  }
  EXPECT_EQ(r.sent.size(), 2u) << "acknowledged: no more uploads";
  r.set_preferences(true);
  r.tick();
  EXPECT_EQ(r.sent.size(), 3u);
}

TEST(HealthRuntime, CollectionFailureKeepsTheRestoredRecord) {
  Runner r;
  DeviceHealth restored;
  restored.deviceName = "restored";
  (*r.t->health.status.lock())->health = restored;
  r.next_collection = fail("Mémoire indisponible.");
  r.tick();
  auto status = r.status();
  EXPECT_EQ(status.health->deviceName, "restored");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].first->deviceName, "restored");
  EXPECT_EQ(journal(r.t.app())[0], "COLLECT UNAVAILABLE");
  EXPECT_EQ(r.state.nextCollectAtMs, r.now() + 300'000);
  EXPECT_TRUE(status.connected);
  // A failed collection's sentence stays until an upload's outcome replaces it.
  r.uploads = {fail("refus")};
  r.t.clock.advance_ms(300'000);
  r.tick();
  EXPECT_EQ(r.status().error, "refus");
}

TEST(HealthRuntime, CollectionSentenceStaysUntilTheUploadOutcome) {
  Runner r;
  r.enrollment.reset();
  r.next_collection = fail("x");
  r.tick();
  EXPECT_EQ(r.status().error, "La collecte " KADREL_SYSTEM_NAME " est momentanément indisponible.");
  DeviceHealth ok_again;
  r.next_collection = ok_again;
  r.t.clock.advance_ms(300'000);
  r.tick();
  EXPECT_EQ(r.status().error, "La collecte " KADREL_SYSTEM_NAME " est momentanément indisponible.");
}

TEST(HealthRuntime, StorageScenarioReplacesVolumesButNotTheCache) {
  Runner r;
  r.tick();  // the real record in the cache
  r.set_scenario("STORAGE_CRITICAL");
  r.t->health.revision.fetch_add(1);
  r.next_collection = [] {
    DeviceHealth other;
    other.deviceName = "second";
    return other;
  }();
  r.tick();
  auto status = r.status();
  EXPECT_EQ(status.simulation, "STORAGE_CRITICAL");
  ASSERT_EQ(status.health->volumes.size(), 1u);
  EXPECT_EQ(status.health->volumes[0].id, "Z:");
  EXPECT_DOUBLE_EQ(status.health->volumes[0].freePercent, 1.6);
  EXPECT_NE(read_text(r.t.data_dir() / "kadrel-health.json").find(R"("deviceName":"real")"), std::string::npos);
  EXPECT_EQ(r.sent.back().first->volumes[0].id, "Z:");
}

TEST(HealthRuntime, OfflineScenarioCollectsButNeverUploads) {
  Runner r;
  r.tick();
  r.set_scenario("DEVICE_OFFLINE");
  r.t->health.revision.fetch_add(1);
  r.tick();
  auto status = r.status();
  EXPECT_EQ(r.sent.size(), 1u);
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(status.nextRetryAtMs);
  EXPECT_EQ(status.error, "Simulation hors ligne en recette : envois temporairement suspendus.");
  EXPECT_EQ(status.simulation, "DEVICE_OFFLINE");
  // The scenario lapses: the revision change collects and uploads at once.
  r.t.clock.advance_ms(900'000);
  r.tick();
  EXPECT_EQ(r.sent.size(), 2u);
  EXPECT_TRUE(r.status().connected);
  EXPECT_FALSE(r.status().simulation);
}

TEST(HealthRuntime, AlertsBecomeNoticesUnlessTooMany) {
  Runner r;
  UploadAccepted two;
  two.alerts = std::vector<Alert>{Alert{"1", "STORAGE_WARNING", std::string("/"), "WARNING"},
                                  Alert{"2", "NOT_A_PRESET", std::nullopt, "WARNING"}};
  two.cooldownSeconds = 3600;
  r.uploads = {two};
  r.tick();
  EXPECT_EQ(r.status().alerts.size(), 2u);
  {
    auto center = r.t->health.center.lock();
    ASSERT_EQ((*center)->entries.size(), 1u);
    EXPECT_EQ((*center)->entries[0].title, "L’espace disponible est à surveiller.");
    EXPECT_TRUE((*center)->cooldowns.contains("dev-1:STORAGE_WARNING:/"));
  }
  UploadAccepted many;
  many.alerts.reset();  // more than 200: no list
  r.uploads = {many};
  r.t.clock.advance_ms(300'000);
  r.tick();
  EXPECT_EQ(r.status().alerts.size(), 2u);
  EXPECT_TRUE(r.status().connected);
}

TEST(HealthRuntime, EndsOnPoisonedPreferences) {
  Runner r;
  r.t->health.preferences.poison();
  EXPECT_FALSE(r.tick());
  EXPECT_TRUE(r.sent.empty());
}

TEST(HealthRuntime, PoisonedStatusSkipsItsWrites) {
  Runner r;
  r.t->health.status.poison();
  EXPECT_TRUE(r.tick());
  EXPECT_TRUE(r.sent.empty()) << "no record to send";
}

}  // namespace
}  // namespace kadrel::health
