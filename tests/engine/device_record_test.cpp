// The device identity record of `get_device_identity`: its bytes (keys in their order, the nine
// capabilities), the local identifier of "device-id" (made once, read back trimmed, made again
// only for a blank file, a file that is not UTF-8 refused and left in place), the fallbacks of
// the computer's name and system version, and the order of the steps when the role is
// unavailable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/json.hpp"
#include "engine/commands.hpp"
#include "engine/texts.hpp"
#include "support/test_app.hpp"

namespace kadrel::engine {
namespace {

using testing::TestApp;

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::filesystem::path id_file(TestApp& t) { return t.data_dir() / texts::kDeviceIdFile; }

// "TR-" and the 32 upper-case hexadecimal digits of a random UUID of version 4.
bool is_new_identifier(const std::string& id) {
  static const std::regex form("TR-[0-9A-F]{12}4[0-9A-F]{3}[89AB][0-9A-F]{15}");
  return std::regex_match(id, form);
}

std::string record_text(TestApp& t) {
  auto reply = get_device_identity(t.app());
  if (!reply) return "rejected: " + reply.error();
  auto text = dump_json(*reply);
  return text ? *text : "unwritable";
}

constexpr const char* kCapabilities =
    R"([{"key":"SCREEN_VIEW","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
    R"({"key":"POINTER_GUIDANCE","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
    R"({"key":"ANNOTATIONS","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
    R"({"key":"MOUSE_CONTROL","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
    R"({"key":"KEYBOARD_CONTROL","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
    R"({"key":"CLIPBOARD","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
    R"({"key":"FILE_TRANSFER","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
    R"({"key":"RESTART","implemented":false,"requiresConsent":true,"enabled":false,"authorized":false},)"
    R"({"key":"UNATTENDED","implemented":false,"requiresConsent":false,"enabled":false,"authorized":false}])";

TEST(DeviceIdentityRecord, FirstCallMakesTheIdentifierAndTheRecordHasItsKeysInOrder) {
  TestApp t;
  ASSERT_FALSE(std::filesystem::exists(id_file(t)));
  const std::string first = record_text(t);
  const std::string id = read_whole(id_file(t));
  EXPECT_EQ(id.size(), 35u) << "no line end";
  EXPECT_TRUE(is_new_identifier(id)) << id;
  EXPECT_EQ(first, R"({"deviceId":")" + id +
                       R"(","deviceName":"poste-test","os":"windows","osVersion":"Linux 6.1.0",)"
                       R"("architecture":"x86_64","appVersion":"0.3.0","role":"agent","capabilities":)" +
                       kCapabilities + "}");

  // Kept: the same identifier, the file untouched.
  const auto written_at = std::filesystem::last_write_time(id_file(t));
  EXPECT_EQ(record_text(t), first);
  EXPECT_EQ(read_whole(id_file(t)), id);
  EXPECT_EQ(std::filesystem::last_write_time(id_file(t)), written_at);
}

// What the file holds, and what the command makes of it.
TEST(DeviceIdentityRecord, TheFileIsReadBackTrimmedAndMadeAgainOnlyWhenBlank) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> served;  // none: a new identifier replaces the content
  };
  const Case cases[] = {
      {"blanks and a line end around it", "  TR-0123456789ABCDEF0123456789ABCDEF \r\n",
       "TR-0123456789ABCDEF0123456789ABCDEF"},
      {"Unicode blanks around it", "\u3000\u00a0poste\u2003", "poste"},
      {"any other text", "identifiant d'un autre poste", "identifiant d'un autre poste"},
      {"empty", "", std::nullopt},
      {"blanks only", " \t\r\n ", std::nullopt},
      {"Unicode blanks only", "\u00a0\u2028\u3000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    write_whole(id_file(t), c.content);
    auto reply = get_device_identity(t.app());
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["deviceId"].get<std::string>();
    if (c.served) {
      EXPECT_EQ(id, *c.served);
      EXPECT_EQ(read_whole(id_file(t)), c.content) << "never rewritten while it holds an identifier";
    } else {
      EXPECT_TRUE(is_new_identifier(id)) << id;
      EXPECT_EQ(read_whole(id_file(t)), id);
    }
  }
}

TEST(DeviceIdentityRecord, AFileThatIsNotUtf8IsRefusedAndLeftInPlace) {
  for (const std::string& content : {std::string("\xff\xfe"), std::string("TR-\xc3"), std::string("poste\xed\xa0\x80")}) {
    TestApp t;
    write_whole(id_file(t), content);
    auto reply = get_device_identity(t.app());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Impossible de lire l'identifiant appareil : ")) << reply.error();
    EXPECT_EQ(read_whole(id_file(t)), content);
  }
}

TEST(DeviceIdentityRecord, NameAndVersionFallBackAndTheIdentifierIsWrittenBeforeTheRole) {
  TestApp t;
  t.facts.name = std::nullopt;
  t.facts.version = "  \n";
  auto reply = get_device_identity(t.app());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["deviceName"], "Appareil inconnu");
  EXPECT_EQ((*reply)["osVersion"], "Windows");
  EXPECT_EQ((*reply)["os"], "windows");
  t.facts.name = std::string("poste\xff");
  t.facts.version = std::string(" Linux 6.1.0\n");
  reply = get_device_identity(t.app());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["deviceName"], "Appareil inconnu") << "a name that is not valid text";
  EXPECT_EQ((*reply)["osVersion"], "Linux 6.1.0");
  // Without a computer name, the host name.
  t.facts.name = std::nullopt;
  t.facts.host = "hote";
  reply = get_device_identity(t.app());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["deviceName"], "hote");
  t.facts.name = "POSTE";
  reply = get_device_identity(t.app());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["deviceName"], "POSTE");

  TestApp fresh;
  fresh->capture.role.poison();
  auto refused = get_device_identity(fresh.app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Rôle indisponible.");
  EXPECT_TRUE(is_new_identifier(read_whole(id_file(fresh)))) << "the identifier is on disk before the role is read";
}

}  // namespace
}  // namespace kadrel::engine
