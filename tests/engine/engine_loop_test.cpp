#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "auth/commands.hpp"
#include "engine/commands.hpp"
#include "engine/engine_loop.hpp"
#include "engine/enrollment.hpp"
#include "engine/identity.hpp"
#include "engine/policy.hpp"
#include "engine/runtime_state.hpp"
#include "engine/services.hpp"
#include "engine/texts.hpp"
#include "guidance/overlay.hpp"
#include "support/fake_backend/agent_routes.hpp"
#include "support/fake_backend/desktop_routes.hpp"
#include "support/test_app.hpp"

namespace kadrel::engine {
namespace {

using namespace std::chrono_literals;
using testing::AgentBackend;
using testing::DesktopBackend;
using testing::FakeBackend;
using testing::Reply;
using testing::TestApp;
using testing::TestAppOptions;

template <class T>
T run(TestApp& t, Task<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  t->runtime.spawn_fn([&]() -> Task<void> { done.set_value(co_await std::move(task)); });
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not end";
    std::abort();
  }
  return future.get();
}

const platform::Monitor kFirst{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 1.0};
const platform::Monitor kSecond{"\\\\.\\DISPLAY2", -1920, 0, 1920, 1080, 1.25};

// A signed-in account, a fake back end with both APIs, and a visible main window.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    desktop = DesktopBackend::install(server);
    agent = AgentBackend::install(server, desktop);
    server.start();
    TestAppOptions options;
    options.backend = server.backend_config();
    t = std::make_unique<TestApp>(options);
    agent->now_ms = [this] { return static_cast<std::int64_t>(now_unix_ms(t->clock)); };
    install_engine_hooks(t->app());
    platform::WindowDescription main;
    main.label = "main";
    (void)t->shell.create_window(main);
    t->shell.set_monitors({kFirst, kSecond});
    t->app().hooks.post_notice = [this](const health::NoticeRequest& notice) {
      std::lock_guard<std::mutex> held(mutex);
      notices.push_back(notice);
    };
    sign_in();
  }

  App& app() { return t->app(); }

  void sign_in() {
    auto account = app().auth.account.lock();
    (*account)->session = auth::Credential{desktop->issue_token(), server.origin(), now_unix_seconds(t->clock) + 28'800};
    (*account)->signedIn = true;
    (*account)->connected = true;
    refresh_profile_copy(**account);
  }

  // The account's profile as the back end now lists it, freshly fetched.
  void refresh_profile_copy(auth::AccountFields& fields) {
    std::lock_guard<std::mutex> held(desktop->mutex);
    fields.profile = Json::parse(desktop->profile.dump());
    fields.profileFetchedAt = now_unix_seconds(t->clock);
  }
  void refresh_profile() {
    auto account = app().auth.account.lock();
    refresh_profile_copy(**account);
  }

  EnrollmentState enroll() {
    auto state = run(*t, enroll_with_token(app(), server.origin(), agent->issue_enrollment_token(), std::nullopt));
    EXPECT_TRUE(state) << state.error();
    refresh_profile();
    return *state;
  }

  PassEnd pass() { return run(*t, run_engine_pass(app())); }

  RuntimeFields runtime() { return **app().remote.runtime.lock(); }

  std::vector<health::NoticeRequest> notices_seen() {
    std::lock_guard<std::mutex> held(mutex);
    return notices;
  }

  FakeBackend server;
  std::shared_ptr<DesktopBackend> desktop;
  std::shared_ptr<AgentBackend> agent;
  std::unique_ptr<TestApp> t;
  std::mutex mutex;
  std::vector<health::NoticeRequest> notices;
};

TEST_F(EngineTest, EnrollmentSignsTheCodeAndKeepsTheRecord) {
  const std::string token = "  " + agent->issue_enrollment_token() + "\n";
  auto state = run(*t, enroll_with_token(app(), server.origin(), token, std::string("  ")));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->deviceId, "dev-1");
  EXPECT_EQ(state->serverBase, server.origin());
  EXPECT_EQ(state->publicKey.size(), 60u);
  EXPECT_TRUE(agent->rejections_seen().empty());
  auto sent = server.requests_to("/api/agent/enroll");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header_count("authorization"), 0u);
  EXPECT_EQ(sent[0].header_count("x-tuvik-kadrel-version"), 0u);
  auto body = Json::parse(sent[0].body);
  EXPECT_EQ(body["name"], "poste-test");
  EXPECT_EQ(body.begin().key(), "token");
  auto reply = get_enrollment_state(app());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["deviceId"], "dev-1");
  // The code is single-use and the record blocks a second enrollment.
  auto again = run(*t, enroll_with_token(app(), server.origin(), token, std::nullopt));
  EXPECT_EQ(again.error(), texts::kAlreadyEnrolled);
}

TEST_F(EngineTest, EnrollmentRefusalsKeepTheComputerNotEnrolled) {
  struct Case {
    const char* name;
    std::function<std::string()> token;
    std::optional<std::string> device_name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"63 digits", [] { return std::string(63, 'a'); }, {}, std::string(texts::kTokenInvalid)},
      {"letter g", [] { return std::string(63, 'a') + "g"; }, {}, std::string(texts::kTokenInvalid)},
      {"unknown code", [] { return std::string(64, 'A'); }, {}, std::string(texts::kEnrollRefused)},
      {"name of 101 bytes", [this] { return agent->issue_enrollment_token(); }, std::string(101, 'n'),
       std::string(texts::kNameTooLong)},
  };
  for (const auto& c : cases) {
    auto state = run(*t, enroll_with_token(app(), server.origin(), c.token(), c.device_name));
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(t->data_dir() / texts::kEnrollmentFile)) << c.name;
  }
  // The key was made by the first attempt that got that far and is kept.
  EXPECT_TRUE(std::filesystem::exists(t->data_dir() / texts::kKeyFile));
  auto foreign = run(*t, enroll_with_token(app(), server.localhost_origin(), agent->issue_enrollment_token(), {}));
  EXPECT_EQ(foreign.error(), texts::kOtherEnvironment);
  server.script("POST", "/api/agent/enroll", testing::Reply::json(200, R"({"deviceId":"d1"})"));
  EXPECT_EQ(run(*t, enroll_with_token(app(), server.origin(), agent->issue_enrollment_token(), {})).error(),
            texts::kEnrollRefused);
  server.script("POST", "/api/agent/enroll", testing::Reply::json(201, R"({"deviceId":"  "})"));
  EXPECT_EQ(run(*t, enroll_with_token(app(), server.origin(), agent->issue_enrollment_token(), {})).error(),
            texts::kNoDeviceId);
}

TEST_F(EngineTest, TwoEnrollmentsAtOnceRegisterOneKey) {
  std::promise<Result<EnrollmentState>> first_done, second_done;
  auto first = first_done.get_future();
  auto second = second_done.get_future();
  const auto a = agent->issue_enrollment_token();
  const auto b = agent->issue_enrollment_token();
  t->runtime->spawn_fn([&]() -> Task<void> {
    first_done.set_value(co_await enroll_with_token(app(), server.origin(), a, std::nullopt));
  });
  t->runtime->spawn_fn([&]() -> Task<void> {
    second_done.set_value(co_await enroll_with_token(app(), server.origin(), b, std::nullopt));
  });
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto one = first.get();
  auto other = second.get();
  EXPECT_NE(one.has_value(), other.has_value());
  const auto& refused = one ? other : one;
  EXPECT_EQ(refused.error(), texts::kAlreadyEnrolled);
  ASSERT_EQ(agent->enrolled_devices().size(), 1u);
  auto key = load_device_identity(app());
  ASSERT_TRUE(key);
  EXPECT_EQ(encode_public_key(key->public_key()), (one ? *one : *other).publicKey);
}

TEST_F(EngineTest, NotLinkedPassStopsCaptureAndWaitsAMinute) {
  app().screen.resources.lock()->get().buffer = "image";
  EXPECT_EQ(pass(), PassEnd::Idle);
  EXPECT_EQ(period_after(PassEnd::Idle), 60s);
  auto state = runtime();
  EXPECT_FALSE(state.serverConnected);
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(state.lastError);
  EXPECT_FALSE(app().screen.resources.lock()->get().buffer);
  EXPECT_TRUE(server.requests_to("/api/agent/heartbeat").empty());
}

TEST_F(EngineTest, HeartbeatRefusedKeepsTheSessionAndShowsTheStatus) {
  enroll();
  agent->open_session();
  agent->give_consent();
  ASSERT_EQ(pass(), PassEnd::InProgress);
  ASSERT_TRUE(runtime().session);
  server.script("POST", "/api/agent/heartbeat", testing::Reply::json(401, R"({"error":"non"})"));
  EXPECT_EQ(pass(), PassEnd::InProgress);
  auto state = runtime();
  EXPECT_EQ(state.lastError, "Heartbeat Tuvik refusé : 401 Unauthorized");
  EXPECT_FALSE(state.serverConnected);
  EXPECT_TRUE(state.session) << "the previous session is kept";
  server.script("POST", "/api/agent/heartbeat",
                testing::Reply::json(200, R"({"ok":true,"transportEnabled":true,"session":{"id":"s"}})"));
  pass();
  EXPECT_TRUE(runtime().lastError->starts_with("Réponse heartbeat Tuvik invalide : ")) << *runtime().lastError;
  EXPECT_TRUE(agent->rejections_seen().empty());
}

// A reply refused for its bytes leaves a cause in the runtime that the page can always read: the
// heartbeat's sentence with the reader's own short cause, valid UTF-8, never the parsing
// library's message quoting what was read.
TEST_F(EngineTest, ARefusedReplyLeavesACauseThePageCanRead) {
  enroll();
  const std::string head = R"({"ok":true,"transportEnabled":true,"session":{"id":"s","status":"ACTIVE",)"
                           R"("accessType":"VIEW","expiresAt":"e","technicianName":")";
  const struct {
    const char* name;
    std::string body;
    const char* cause;
  } cases[] = {
      {"a technician name that is not UTF-8", head + "Jos\xFF\xFE\"}}", "invalid UTF-8 at byte 131"},
      {"a number beyond a double", R"({"ok":true,"transportEnabled":true,"n":1e400})", "number out of range at byte 44"},
      {"a key given twice", R"({"ok":true,"ok":true,"transportEnabled":true})", "duplicate key ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("POST", "/api/agent/heartbeat", Reply::json(200, c.body));
    pass();
    auto snapshot = get_remote_runtime(app());
    ASSERT_TRUE(snapshot) << snapshot.error();
    auto written = dump_json(*snapshot);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ((*snapshot)["lastError"], std::string(texts::kHeartbeatInvalid) + " : " + c.cause);
    EXPECT_FALSE((*snapshot)["serverConnected"].get<bool>());
  }
}

// Replies a hostile or broken back end can give to a signed request: each one is a failed pass
// with the heartbeat's own sentence, and nothing signed ever reaches another origin.
TEST_F(EngineTest, HeartbeatRepliesBeyondTheLimitsFailThePass) {
  enroll();
  const std::string record = R"({"ok":true,"transportEnabled":true})";
  Reply trickle = Reply::json(200, std::string(100, ' ') + record);
  trickle.chunk_size = 1;
  trickle.chunk_delay = 200ms;
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string_view> error_start;  // none: the heartbeat is heard
  };
  const Case cases[] = {
      {"redirect on the origin", Reply::redirect(307, server.origin() + "/api/agent/heartbeat"), std::nullopt},
      {"redirect to another origin", Reply::redirect(307, server.localhost_origin() + "/api/agent/heartbeat"),
       texts::kHeartbeatUnreachable},
      {"permanent redirect to another origin",
       Reply::redirect(308, server.localhost_origin() + "/api/agent/heartbeat"), texts::kHeartbeatUnreachable},
      {"reply of 1 MiB and one byte", Reply::json(200, record + std::string(1'048'576 - record.size() + 1, ' ')),
       texts::kHeartbeatInvalid},
      {"reply of exactly 1 MiB", Reply::json(200, record + std::string(1'048'576 - record.size(), ' ')), std::nullopt},
      {"reply trickling past the total limit", trickle, texts::kHeartbeatUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short for the trickle (its 20 s are far past it), the client's own for every other reply.
    app().backend.totalSeconds = c.reply.chunk_delay > 0ms ? 3 : 120;
    server.clear_requests();
    server.script("POST", "/api/agent/heartbeat", c.reply);
    pass();
    const auto state = runtime();
    if (!c.error_start) {
      EXPECT_FALSE(state.lastError) << *state.lastError;
      EXPECT_TRUE(state.serverConnected);
    } else {
      ASSERT_TRUE(state.lastError);
      EXPECT_TRUE(state.lastError->starts_with(std::string(*c.error_start) + " : ")) << *state.lastError;
      EXPECT_FALSE(state.serverConnected);
    }
    for (const auto& request : server.requests_to("/api/agent/heartbeat")) {
      EXPECT_EQ(request.host, "127.0.0.1:" + std::to_string(server.port()));
    }
  }
  EXPECT_TRUE(agent->rejections_seen().empty());
}

TEST_F(EngineTest, EnrollmentRepliesBeyondTheLimitsEnrollNothing) {
  const std::string record = R"({"deviceId":"d1"})";
  Reply trickle = Reply::json(201, std::string(100, ' ') + record);
  trickle.chunk_size = 1;
  trickle.chunk_delay = 200ms;
  struct Case {
    const char* name;
    Reply reply;
    std::string_view error_start;
  };
  const Case cases[] = {
      {"redirect to another origin", Reply::redirect(307, server.localhost_origin() + "/api/agent/enroll"),
       texts::kEnrollUnreachable},
      {"reply of 1 MiB and one byte", Reply::json(201, record + std::string(1'048'576 - record.size() + 1, ' ')),
       texts::kEnrollReplyInvalid},
      {"reply trickling past the total limit", trickle, texts::kEnrollUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short for the trickle (its 20 s are far past it), the client's own for every other reply.
    app().backend.totalSeconds = c.reply.chunk_delay > 0ms ? 3 : 120;
    server.script("POST", "/api/agent/enroll", c.reply);
    auto state = run(*t, enroll_with_token(app(), server.origin(), agent->issue_enrollment_token(), std::nullopt));
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().starts_with(std::string(c.error_start) + " : ")) << state.error();
    EXPECT_FALSE(std::filesystem::exists(t->data_dir() / texts::kEnrollmentFile));
  }
  EXPECT_EQ(server.requests_to("/api/agent/enroll").size(), std::size(cases)) << "the redirect was not followed";
  EXPECT_TRUE(agent->enrolled_devices().empty());
}

TEST_F(EngineTest, WaitingSessionPostsTheConsentNoticeEveryPass) {
  enroll();
  agent->open_session("sess-42");
  EXPECT_EQ(pass(), PassEnd::InProgress);
  EXPECT_EQ(period_after(PassEnd::InProgress), 10s);
  pass();
  auto seen = notices_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].title, "Une intervention Tuvik nécessite votre accord.");
  EXPECT_EQ(seen[0].key, "remote:sess-42");
  EXPECT_EQ(seen[0].section, "Assistance");
  EXPECT_EQ(seen[0].category, "ASSISTANCE");
  EXPECT_EQ(seen[0].cooldownSeconds, 86'400u);
  EXPECT_TRUE(server.requests_to("/api/agent/session/start").empty());
  // An id that makes the key longer than 160 bytes posts nothing.
  agent->open_session(std::string(154, 's'));
  pass();
  EXPECT_EQ(notices_seen().size(), 2u);
}

TEST_F(EngineTest, StartGateFollowsTheMainWindow) {
  enroll();
  agent->open_session();
  agent->give_consent();
  (void)t->shell.hide("main");
  pass();
  EXPECT_TRUE(server.requests_to("/api/agent/session/start").empty());
  EXPECT_FALSE(runtime().session) << "a hidden window stores no session";
  EXPECT_TRUE(runtime().serverConnected);
  (void)t->shell.show("main");
  pass();
  ASSERT_EQ(server.requests_to("/api/agent/session/start").size(), 1u);
  auto state = runtime();
  ASSERT_TRUE(state.session);
  EXPECT_EQ(state.session->status, "ACTIVE");
  EXPECT_EQ(state.session->startedAt, "2026-12-15T13:00:05Z");
  EXPECT_TRUE(state.transportEnabled);
  EXPECT_FALSE(state.lastError);
  EXPECT_TRUE(agent->rejections_seen().empty());
}

TEST_F(EngineTest, StartForAnotherSessionIsNotConfirmed) {
  enroll();
  agent->open_session();
  agent->give_consent();
  server.script("POST", "/api/agent/session/start",
                testing::Reply::json(200, R"({"sessionId":"other","status":"ACTIVE","startedAt":"t","transportEnabled":true})"));
  pass();
  auto state = runtime();
  EXPECT_EQ(state.lastError, texts::kStartNotConfirmed);
  EXPECT_TRUE(state.serverConnected);
  ASSERT_TRUE(state.session);
  EXPECT_EQ(state.session->status, "AUTHORIZED");
}

TEST_F(EngineTest, LocallyStoppedSessionIsReportedAndNeverStarted) {
  enroll();
  agent->open_session("sess-1");
  agent->give_consent();
  app().capture.stoppedSessionId.lock()->get() = "sess-1";
  pass();
  EXPECT_TRUE(server.requests_to("/api/agent/session/start").empty());
  EXPECT_FALSE(runtime().lastError);
  EXPECT_EQ(agent->last_stopped_session(), "sess-1");
  auto heartbeat = server.requests_to("/api/agent/heartbeat").back();
  EXPECT_EQ(heartbeat.body, R"({"deviceId":"dev-1","stoppedSessionId":"sess-1"})");
}

TEST_F(EngineTest, PeriodsOfOfflineRoleAndPoisonedState) {
  app().hooks.current_pilot_scenario = [] { return std::optional<std::string>("DEVICE_OFFLINE"); };
  app().screen.resources.lock()->get().buffer = "image";
  EXPECT_EQ(pass(), PassEnd::Offline);
  EXPECT_EQ(period_after(PassEnd::Offline), 5s);
  EXPECT_FALSE(app().screen.resources.lock()->get().buffer);
  app().hooks.current_pilot_scenario = [] { return std::optional<std::string>(); };
  app().capture.role.lock()->get() = "client";
  EXPECT_EQ(pass(), PassEnd::NotAgent);
  EXPECT_EQ(period_after(PassEnd::NotAgent), 1s);
  app().capture.role.lock()->get() = "agent";
  enroll();
  app().remote.runtime.poison();
  EXPECT_EQ(pass(), PassEnd::InProgress);
  EXPECT_EQ(t->shell.calls().back(), "emit guidance-overlay tuvik-guidance") << "the overlay is cleared";
}

TEST_F(EngineTest, PageReadsTheRuntimeWhileAPassRuns) {
  enroll();
  agent->open_session();
  agent->give_consent();
  // The pass asks for the window's visibility while it holds the runtime state; the page's
  // polls on this thread meanwhile never wait for it for long.
  std::atomic<bool> finished{false};
  std::thread poller([&] {
    while (!finished) (void)get_remote_runtime(app());
  });
  for (int i = 0; i < 3; ++i) pass();
  finished = true;
  poller.join();
  EXPECT_EQ(runtime().session->status, "ACTIVE");
}

TEST_F(EngineTest, WholeFlowFromAssociationToADrawnFrameAndItsExpiry) {
  auto associated = run(*t, auth::kadrel_associate(app(), "eq-1"));
  ASSERT_TRUE(associated) << associated.error();
  ASSERT_TRUE(std::filesystem::exists(t->data_dir() / texts::kEnrollmentFile));
  ASSERT_TRUE(device_access_granted(app()));

  pass();
  EXPECT_FALSE(runtime().session);
  agent->open_session();
  pass();
  EXPECT_EQ(runtime().session->status, "WAITING_CONSENT");
  // The overlay's page loads as soon as the session may become active, hidden, before any frame
  // and before the consent: the first frame, which may come with the heartbeat that starts the
  // session, finds it ready. Nothing is drawn or shown before a frame is authorised.
  EXPECT_TRUE(t->shell.window_exists("guidance-overlay"));
  agent->give_consent();
  pass();
  EXPECT_EQ(runtime().session->status, "ACTIVE");
  {
    auto calls = t->shell.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "create guidance-overlay"), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("show"); }), 0);
  }

  const std::uint64_t now = now_unix_ms(t->clock);
  Json frame{{"sessionId", "sess-1"}, {"grantId", "grant-1"}, {"monitorId", guidance::display_id(kSecond).value()},
             {"mode", "GUIDE"}, {"consentRecorded", true}, {"sequence", 1}, {"expiresAtMs", now + 4'000},
             {"items", Json::array({Json{{"id", "p1"}, {"kind", "POINTER"}, {"x", 0.5}, {"y", 0.5}}})}};
  agent->grant_guidance(nlohmann::ordered_json::parse(frame.dump()));
  pass();
  auto calls = t->shell.calls();
  auto has = [&calls](const std::string& call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
  EXPECT_TRUE(has("create guidance-overlay"));
  EXPECT_TRUE(has("ignore-cursor guidance-overlay on"));
  EXPECT_TRUE(has("position guidance-overlay -1920,0"));
  EXPECT_TRUE(has("size guidance-overlay 1920x1080"));
  // The window waits for its page's paint of the frame.
  EXPECT_TRUE(has("show-when-painted guidance-overlay [\"sess-1\",\"grant-1\",1]"));
  auto created = t->shell.created();
  EXPECT_EQ(created.back().permission_set, "guidance");
  EXPECT_FALSE(created.back().focusable);
  EXPECT_TRUE(created.back().transparent);
  ASSERT_TRUE(app().guidance.frame.lock()->get());

  // The frame expires: the watch clears it at its next check.
  t->clock.advance_ms(4'000);
  guidance::check_guidance_monitor(app());
  EXPECT_FALSE(app().guidance.frame.lock()->get());
  EXPECT_EQ(t->shell.calls().back(), "hide guidance-overlay");
  agent->expire();
  pass();
  EXPECT_EQ(runtime().session->status, "EXPIRED");
  EXPECT_FALSE(t->shell.window_exists("guidance-overlay")) << "the overlay goes with the session";
  EXPECT_EQ(pass(), PassEnd::Idle);
  EXPECT_TRUE(agent->rejections_seen().empty());
}

// A heartbeat reply with `ok` and, when given, a session of that id and status (no consent time,
// so no start is ever attempted).
Reply heartbeat_reply(bool ok, std::optional<std::pair<std::string, std::string>> session) {
  Json reply{{"ok", ok}, {"transportEnabled", true}, {"session", nullptr}};
  if (session) {
    reply["session"] = Json{{"id", session->first},          {"status", session->second},
                            {"accessType", "GUIDED"},         {"expiresAt", "2030-01-01T00:00:00Z"},
                            {"technicianName", "Technicienne"}, {"requestId", "req-1"}};
  }
  return Reply::json(200, reply.dump());
}

// Pass after pass: capture is stopped unless the reply is ok and the session held is the one
// held before the pass and ACTIVE; the pause flag is cleared when a heard pass changes the
// session held (a new id, a session that appears or goes), and only then.
TEST_F(EngineTest, CaptureStopsUnlessTheSameSessionStaysActiveAndAChangedSessionEndsThePause) {
  enroll();
  using Session = std::optional<std::pair<std::string, std::string>>;
  struct Step {
    const char* name;
    std::optional<Reply> reply;  // none: the pass's heartbeat is refused (401)
    bool window_visible;
    bool capture_stopped;
    bool pause_cleared;
  };
  const Step steps[] = {
      {"first seen already active", heartbeat_reply(true, Session{{"s1", "ACTIVE"}}), true, true, true},
      {"still active", heartbeat_reply(true, Session{{"s1", "ACTIVE"}}), true, false, false},
      {"reply not ok", heartbeat_reply(false, Session{{"s1", "ACTIVE"}}), true, true, false},
      {"active again", heartbeat_reply(true, Session{{"s1", "ACTIVE"}}), true, false, false},
      {"another session", heartbeat_reply(true, Session{{"s2", "ACTIVE"}}), true, true, true},
      {"same session, not active", heartbeat_reply(true, Session{{"s2", "AUTHORIZED"}}), true, true, false},
      {"same session, active", heartbeat_reply(true, Session{{"s2", "ACTIVE"}}), true, false, false},
      {"window hidden, no session kept", heartbeat_reply(true, Session{{"s2", "ACTIVE"}}), false, true, true},
      {"window shown, the session again", heartbeat_reply(true, Session{{"s2", "ACTIVE"}}), true, true, true},
      {"active once more", heartbeat_reply(true, Session{{"s2", "ACTIVE"}}), true, false, false},
      {"heartbeat refused, session kept", std::nullopt, true, true, false},
      {"the session ends", heartbeat_reply(true, std::nullopt), true, true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    server.script("POST", "/api/agent/heartbeat", step.reply ? *step.reply : Reply::json(401, R"({"error":"non"})"));
    if (step.window_visible) {
      (void)t->shell.show("main");
    } else {
      (void)t->shell.hide("main");
    }
    app().screen.resources.lock()->get().buffer = "image";
    app().capture.capturePaused.lock()->get() = true;
    pass();
    EXPECT_EQ(!app().screen.resources.lock()->get().buffer, step.capture_stopped);
    EXPECT_EQ(!app().capture.capturePaused.lock()->get(), step.pause_cleared);
  }
  EXPECT_TRUE(agent->rejections_seen().empty());
}

// With health sharing on the heartbeat goes out whatever the account says, but what it hears is
// kept only while the account still lists this device; with sharing off nothing goes out.
TEST_F(EngineTest, SharingOnSendsTheHeartbeatButAnUnlistedDeviceIsStoredAsNotLinked) {
  enroll();
  agent->open_session();
  ASSERT_EQ(pass(), PassEnd::InProgress);
  ASSERT_TRUE(runtime().serverConnected);
  {
    auto account = app().auth.account.lock();
    (**account).profile->at("devices") = Json::array();
  }
  ASSERT_FALSE(device_access_granted(app()));
  ASSERT_TRUE(app().health.preferences.lock()->get().healthSharingEnabled);
  app().screen.resources.lock()->get().buffer = "image";
  server.clear_requests();
  EXPECT_EQ(pass(), PassEnd::Idle);
  EXPECT_EQ(server.requests_to("/api/agent/heartbeat").size(), 1u) << "the heartbeat is still sent";
  auto state = runtime();
  EXPECT_FALSE(state.serverConnected);
  EXPECT_FALSE(state.transportEnabled);
  EXPECT_FALSE(state.session);
  EXPECT_FALSE(state.lastError);
  EXPECT_TRUE(state.lastHeartbeatAt) << "kept from the pass before";
  EXPECT_FALSE(app().screen.resources.lock()->get().buffer);

  app().health.preferences.lock()->get().healthSharingEnabled = false;
  EXPECT_EQ(pass(), PassEnd::Idle);
  EXPECT_EQ(server.requests_to("/api/agent/heartbeat").size(), 1u) << "no heartbeat without sharing or access";
  EXPECT_FALSE(runtime().session);
}

// The engine's signed requests carry the four signature headers in their order, and neither the
// account's bearer nor the two version headers of the account requests.
TEST_F(EngineTest, SignedRequestsCarryTheFourHeadersInOrderAndNoAccountHeaders) {
  enroll();
  agent->open_session();
  agent->give_consent();
  pass();
  ASSERT_EQ(runtime().session->status, "ACTIVE");
  for (const char* path : {"/api/agent/heartbeat", "/api/agent/session/start"}) {
    SCOPED_TRACE(path);
    const auto sent = server.requests_to(path).at(0);
    std::vector<std::string> names;
    for (const auto& header : sent.headers) names.push_back(header.name);
    const auto first = std::find(names.begin(), names.end(), "content-type");
    ASSERT_LE(first + 4, names.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 4),
              (std::vector<std::string>{"content-type", "x-agent-timestamp", "x-agent-nonce", "x-agent-signature"}));
    EXPECT_EQ(sent.header("content-type"), "application/json");
    for (const char* absent : {"authorization", "x-tuvik-kadrel-version", "x-tuvik-kadrel-environment", "user-agent"}) {
      EXPECT_EQ(sent.header_count(absent), 0u) << absent;
    }
    EXPECT_EQ(sent.header_count("content-type"), 1u);
  }
  EXPECT_TRUE(agent->rejections_seen().empty()) << "every signature verified";
}

}  // namespace
}  // namespace kadrel::engine
