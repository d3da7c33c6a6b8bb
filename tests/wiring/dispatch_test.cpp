#include <gtest/gtest.h>

#include "wiring/commands.hpp"
#include "support/test_app.hpp"

namespace kadrel {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

struct Answer {
  bool dispatched = false;
  std::optional<std::string> resolved;
  std::optional<Json> rejected;
  int answers = 0;
};

Answer call(App& app, std::string name, std::variant<Json, Bytes> payload,
            std::string window = "main", bool through_bridge = true) {
  auto capture = std::make_shared<CapturingResponder>();
  CommandCall c{std::move(name), std::move(payload), std::move(window),
                std::make_shared<OnceResponder>(capture)};
  Answer a;
  a.dispatched = true;
  if (through_bridge) {
    bridge_invoke(app, std::move(c));
  } else {
    a.dispatched = dispatch_command(app, std::move(c));
  }
  if (a.dispatched) capture->wait(5s);
  a.resolved = capture->resolved();
  a.rejected = capture->rejected();
  a.answers = capture->answers();
  return a;
}

TEST(CommandTable, HoldsTheThirtyOneCommandsWithTheirModes) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 31u);
  int sync = 0;
  for (const auto& entry : table) {
    EXPECT_GE(entry.name.size(), 10u);
    EXPECT_LE(entry.name.size(), 24u);
    sync += entry.mode == CommandMode::Sync;
    EXPECT_EQ(entry.mode == CommandMode::Sync, entry.sync != nullptr) << entry.name;
    EXPECT_EQ(entry.mode == CommandMode::Async, entry.async != nullptr) << entry.name;
  }
  EXPECT_EQ(sync, 20);
}

TEST(Dispatch, UnknownNamesAreNotFoundAndRunNothing) {
  TestApp t;
  for (const char* name : {"KADREL_QUIT", "kadrel_quit ", " kadrel_quit", "kadrel_qui", "", "x"}) {
    SCOPED_TRACE(name);
    auto direct = call(t.app(), name, Json::object(), "main", false);
    EXPECT_FALSE(direct.dispatched);
    EXPECT_EQ(direct.answers, 0);
    auto bridged = call(t.app(), name, Json::object());
    ASSERT_TRUE(bridged.rejected);
    EXPECT_EQ(*bridged.rejected, Json("Command " + std::string(name) + " not found"));
  }
  EXPECT_TRUE(t.shell.calls().empty());
  EXPECT_TRUE(t.opener.opened.empty());
}

struct ArgCase {
  const char* name;
  const char* command;
  std::variant<Json, Bytes> payload;
  // Empty when the arguments pass (the body then answers); else the expected rejection.
  std::string argument_error;
};

TEST(Dispatch, ArgumentsAreReadAgainstTheTable) {
  const std::string portal_missing =
      "invalid args `path` for command `kadrel_open_portal`: command kadrel_open_portal missing "
      "required key path";
  const ArgCase cases[] = {
      {"missing text", "kadrel_open_portal", Json::object(), portal_missing},
      {"null text", "kadrel_open_portal", Json::object({{"path", nullptr}}), portal_missing},
      {"number for text", "kadrel_open_portal", Json::object({{"path", 5}}),
       "invalid args `path` for command `kadrel_open_portal`: invalid type: integer `5`, expected a string"},
      {"extra keys ignored", "kadrel_open_portal", Json::object({{"path", "/"}, {"other", 1}}), ""},
      {"raw bytes for a named argument", "kadrel_open_portal", Bytes{1, 2, 3},
       "invalid args `path` for command `kadrel_open_portal`: command kadrel_open_portal expected a "
       "value for key path but the IPC call used a bytes payload"},
      {"raw bytes ignored without arguments", "kadrel_diagnostics", Bytes{1, 2, 3}, ""},
      {"optional json absent", "kadrel_api", Json::object({{"resource", "academy"}}), ""},
      {"optional json null", "kadrel_api", Json::object({{"resource", "academy"}, {"body", nullptr}}), ""},
      {"optional text absent", "enroll_device", Json::object({{"serverBase", "s"}, {"token", "t"}}), ""},
      {"required text absent beside optional", "enroll_device", Json::object({{"serverBase", "s"}}),
       "invalid args `token` for command `enroll_device`: command enroll_device missing required key token"},
      {"first missing argument wins", "enroll_device", Json::object(),
       "invalid args `serverBase` for command `enroll_device`: command enroll_device missing required key "
       "serverBase"},
      {"boolean as text", "set_capture_paused", Json::object({{"paused", "true"}}),
       "invalid args `paused` for command `set_capture_paused`: invalid type: string \"true\", expected a "
       "boolean"},
      {"record as text", "kadrel_set_preferences", Json::object({{"preferences", "x"}}),
       "invalid args `preferences` for command `kadrel_set_preferences`: invalid type: string \"x\", "
       "expected an object"},
      {"record present", "kadrel_set_preferences",
       Json::object({{"preferences", Json::parse(R"({"version":1,"autostart":true,"assistanceNotifications":true,)"
                                                 R"("healthNotifications":true,"updateNotifications":true,)"
                                                 R"("informationNotifications":true,"automaticUpdates":true,)"
                                                 R"("healthSharingEnabled":true,"notificationsEnabled":true,)"
                                                 R"("collectionIntervalSeconds":300,"backupReminderSnoozedUntilMs":0})")}}),
       ""},
      {"arguments not an object", "kadrel_notification_open", Json::array(),
       "invalid args `id` for command `kadrel_notification_open`: command kadrel_notification_open missing "
       "required key id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    auto a = call(t.app(), c.command, c.payload);
    ASSERT_EQ(a.answers, 1);
    if (c.argument_error.empty()) {
      // The body ran and gave its own answer, never an argument error.
      if (a.rejected) {
        EXPECT_FALSE(a.rejected->get<std::string>().starts_with("invalid args"));
      }
    } else {
      ASSERT_TRUE(a.rejected);
      EXPECT_EQ(*a.rejected, Json(c.argument_error));
    }
  }
}

TEST(Dispatch, SyncBodyAnswersCompactJson) {
  TestApp t;
  auto a = call(t.app(), "kadrel_diagnostics", Json::object());
  ASSERT_TRUE(a.resolved);
  EXPECT_EQ(*a.resolved, "[]");
}

TEST(Dispatch, ConcurrentAsyncCallsAreAllDispatchedAndAnsweredOnce) {
  TestApp t;
  std::vector<std::shared_ptr<CapturingResponder>> captures;
  for (int i = 0; i < 8; ++i) {
    auto capture = std::make_shared<CapturingResponder>();
    captures.push_back(capture);
    EXPECT_TRUE(dispatch_command(t.app(), {"kadrel_update_check", Json::object(), "main",
                                           std::make_shared<OnceResponder>(capture)}));
  }
  for (auto& capture : captures) {
    ASSERT_TRUE(capture->wait(5s));
    EXPECT_EQ(capture->answers(), 1);
  }
}

TEST(OnceResponder, OnlyTheFirstAnswerPasses) {
  auto capture = std::make_shared<CapturingResponder>();
  OnceResponder once(capture);
  EXPECT_TRUE(once.resolve("null"));
  EXPECT_FALSE(once.reject(Json("Trop tard.")));
  EXPECT_EQ(capture->answers(), 1);
  EXPECT_EQ(*capture->resolved(), "null");
}

TEST(Answer, ARejectionReachesThePageAsValidUtf8) {
  auto capture = std::make_shared<CapturingResponder>();
  CommandCall c{"get_remote_runtime", Json::object(), "main", std::make_shared<OnceResponder>(capture)};
  answer(c, Reply(fail("Lecture impossible : /home/x\xFF")));
  ASSERT_TRUE(capture->rejected());
  EXPECT_EQ(*capture->rejected(), Json("Lecture impossible : /home/x\xEF\xBF\xBD"));
  EXPECT_TRUE(dump_json(*capture->rejected()));
}

TEST(Answer, UnwritableValueIsRejectedWithTheWriterText) {
  auto capture = std::make_shared<CapturingResponder>();
  CommandCall c{"kadrel_diagnostics", Json::object(), "main", std::make_shared<OnceResponder>(capture)};
  answer(c, Reply(Json(std::string("\xff"))));
  ASSERT_TRUE(capture->rejected());
  EXPECT_TRUE(capture->rejected()->is_string());
  EXPECT_FALSE(capture->resolved());
}

}  // namespace
}  // namespace kadrel
