#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "support/test_app.hpp"
#include "technical/diagnostics.hpp"
#include "updates/commands.hpp"
#include "updates/state.hpp"

namespace kadrel::updates {
namespace {

using testing::TestApp;

PreparedUpdate prepared(std::string version = "0.4.0") {
  PreparedUpdate update;
  update.version = std::move(version);
  update.url = "https://recette.example/downloads/tuvik-kadrel/recette/setup.exe";
  update.signature = "c2ln";
  update.file_name = "setup.exe";
  update.installer = {'M', 'Z'};
  return update;
}

void put_prepared(App& app, std::string status = "READY") {
  auto fields = app.updates.fields.lock();
  (*fields)->prepared = prepared();
  (*fields)->version = "0.4.0";
  (*fields)->status = std::move(status);
}

void put_session(App& app, std::string status) {
  engine::AgentRemoteSession session;
  session.status = std::move(status);
  (*app.remote.runtime.lock())->session = std::move(session);
}

bool has_prepared(App& app) { return (*app.updates.fields.lock())->prepared.has_value(); }

std::size_t install_events(App& app) {
  std::size_t count = 0;
  for (const auto& event : **app.diagnostics.events.lock()) {
    if (event.event == "UPDATE_INSTALL" && event.outcome == "USER_ACCEPTED" && !event.status) ++count;
  }
  return count;
}

TEST(UpdateSnapshot, WritesItsFourKeysInOrder) {
  TestApp t;
  EXPECT_EQ(write_update_snapshot_json(*update_snapshot(t.app())),
            R"({"status":"","version":null,"lastCheckAtMs":null,"error":null})");
  const auto reply = kadrel_update_snapshot(t.app());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"status":"","version":null,"lastCheckAtMs":null,"error":null})");

  {
    auto fields = t->updates.fields.lock();
    (*fields)->status = "ERROR";
    (*fields)->version = "0.4.0+build.7";
    (*fields)->lastCheckAtMs = 18'446'744'073'709'551'615ull;
    (*fields)->error = "L’installation n’a pas abouti. Relancez la vérification.";
    (*fields)->prepared = prepared();
  }
  EXPECT_EQ(write_update_snapshot_json(*update_snapshot(t.app())),
            "{\"status\":\"ERROR\",\"version\":\"0.4.0+build.7\",\"lastCheckAtMs\":18446744073709551615,"
            "\"error\":\"L’installation n’a pas abouti. Relancez la vérification.\"}");
}

TEST(UpdateSnapshot, SetStatusReplacesStatusAndErrorOnly) {
  TestApp t;
  put_prepared(t.app());
  (*t->updates.fields.lock())->lastCheckAtMs = 5;
  set_update_status(t.app(), "OFFLINE", "Le canal de mise à jour est momentanément indisponible.");
  auto snapshot = *update_snapshot(t.app());
  EXPECT_EQ(snapshot, (UpdateSnapshot{"OFFLINE", "0.4.0", 5, "Le canal de mise à jour est momentanément indisponible."}));
  set_update_status(t.app(), "CHECKING", std::nullopt);
  EXPECT_EQ(*update_snapshot(t.app()), (UpdateSnapshot{"CHECKING", "0.4.0", 5, std::nullopt}));
  EXPECT_TRUE(has_prepared(t.app()));
}

TEST(UpdateSnapshot, PoisonedLockIsUnavailable) {
  TestApp t;
  t->updates.fields.poison();
  EXPECT_EQ(update_snapshot(t.app()).error(), "Mises à jour indisponibles.");
  EXPECT_EQ(kadrel_update_snapshot(t.app()).error(), "Mises à jour indisponibles.");
  set_update_status(t.app(), "READY", std::nullopt);  // does nothing, and does not throw
}

TEST(UpdateInstall, RefusalsKeepThePreparedUpdateAndClearTheBusyFlag) {
  struct Case {
    const char* name;
    std::function<void(App&)> arrange;
    const char* refusal;
    bool busy_after;
    bool prepared_after;
  };
  const Case cases[] = {
      {"check running", [](App& a) { put_prepared(a); a.updates.busy = true; }, "Une vérification est déjà en cours.", true, true},
      {"poisoned runtime", [](App& a) { put_prepared(a); a.remote.runtime.poison(); },
       "Assistance indisponible ; mise à jour suspendue.", false, true},
      {"waiting consent", [](App& a) { put_prepared(a); put_session(a, "WAITING_CONSENT"); },
       "Terminez votre assistance avant d’installer cette mise à jour.", false, true},
      {"authorized", [](App& a) { put_prepared(a); put_session(a, "AUTHORIZED"); },
       "Terminez votre assistance avant d’installer cette mise à jour.", false, true},
      {"active", [](App& a) { put_prepared(a); put_session(a, "ACTIVE"); },
       "Terminez votre assistance avant d’installer cette mise à jour.", false, true},
      {"poisoned update state", [](App& a) { a.updates.fields.poison(); }, "Mises à jour indisponibles.", false, false},
      {"nothing prepared", [](App&) {}, "Aucune mise à jour signée prête.", false, false},
  };
  for (const auto& c : cases) {
    TestApp t;
    c.arrange(t.app());
    const auto before = update_snapshot(t.app());
    const auto reply = kadrel_update_install(t.app());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.refusal) << c.name;
    EXPECT_EQ(t->updates.busy.load(), c.busy_after) << c.name;
    if (before) {
      EXPECT_EQ(*update_snapshot(t.app()), *before) << c.name;
      EXPECT_EQ(has_prepared(t.app()), c.prepared_after) << c.name;
    }
    EXPECT_TRUE(t.installer.launched.empty()) << c.name;
    EXPECT_EQ(install_events(t.app()), 0u) << c.name;
  }
}

TEST(UpdateInstall, FailedHandOverConsumesTheUpdate) {
  for (const char* session : {"", "ENDED", "active", "PENDING"}) {
    TestApp t;
    put_prepared(t.app(), "OFFLINE");  // an older prepared update survives a failed check
    (*t->updates.fields.lock())->error = "Le canal de mise à jour est momentanément indisponible.";
    if (*session != '\0') put_session(t.app(), session);

    const auto reply = kadrel_update_install(t.app());
    ASSERT_FALSE(reply) << session;
    EXPECT_EQ(reply.error(), "Installation non confirmée.");
    ASSERT_EQ(t.installer.launched.size(), 1u) << session;
    EXPECT_EQ(t.installer.launched[0], "setup.exe");
    EXPECT_EQ(*update_snapshot(t.app()),
              (UpdateSnapshot{"ERROR", "0.4.0", std::nullopt, "L’installation n’a pas abouti. Relancez la vérification."}));
    EXPECT_FALSE(t->updates.busy.load());
    EXPECT_FALSE(has_prepared(t.app()));
    EXPECT_EQ(install_events(t.app()), 1u);

    const auto again = kadrel_update_install(t.app());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Aucune mise à jour signée prête.");
    EXPECT_EQ(t.installer.launched.size(), 1u);
    EXPECT_FALSE(t->updates.busy.load());
  }
}

// A launcher that looks at the application while it is handed the update.
class ObservingLauncher final : public platform::InstallerLauncher {
 public:
  explicit ObservingLauncher(App& app, bool succeed) : app_(app), succeed_(succeed) {}
  Status launch_and_exit(std::span<const std::uint8_t> installer, std::string_view file_name) override {
    bytes.assign(installer.begin(), installer.end());
    name = file_name;
    status_during = (*app_.updates.fields.lock())->status;
    busy_during = app_.updates.busy.load();
    journal_before = install_events(app_);
    // The runtime state stays locked through the hand-over: another thread cannot take it.
    other = std::thread([this] {
      auto held = app_.remote.runtime.lock();
      taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runtime_locked_during = !taken.load();
    if (succeed_) return ok();
    return fail("not started");
  }
  Bytes bytes;
  std::string name;
  std::string status_during;
  bool busy_during = false;
  std::size_t journal_before = 0;
  bool runtime_locked_during = false;
  std::atomic<bool> taken{false};
  std::thread other;  // joined by the test once the hand-over returned

 private:
  App& app_;
  bool succeed_;
};

TEST(UpdateInstall, HandsOverUnderTheRuntimeLockAfterTheJournal) {
  for (const bool succeed : {true, false}) {
    TestApp t;
    ObservingLauncher launcher(t.app(), succeed);
    t->platform.installer = &launcher;
    put_prepared(t.app());
    const auto reply = kadrel_update_install(t.app());
    launcher.other.join();
    EXPECT_TRUE(launcher.taken.load());
    EXPECT_EQ(launcher.bytes, (Bytes{'M', 'Z'}));
    EXPECT_EQ(launcher.name, "setup.exe");
    EXPECT_EQ(launcher.status_during, "INSTALLING");
    EXPECT_TRUE(launcher.busy_during);
    EXPECT_EQ(launcher.journal_before, 1u);
    EXPECT_TRUE(launcher.runtime_locked_during);
    EXPECT_FALSE(t->updates.busy.load());
    if (succeed) {
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->is_null());
    } else {
      EXPECT_EQ(reply.error(), "Installation non confirmée.");
    }
    // The runtime lock was released on return.
    EXPECT_TRUE(t->remote.runtime.lock().has_value());
  }
}

TEST(UpdateInstall, NoLauncherIsAFailedHandOver) {
  TestApp t;
  t->platform.installer = nullptr;
  put_prepared(t.app());
  EXPECT_EQ(kadrel_update_install(t.app()).error(), "Installation non confirmée.");
  EXPECT_EQ(update_snapshot(t.app())->status, "ERROR");
}

}  // namespace
}  // namespace kadrel::updates
