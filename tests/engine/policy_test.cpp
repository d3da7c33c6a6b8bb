#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "engine/commands.hpp"
#include "engine/policy.hpp"
#include "engine/runtime_state.hpp"
#include "engine/services.hpp"
#include "engine/texts.hpp"
#include "support/test_app.hpp"

namespace kadrel::engine {
namespace {

using testing::TestApp;

AgentRemoteSession session(std::string id, std::string status) {
  AgentRemoteSession s;
  s.id = std::move(id);
  s.status = std::move(status);
  s.accessType = "VIEW";
  s.expiresAt = "e";
  s.technicianName = "Technicien";
  s.consentedAt = "c";
  s.startedAt = "t";
  return s;
}

void hold_session(TestApp& t, AgentRemoteSession s) {
  auto runtime = t->remote.runtime.lock();
  (*runtime)->session = std::move(s);
  (*runtime)->serverConnected = true;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RuntimeSnapshot, StartsEmptyAndWritesEveryKey) {
  TestApp t;
  auto reply = get_remote_runtime(t.app());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(),
            R"({"serverConnected":false,"lastHeartbeatAt":null,"transportEnabled":false,"session":null,)"
            R"("lastError":null,"capturePaused":false,"locallyStopped":false})");
  t->remote.runtime.poison();
  EXPECT_EQ(get_remote_runtime(t.app()).error(), texts::kRuntimeUnavailable);
  EXPECT_TRUE(remote_session_in_progress(t.app()));
}

TEST(RuntimeSnapshot, SessionInProgressFollowsTheStatus) {
  for (auto [status, expected] : {std::pair{"WAITING_CONSENT", true}, {"AUTHORIZED", true}, {"ACTIVE", true},
                                  {"ENDED", false}, {"active", false}}) {
    TestApp t;
    EXPECT_FALSE(remote_session_in_progress(t.app()));
    hold_session(t, session("s", status));
    EXPECT_EQ(remote_session_in_progress(t.app()), expected) << status;
  }
}

TEST(ActiveAgentSession, EveryConditionAndTheHeartbeatAge) {
  const std::uint64_t now = 1'700'000'020'000;
  auto base = [] {
    RuntimeFields f;
    f.serverConnected = true;
    f.lastHeartbeatAt = "1700000000000";
    f.session = session("s", "ACTIVE");
    return f;
  };
  struct Case {
    const char* name;
    std::function<void(RuntimeFields&)> change;
    std::string role = "agent";
    std::optional<std::string> stopped;
    bool paused = false;
    bool expected = true;
  };
  const std::vector<Case> cases = {
      {"all hold", [](RuntimeFields&) {}},
      {"heartbeat 20001 ms old", [](RuntimeFields& f) { f.lastHeartbeatAt = "1699999999999"; }, "agent", {}, false, false},
      {"heartbeat with plus sign", [](RuntimeFields& f) { f.lastHeartbeatAt = "+1700000000000"; }},
      {"heartbeat in exponent form", [](RuntimeFields& f) { f.lastHeartbeatAt = "1.7e12"; }, "agent", {}, false, false},
      {"heartbeat in the future", [](RuntimeFields& f) { f.lastHeartbeatAt = "1700000020001"; }, "agent", {}, false, false},
      {"heartbeat plus alone", [](RuntimeFields& f) { f.lastHeartbeatAt = "+"; }, "agent", {}, false, false},
      {"heartbeat beyond 64 bits", [](RuntimeFields& f) { f.lastHeartbeatAt = "18446744073709551616"; }, "agent", {}, false, false},
      {"no heartbeat", [](RuntimeFields& f) { f.lastHeartbeatAt.reset(); }, "agent", {}, false, false},
      {"role", [](RuntimeFields&) {}, "client", {}, false, false},
      {"paused", [](RuntimeFields&) {}, "agent", {}, true, false},
      {"not connected", [](RuntimeFields& f) { f.serverConnected = false; }, "agent", {}, false, false},
      {"authorised only", [](RuntimeFields& f) { f.session->status = "AUTHORIZED"; }, "agent", {}, false, false},
      {"no consent", [](RuntimeFields& f) { f.session->consentedAt.reset(); }, "agent", {}, false, false},
      {"not started", [](RuntimeFields& f) { f.session->startedAt.reset(); }, "agent", {}, false, false},
      {"stopped locally", [](RuntimeFields&) {}, "agent", std::string("s"), false, false},
      {"another stopped", [](RuntimeFields&) {}, "agent", std::string("t"), false, true},
      {"no session", [](RuntimeFields& f) { f.session.reset(); }, "agent", {}, false, false},
  };
  for (const auto& c : cases) {
    RuntimeFields f = base();
    c.change(f);
    EXPECT_EQ(is_active_agent_session(f, now, c.role, c.stopped, c.paused), c.expected) << c.name;
  }
}

TEST(LocalStop, WithoutSessionChangesNothing) {
  TestApp t;
  EXPECT_EQ(stop_local_session(t.app()).error(), texts::kNothingToStop);
  EXPECT_FALSE(**t->capture.stoppedSessionId.lock());
  EXPECT_FALSE(std::filesystem::exists(t.data_dir() / texts::kLocalStopFile));
}

TEST(LocalStop, IsKeptInTheFileAndShownInTheSnapshot) {
  TestApp t;
  hold_session(t, session("abc", "ACTIVE"));
  auto reply = stop_local_session(t.app());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE((*reply)["capturePaused"].get<bool>());
  EXPECT_TRUE((*reply)["locallyStopped"].get<bool>());
  EXPECT_EQ(read_whole(t.data_dir() / texts::kLocalStopFile), "\"abc\"");
  // No temporary sibling stays behind.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(t.data_dir())) ++files;
  EXPECT_EQ(files, 1);
  // Resuming that session is refused, pausing it accepted.
  EXPECT_EQ(set_capture_paused(t.app(), false).error(), texts::kStoppedCannotResume);
  EXPECT_TRUE(set_capture_paused(t.app(), true));
  // Another session id: locallyStopped false, the stopped id stays.
  hold_session(t, session("def", "ACTIVE"));
  auto later = get_remote_runtime(t.app());
  EXPECT_FALSE((*later)["locallyStopped"].get<bool>());
  EXPECT_EQ(**t->capture.stoppedSessionId.lock(), std::optional<std::string>("abc"));
}

TEST(LocalStop, ReleasesCaptureEvenWithoutDataFolder) {
  TestApp t;
  hold_session(t, session("abc", "ACTIVE"));
  t->screen.resources.lock()->get().buffer = "image";
  t.paths.broken = "pas de dossier";
  auto reply = stop_local_session(t.app());
  ASSERT_FALSE(reply);
  EXPECT_FALSE(t->screen.resources.lock()->get().buffer) << "capture is cut";
  EXPECT_TRUE(**t->capture.capturePaused.lock());
  EXPECT_EQ(**t->capture.stoppedSessionId.lock(), std::optional<std::string>("abc"));
}

TEST(LocalStop, AFailedWriteStillCutsCaptureAndKeepsTheStopForThisRun) {
  TestApp t;
  hold_session(t, session("abc", "ACTIVE"));
  std::filesystem::create_directories(t.data_dir() / texts::kLocalStopFile / "occupied");
  t->screen.resources.lock()->get().buffer = "image";
  EXPECT_EQ(stop_local_session(t.app()).error(), texts::kStopNotKept);
  EXPECT_FALSE(t->screen.resources.lock()->get().buffer);
  EXPECT_EQ(**t->capture.stoppedSessionId.lock(), std::optional<std::string>("abc"));
}

TEST(LocalStop, RestoreAcceptsOnlyAStringOrNull) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string error;
    std::optional<std::string> stopped;
  };
  const std::vector<Case> cases = {
      {nullptr, "", std::nullopt},
      {"\"abc\"", "", std::string("abc")},
      {" \"\" \n", "", std::string("")},
      {"null", "", std::nullopt},
      {"12", std::string(texts::kLocalStopInvalid), std::nullopt},
      {"{\"id\":\"abc\"}", std::string(texts::kLocalStopInvalid), std::nullopt},
      {"\"abc\" x", std::string(texts::kLocalStopInvalid), std::nullopt},
      {"", std::string(texts::kLocalStopInvalid), std::nullopt},
  };
  for (const auto& c : cases) {
    TestApp t;
    if (c.content) {
      std::filesystem::create_directories(t.data_dir());
      std::ofstream(t.data_dir() / texts::kLocalStopFile) << c.content;
    }
    auto restored = restore_local_stop(t.app());
    EXPECT_EQ(restored ? std::string() : restored.error(), c.error) << (c.content ? c.content : "none");
    EXPECT_EQ(**t->capture.stoppedSessionId.lock(), c.stopped) << (c.content ? c.content : "none");
  }
  TestApp poisoned;
  std::filesystem::create_directories(poisoned.data_dir());
  std::ofstream(poisoned.data_dir() / texts::kLocalStopFile) << "null";
  poisoned->capture.stoppedSessionId.poison();
  EXPECT_EQ(restore_local_stop(poisoned.app()).error(), texts::kLocalStopLocked);
}

TEST(CapturePause, OnlyForAnActiveAgentSession) {
  for (const char* status : {"WAITING_CONSENT", "AUTHORIZED"}) {
    TestApp t;
    hold_session(t, session("s", status));
    EXPECT_EQ(set_capture_paused(t.app(), true).error(), texts::kNoActiveSession) << status;
  }
  TestApp t;
  EXPECT_EQ(set_capture_paused(t.app(), true).error(), texts::kNoActiveSession);
  hold_session(t, session("s", "ACTIVE"));
  auto paused = set_capture_paused(t.app(), true);
  ASSERT_TRUE(paused);
  EXPECT_TRUE((*paused)["capturePaused"].get<bool>());
  auto resumed = set_capture_paused(t.app(), false);
  EXPECT_FALSE((*resumed)["capturePaused"].get<bool>());
  EXPECT_EQ(set_development_role(t.app(), "client").error(), texts::kRoleFixed);
  EXPECT_EQ(**t->capture.role.lock(), "agent");
}

TEST(StopRemoteActivity, WithoutSessionClearsOverlayAndReleasesCaptureTwiceHarmlessly) {
  TestApp t;
  t->screen.resources.lock()->get().buffer = "image";
  stop_remote_activity(t.app());
  stop_remote_activity(t.app());
  EXPECT_FALSE(t->screen.resources.lock()->get().buffer);
  int nulls = 0;
  for (const auto& call : t.shell.calls()) nulls += call == "emit guidance-overlay tuvik-guidance";
  EXPECT_EQ(nulls, 2);
}

TEST(ScreenDiagnostics, AlwaysRefuseWithTheDevelopmentSentence) {
  TestApp t;
  for (int i = 0; i < 3; ++i) {
    for (auto* command : {&capture_test_frame, &probe_h264_encoder}) {
      std::promise<Reply> answered;
      auto future = answered.get_future();
      t->runtime.spawn_fn([&]() -> Task<void> { answered.set_value(co_await (*command)(t.app())); });
      ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(future.get().error(), texts::kDiagnosticDevOnly);
    }
  }
}

}  // namespace
}  // namespace kadrel::engine
