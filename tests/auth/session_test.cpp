// The session on disk, the profile refresh, sign-out and the relay against the fake back end.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "auth/commands.hpp"
#include "auth/login.hpp"
#include "auth/profile.hpp"
#include "auth/session_file.hpp"
#include "auth/texts.hpp"
#include "auth_support.hpp"

namespace kadrel::auth {
namespace {

using testing::BackendFixture;
using testing::Reply;
using testing::run_task;
using testing::start_task;

class SessionTest : public ::testing::Test, public BackendFixture {
 protected:
  std::filesystem::path session_file() { return test->data_dir() / "kadrel-session.dpapi"; }
  void write_protected(const std::string& clear) {
    std::filesystem::create_directories(test->data_dir());
    auto sealed = test->protection.protect(as_bytes(clear));
    std::ofstream(session_file(), std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()),
                                                          static_cast<std::streamsize>(sealed->size()));
  }
  std::string record(const std::string& token, const std::string& origin, std::uint64_t expires) {
    return Json{{"token", token}, {"origin", origin}, {"expires", expires}}.dump();
  }
  void give_runtime_session() {
    auto runtime = app().remote.runtime.lock();
    (*runtime)->session = engine::AgentRemoteSession{};
    (*runtime)->serverConnected = true;
    (*runtime)->transportEnabled = true;
    (*runtime)->lastError = "ancienne";
  }
  bool runtime_cleared() {
    auto runtime = app().remote.runtime.lock();
    return !(*runtime)->session && !(*runtime)->serverConnected && !(*runtime)->transportEnabled &&
           (*runtime)->lastError == "ancienne";
  }
  Result<AuthSnapshot> refresh() { return run_task(*test->runtime, refresh_profile(app())); }
  Result<Json> relay(std::string resource, std::optional<Json> body = std::nullopt) {
    return run_task(*test->runtime, call_backend_resource(app(), std::move(resource), std::move(body)));
  }
  void enroll(const std::string& device_id) {
    app().hooks.load_enrollment = [device_id, origin = server.origin()]() -> Result<std::optional<DeviceEnrollment>> {
      return DeviceEnrollment{device_id, origin};
    };
    desktop->profile["devices"] = Json::array({Json{{"id", device_id}}});
  }
  int purges = 0;
  void count_purges() { app().hooks.purge_backend_notices = [this] { ++purges; }; }
};

TEST_F(SessionTest, TheSessionFileRoundTripsAndBadFilesAreHandled) {
  const std::string token(43, 't');
  ASSERT_TRUE(save_credential(app(), Credential{token, server.origin(), now_seconds() + 100}));
  EXPECT_FALSE(std::filesystem::exists(test->data_dir() / "kadrel-session.tmp"));
  for (const auto& entry : std::filesystem::directory_iterator(test->data_dir())) {
    EXPECT_EQ(entry.path().filename(), "kadrel-session.dpapi");
    EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(restore_saved_session_report(app()), std::nullopt);
  EXPECT_TRUE(fields().signedIn);
  EXPECT_FALSE(fields().connected);
  EXPECT_EQ(fields().generation, 0u);

  struct Case {
    std::string clear;
    std::optional<std::string> report;
    bool kept;
  };
  const std::vector<Case> cases = {
      {record(token, server.origin(), now_seconds()), std::nullopt, false},            // expires now
      {record(token, "https://autre.example", now_seconds() + 100), std::nullopt, false},  // foreign
      {record(std::string(42, 't'), server.origin(), now_seconds() + 100), std::nullopt, false},
      {record(std::string(42, 't') + "+", server.origin(), now_seconds() + 100), std::nullopt, false},
      {R"({"token":"a","token":"b","origin":"o","expires":1})", texts::kCredentialIncorrect, true},
      {record(token, server.origin(), 1) + ",", texts::kCredentialIncorrect, true},
  };
  for (const auto& item : cases) {
    write_protected(item.clear);
    EXPECT_EQ(restore_saved_session_report(app()), item.report) << item.clear;
    EXPECT_EQ(std::filesystem::exists(session_file()), item.kept) << item.clear;
  }
  // A tampered file does not open and is kept.
  write_protected(record(token, server.origin(), now_seconds() + 100));
  {
    std::fstream file(session_file(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.put('X');
  }
  EXPECT_EQ(restore_saved_session_report(app()), "La protection " KADREL_SYSTEM_NAME " de cette identité est indisponible.");
  EXPECT_TRUE(std::filesystem::exists(session_file()));
  // Too long: not read, not deleted.
  std::ofstream(session_file(), std::ios::binary) << std::string(16'385, 'x');
  EXPECT_EQ(restore_saved_session_report(app()), texts::kSessionUnreadable);
  EXPECT_TRUE(std::filesystem::exists(session_file()));
}

TEST_F(SessionTest, ARefreshRecordsTheProfileAndTheAssociationWindow) {
  hold_session();
  enroll("device-1");
  auto snapshot = refresh();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(snapshot->connected);
  EXPECT_EQ((*snapshot->profile)["user"]["id"], "user-1");
  EXPECT_TRUE(is_device_associated(app(), "device-1", server.origin()));
  EXPECT_FALSE(is_device_associated(app(), "device-1", server.origin() + "/"));
  EXPECT_FALSE(is_device_associated(app(), "device-2", server.origin()));
  test->clock.advance_ms(60'000);
  EXPECT_TRUE(is_device_associated(app(), "device-1", server.origin()));
  test->clock.advance_ms(1'000);
  EXPECT_FALSE(is_device_associated(app(), "device-1", server.origin()));
  const auto bootstrap = server.requests_to("/api/desktop/v1/bootstrap").at(0);
  std::vector<std::string> ours;
  for (const auto& line : bootstrap.headers) {
    if (line.name == "Authorization" || line.name.starts_with("x-tuvik")) ours.push_back(line.name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "x-tuvik-kadrel-version", "x-tuvik-kadrel-environment"}));
  EXPECT_FALSE(bootstrap.header("user-agent"));
  EXPECT_EQ(bootstrap.header("x-tuvik-kadrel-environment"), "recette");

  // An incomplete profile keeps the session but nothing else.
  desktop->profile["permissions"] = Json(std::vector<int>(201, 0));
  give_runtime_session();
  snapshot = refresh();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->connected);
  EXPECT_EQ(snapshot->error, texts::kProfileIncomplete);
  EXPECT_TRUE(fields().session);
  EXPECT_TRUE(runtime_cleared());
}

TEST_F(SessionTest, A401SignsOutAndAServerErrorKeepsTheSession) {
  count_purges();
  hold_session();
  ASSERT_TRUE(save_credential(app(), *fields().session));
  server.script("GET", "/api/desktop/v1/bootstrap", Reply::json(500, "{}"));
  give_runtime_session();
  auto snapshot = refresh();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->signedIn);
  EXPECT_FALSE(snapshot->connected);
  EXPECT_EQ(snapshot->error, texts::kServicesSuspended);
  EXPECT_TRUE(runtime_cleared());
  EXPECT_EQ(purges, 0);

  server.script("GET", "/api/desktop/v1/bootstrap", Reply::json(401, "{}"));
  give_runtime_session();
  snapshot = refresh();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->signedIn);
  EXPECT_EQ(snapshot->error, texts::kServicesSuspended);
  EXPECT_EQ(fields().generation, 1u);
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_TRUE(runtime_cleared());
  EXPECT_EQ(purges, 1);

  // An expired session is refused whatever the reply says.
  hold_session(0);
  snapshot = refresh();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->signedIn);
}

// A back end that keeps every reply moving, one byte at a time, never finishes one: each account
// request ends at the total limit as a lost connection, with its usual sentence.
TEST_F(SessionTest, ATricklingBackEndIsALostConnection) {
  hold_session();
  app().backend.totalSeconds = 2;
  auto trickle = [](std::string body) {
    Reply reply = Reply::json(200, std::string(100, ' ') + body);
    reply.chunk_size = 1;
    reply.chunk_delay = std::chrono::milliseconds(200);
    return reply;
  };
  server.script("GET", "/api/desktop/v1/bootstrap", trickle(desktop->profile.dump()));
  auto snapshot = refresh();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->error, texts::kServicesSuspended);
  EXPECT_FALSE(snapshot->connected);
  EXPECT_TRUE(snapshot->signedIn) << "a lost connection is not a refusal";

  server.script("GET", "/api/desktop/v1/notifications", trickle(R"({"items":[]})"));
  EXPECT_EQ(relay("notifications").error(), texts::kUnreachableUnconfirmed);
  EXPECT_TRUE(fields().signedIn);
}

TEST_F(SessionTest, ARefusedRefreshClearsAssistanceEvenWithoutTheDataFolder) {
  count_purges();
  hold_session();
  server.script("GET", "/api/desktop/v1/bootstrap", Reply::json(401, "{}"));
  test->paths.broken = "Dossier introuvable.";
  give_runtime_session();
  auto snapshot = refresh();
  ASSERT_FALSE(snapshot);
  EXPECT_FALSE(fields().signedIn);
  EXPECT_TRUE(runtime_cleared());
  EXPECT_EQ(purges, 1);
}

TEST_F(SessionTest, ASignOutDuringARefreshWins) {
  hold_session();
  auto gate = server.make_gate();
  Reply held = Reply::json(200, desktop->profile.dump());
  held.hold = gate;
  server.script("GET", "/api/desktop/v1/bootstrap", held);
  auto pending = start_task(*test->runtime, refresh_profile(app()));
  ASSERT_TRUE(gate->wait_waiting(1));
  ASSERT_TRUE(run_task(*test->runtime, kadrel_logout(app())));
  gate->open();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto snapshot = pending.get();
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->signedIn);
  EXPECT_FALSE(snapshot->connected);
}

TEST_F(SessionTest, SignOutRevokesAndReportsWhatItCouldNotDo) {
  count_purges();
  const std::string token = hold_session();
  ASSERT_TRUE(save_credential(app(), *fields().session));
  give_runtime_session();
  auto reply = run_task(*test->runtime, kadrel_logout(app()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(desktop->revoked.contains(token));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_TRUE(runtime_cleared());
  EXPECT_EQ(purges, 1);
  EXPECT_EQ(fields().generation, 1u);
  // Already signed out: nothing sent, null reply.
  ASSERT_TRUE(run_task(*test->runtime, kadrel_logout(app())));
  EXPECT_EQ(server.requests_to("/api/desktop/v1/logout").size(), 1u);

  hold_session();
  server.script("POST", "/api/desktop/v1/logout", Reply::json(500, "{}"));
  reply = run_task(*test->runtime, kadrel_logout(app()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), texts::kRevocationUnconfirmed);
  EXPECT_FALSE(fields().signedIn);

  // Without the data folder the revocation is still requested.
  const std::string other = hold_session();
  test->paths.broken = "Dossier introuvable.";
  reply = run_task(*test->runtime, kadrel_logout(app()));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(desktop->revoked.contains(other));
  EXPECT_FALSE(fields().signedIn);
}

TEST_F(SessionTest, SignOutCancelsAPendingSignIn) {
  ASSERT_TRUE(run_task(*test->runtime, kadrel_begin_login(app())));
  auto cancel = fields().cancel;
  ASSERT_TRUE(run_task(*test->runtime, kadrel_logout(app())));
  EXPECT_TRUE(cancel->cancelled());
  EXPECT_FALSE(fields().pending);
  EXPECT_TRUE(std::ranges::count(test->shell.calls(), std::string("destroy tuvik-login-1")) >= 1);
}

TEST_F(SessionTest, RelayRules) {
  EXPECT_EQ(relay("academy").error(), texts::kSignInFirst);
  hold_session();
  EXPECT_EQ(relay("Academy").error(), texts::kServiceUnknown);
  EXPECT_EQ(relay("remote/policy").error(), texts::kServiceUnknown);
  EXPECT_EQ(relay("academy", Json::object()).error(), texts::kRequestIncorrect);
  EXPECT_EQ(relay("support").error(), texts::kRequestIncorrect);
  EXPECT_TRUE(server.requests().empty());

  auto academy = relay("academy", Json());
  ASSERT_TRUE(academy) << academy.error();
  EXPECT_EQ((*academy)["path"], "academy");

  // 8,192 bytes of compact JSON pass, 8,193 do not.
  const Json exact = Json{{"t", std::string(8'192 - 8, 'x')}};
  ASSERT_EQ(exact.dump().size(), 8'192u);
  EXPECT_TRUE(relay("support", exact));
  const Json over = Json{{"t", std::string(8'193 - 8, 'x')}};
  EXPECT_EQ(relay("support", over).error(), texts::kRequestTooLarge);

  // notifications: no device query until the association is confirmed.
  EXPECT_EQ((*relay("notifications"))["query"], "");
  EXPECT_EQ(relay("remote").error(), texts::kNotAssociated);
  enroll("dev 1");
  EXPECT_EQ((*relay("notifications"))["query"], "");
  EXPECT_EQ(relay("remote").error(), texts::kDeviceUnverified);
  ASSERT_TRUE(refresh());
  EXPECT_EQ((*relay("notifications"))["query"], "deviceId=dev+1");
  auto consent = relay("remote-consent", Json{{"accept", true}, {"deviceId", "autre"}});
  ASSERT_TRUE(consent);
  EXPECT_EQ((*consent)["body"], (Json{{"accept", true}, {"deviceId", "dev 1"}}));
  EXPECT_EQ(relay("remote-policy", Json::array()).error(), texts::kRequestIncorrect);

  // Error replies.
  server.script("GET", "/api/desktop/v1/art", Reply::json(403, Json{{"error", std::string(300, 'e')}}.dump()));
  EXPECT_EQ(relay("art").error(), std::string(250, 'e'));
  server.script("GET", "/api/desktop/v1/art", Reply::json(403, R"({"error":3})"));
  EXPECT_EQ(relay("art").error(), texts::kActionFailed);
  server.script("GET", "/api/desktop/v1/art", Reply::json(403, R"({"error":""})"));
  EXPECT_EQ(relay("art").error(), "");
  server.script("GET", "/api/desktop/v1/art", Reply::text(502, "Bad gateway"));
  EXPECT_EQ(relay("art").error(), texts::kReplyIncorrect);
  server.script("GET", "/api/desktop/v1/art", Reply::json(200, "null"));
  EXPECT_TRUE(relay("art")->is_null());

  server.script("GET", "/api/desktop/v1/art", Reply::json(401, "{}"));
  EXPECT_EQ(relay("art").error(), texts::kSessionExpired);
  EXPECT_FALSE(fields().signedIn);
}

TEST_F(SessionTest, ALate401OfAnEarlierSessionLeavesTheNewAccountAlone) {
  int assistance_stops = 0;
  app().hooks.stop_local_assistance = [&assistance_stops] { ++assistance_stops; };
  hold_session();
  auto gate = server.make_gate();
  Reply refused = Reply::json(401, "{}");
  refused.hold = gate;
  server.script("GET", "/api/desktop/v1/academy", refused);
  auto pending = start_task(*test->runtime, call_backend_resource(app(), "academy", std::nullopt));
  ASSERT_TRUE(gate->wait_waiting(1));
  // The account changes while the request waits: sign-out, then another session.
  ASSERT_TRUE(run_task(*test->runtime, kadrel_logout(app())));
  EXPECT_EQ(assistance_stops, 1) << "the sign-out itself stops assistance";
  const std::string replacement = hold_session();
  give_runtime_session();
  gate->open();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), texts::kInterrupted);
  EXPECT_TRUE(fields().signedIn);
  EXPECT_EQ(fields().session->token, replacement);
  // The new account's assistance goes on: nothing stopped, the runtime's session kept.
  EXPECT_EQ(assistance_stops, 1);
  EXPECT_TRUE((*app().remote.runtime.lock())->session.has_value());

  // A 401 of the current account does stop its assistance.
  server.script("GET", "/api/desktop/v1/academy", Reply::json(401, "{}"));
  EXPECT_EQ(relay("academy").error(), texts::kSessionExpired);
  EXPECT_EQ(assistance_stops, 2);
  EXPECT_FALSE(fields().signedIn);
  hold_session();

  // A 200 that arrives after the account changed is not shown either.
  auto second = server.make_gate();
  Reply late = Reply::json(200, "{}");
  late.hold = second;
  server.script("GET", "/api/desktop/v1/academy", late);
  pending = start_task(*test->runtime, call_backend_resource(app(), "academy", std::nullopt));
  ASSERT_TRUE(second->wait_waiting(1));
  ASSERT_TRUE(run_task(*test->runtime, kadrel_logout(app())));
  second->open();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), texts::kInterrupted);
}

TEST_F(SessionTest, AssociationAsksForACodeAndEnrolls) {
  EXPECT_EQ(run_task(*test->runtime, kadrel_associate(app(), "")).error(), texts::kChooseEquipment);
  EXPECT_EQ(run_task(*test->runtime, kadrel_associate(app(), std::string(101, 'e'))).error(), texts::kChooseEquipment);
  EXPECT_EQ(run_task(*test->runtime, kadrel_associate(app(), "eq-1")).error(), texts::kSignInFirst);
  hold_session();
  std::vector<std::pair<std::string, std::string>> enrolled;
  app().hooks.enroll_with_token = [&](std::string base, std::string token) -> Task<Status> {
    enrolled.emplace_back(base, token);
    co_return ok();
  };
  auto reply = run_task(*test->runtime, kadrel_associate(app(), " "));
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0], (std::pair<std::string, std::string>{server.origin(), desktop->enrollment_token}));
  EXPECT_EQ(Json::parse(server.requests_to("/api/desktop/v1/device/enrollment").at(0).body), (Json{{"equipmentId", " "}}));
  EXPECT_TRUE(fields().connected);

  server.script("POST", "/api/desktop/v1/device/enrollment", Reply::json(401, "{}"));
  EXPECT_EQ(run_task(*test->runtime, kadrel_associate(app(), "eq-1")).error(), texts::kOwnerMustAuthorise);
  EXPECT_TRUE(fields().signedIn);
  server.script("POST", "/api/desktop/v1/device/enrollment", Reply::json(200, R"({"enrollmentToken":5})"));
  EXPECT_EQ(run_task(*test->runtime, kadrel_associate(app(), "eq-1")).error(), texts::kAuthorisationIncorrect);
}

}  // namespace
}  // namespace kadrel::auth
