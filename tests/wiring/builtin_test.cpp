// The dispatcher's own bodies: exact replies, portal paths, failure texts.
#include <gtest/gtest.h>

#include "wiring/builtin_commands.hpp"
#include "app/app.hpp"
#include "support/test_app.hpp"

namespace kadrel {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

TestAppOptions with_origin(std::string origin) {
  TestAppOptions options;
  options.backend.origin = std::move(origin);
  return options;
}

TEST(BuiltinCommands, BuildInfoBytes) {
  TestApp t(with_origin("https://recette.tuvik.example"));
  auto reply = kadrel_build_info(t.app());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(),
            R"({"appVersion":"0.3.0","environment":"recette","label":"Version de test / Recette",)"
            R"("serverOrigin":"https://recette.tuvik.example","healthProtocol":1,"apiVersion":1,)"
            R"("simulatorAvailable":true,"systemName":"Linux"})");
}

TEST(BuiltinCommands, ComputerInfoBytesAndFailures) {
  TestApp t;
  auto reply = kadrel_computer_info(t.app());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"({"name":"poste-test","os":"Linux","architecture":"x86_64","logicalProcessors":8,)"
            R"("memoryTotal":17179869184,"memoryAvailable":8589934592,"diskTotal":536870912000,)"
            R"("diskAvailable":214748364800,"disk":"/"})");

  t.facts.name.reset();
  t.facts.processors = 0;
  reply = kadrel_computer_info(t.app());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["name"], "Cet ordinateur");
  EXPECT_EQ((*reply)["logicalProcessors"], 1);

  t.facts.system_root = "/absent";
  EXPECT_EQ(kadrel_computer_info(t.app()).error(), "Stockage indisponible.");
  t.facts.memory_facts.reset();
  EXPECT_EQ(kadrel_computer_info(t.app()).error(), "Mémoire indisponible.");
}

TEST(BuiltinCommands, PortalPaths) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"/", true},
      {"/mon-tuvik", true},
      {"/mon-tuvik/", true},
      {"/mon-tuvik/academy/lecons/Le_on-12/", true},
      {"/mon-tuvik/" + std::string(239, 'a'), true},  // 250 bytes
      {"/mon-tuvik/" + std::string(240, 'a'), false},  // 251 bytes
      {"", false},
      {"/mon-tuvikx", false},
      {"/Mon-Tuvik", false},
      {"/mon-tuvik/a b", false},
      {"/mon-tuvik/../admin", false},
      {"/mon-tuvik/a?b", false},
      {"/mon-tuvik/a%2e", false},
      {"/mon-tuvik/é", false},
      {"mon-tuvik", false},
      {"//evil.example", false},
      {"/autre", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TestApp t(with_origin("https://recette.tuvik.example"));
    auto reply = kadrel_open_portal(t.app(), c.path);
    if (c.accepted) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_TRUE(reply->is_null());
      EXPECT_EQ(t.opener.opened, std::vector<std::string>{"https://recette.tuvik.example" + c.path});
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "Lien Tuvik incorrect.");
      EXPECT_TRUE(t.opener.opened.empty());
    }
  }
  TestApp t;
  t.opener.fail_open = true;
  EXPECT_EQ(kadrel_open_portal(t.app(), "/mon-tuvik").error(), "Mon Tuvik n’a pas pu être ouvert.");
}

TEST(BuiltinCommands, QuitStopsAssistanceThenEndsWithCodeZero) {
  TestApp t;
  int stops = 0;
  t->hooks.stop_remote_activity = [&] { ++stops; };
  auto reply = kadrel_quit(t.app());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(t.shell.exit_code(), 0);
}

TEST(BuiltinCommands, TestNotificationAlwaysRepliesNull) {
  TestApp t;
  for (int i = 0; i < 2; ++i) {
    auto reply = kadrel_test_notification(t.app());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
  }
}

}  // namespace
}  // namespace kadrel
