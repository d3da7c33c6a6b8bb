// The bridge's message reading and its replies: an unchanged answer to a call that holds it is
// one character, any other keeps its JSON text whole.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "base/crypto.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

std::string tag_of(std::string_view json_text) {
  auto digest = sha256_hex({reinterpret_cast<const std::uint8_t*>(json_text.data()), json_text.size()});
  return digest ? digest->substr(0, 32) : std::string();
}

TEST(BridgeReply, UnchangedAnswersAreOneCharacterAndOthersWhole) {
  const std::string json = R"({"signedIn":false,"profile":null})";
  const std::string tag = tag_of(json);
  ASSERT_EQ(tag.size(), 32u);
  struct Case {
    const char* name;
    bool ok;
    std::optional<std::string> same;
    std::string reply;
  };
  const Case cases[] = {
      {"a call that says nothing of what it holds", true, std::nullopt, "+" + json},
      {"a rejection", false, std::nullopt, "-" + json},
      {"a rejection of a call that holds this very text", false, tag, "-" + json},
      {"a first call, holding nothing", true, "", "*" + tag + ":" + json},
      {"a call holding this answer", true, tag, "="},
      {"a call holding another answer", true, tag_of("null"), "*" + tag + ":" + json},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_reply(c.ok, json, c.same), c.reply) << c.name;
}

TEST(BridgeReply, TheHeldAnswerIsReadFromInvokeMessages) {
  auto held = read_bridge_message(R"({"id":3,"kind":"invoke","command":"kadrel_auth_snapshot","args":{},"same":"ab12"})");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->refused);
  EXPECT_EQ(held->same, "ab12");
  auto none = read_bridge_message(R"({"id":4,"kind":"invoke","command":"kadrel_auth_snapshot","args":{},"same":""})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->same, "");
  auto silent = read_bridge_message(R"({"id":5,"kind":"invoke","command":"kadrel_api","args":{"resource":"art"}})");
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->same.has_value());
  const std::string too_long = R"({"id":8,"kind":"invoke","command":"x","same":")" + std::string(65, 'a') + "\"}";
  for (const std::string& bad : {std::string(R"({"id":6,"kind":"invoke","command":"x","same":42})"),
                                 std::string(R"({"id":7,"kind":"invoke","command":"x","same":null})"), too_long}) {
    auto read = read_bridge_message(bad);
    ASSERT_TRUE(read) << bad;
    EXPECT_TRUE(read->refused) << bad;
  }
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
