#include <gtest/gtest.h>

#include "engine/models.hpp"

namespace kadrel::engine {
namespace {

constexpr std::string_view kSession =
    R"({"id":"s1","status":"ACTIVE","accessType":"VIEW","expiresAt":"2026-12-15T14:00:00Z",)"
    R"("technicianName":"Technicien"})";

TEST(HeartbeatResponseReader, AcceptsTheFormsOfARecord) {
  const std::vector<std::string> accepted = {
      R"({"ok":true,"transportEnabled":false})",
      R"({"ok":true,"transportEnabled":false,"session":null})",
      R"([true,false,null])",
      R"({"transportEnabled":true,"ok":true,"note":{"a":[1,2]}})",
      " \t\r\n{\"ok\":true,\"transportEnabled\":false}\n ",
  };
  for (const auto& body : accepted) {
    auto reply = read_heartbeat_response(body);
    ASSERT_TRUE(reply) << body << ": " << reply.error();
    EXPECT_TRUE(reply->ok);
    EXPECT_FALSE(reply->session) << body;
  }
}

TEST(HeartbeatResponseReader, RefusesTheWholeReplyForOneBadField) {
  const std::string s = std::string(kSession);
  auto with_session = [](std::string session) {
    return R"({"ok":true,"transportEnabled":true,"session":)" + session + "}";
  };
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"two elements", "[true,false]"},
      {"missing transportEnabled", R"({"ok":true})"},
      {"duplicate ok", R"({"ok":true,"ok":true,"transportEnabled":true})"},
      {"string for boolean", R"({"ok":"true","transportEnabled":true})"},
      {"empty body", ""},
      {"trailing text", R"({"ok":true,"transportEnabled":true} x)"},
      {"NUL and junk after the record", std::string(R"({"ok":true,"transportEnabled":true})") + '\0' + "junk"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"ok":true,"transportEnabled":true})"},
      {"no technicianName", with_session(R"({"id":"s","status":"A","accessType":"V","expiresAt":"e"})")},
      {"null technicianName",
       with_session(R"({"id":"s","status":"A","accessType":"V","expiresAt":"e","technicianName":null})")},
      {"guidanceConsentedAtMs -1", with_session(s.substr(0, s.size() - 1) + R"(,"guidanceConsentedAtMs":-1})")},
      {"guidanceConsentedAtMs 1.5", with_session(s.substr(0, s.size() - 1) + R"(,"guidanceConsentedAtMs":1.5})")},
      {"guidanceConsentedAtMs text", with_session(s.substr(0, s.size() - 1) + R"(,"guidanceConsentedAtMs":"12"})")},
      {"empty guidance frame", with_session(s.substr(0, s.size() - 1) + R"(,"guidanceFrame":{}})")},
      {"session array of 11", with_session(R"(["s","A","V","e",null,null,null,null,"t",null,null])")},
  };
  for (const auto& [name, body] : refused) {
    EXPECT_FALSE(read_heartbeat_response(body)) << name;
  }
}

TEST(HeartbeatResponseReader, ReadsSessionFieldsAndAbsentOptionals) {
  const std::string s(kSession);
  auto reply = read_heartbeat_response(R"({"ok":true,"transportEnabled":true,"session":)" +
                                       s.substr(0, s.size() - 1) +
                                       R"(,"consentedAt":null,"guidanceConsentedAtMs":0}})");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->session);
  EXPECT_EQ(reply->session->id, "s1");
  EXPECT_FALSE(reply->session->consentedAt);
  EXPECT_EQ(reply->session->guidanceConsentedAtMs, 0u);
  auto array = read_heartbeat_response(
      R"([true,true,["s1","ACTIVE","VIEW","2026-12-15T14:00:00Z",null,null,null,null,"Technicien",null,0,null]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array->session, *reply->session);
}

TEST(StartSessionResponseReader, RequiresEveryField) {
  EXPECT_TRUE(read_start_session_response(R"({"sessionId":"s","status":"ACTIVE","startedAt":"t","transportEnabled":true})"));
  EXPECT_TRUE(read_start_session_response(R"(["s","ACTIVE","t",false])"));
  EXPECT_FALSE(read_start_session_response(R"({"sessionId":"s","status":"ACTIVE","startedAt":"t"})"));
}

TEST(AgentRequestWriters, WriteCompactBodiesInTheirKeyOrder) {
  EXPECT_EQ(*write_heartbeat_request("d", std::nullopt), R"({"deviceId":"d"})");
  EXPECT_EQ(*write_heartbeat_request("d", std::string("s")), R"({"deviceId":"d","stoppedSessionId":"s"})");
  EXPECT_EQ(*write_start_session_request("d", "é\"s"), "{\"deviceId\":\"d\",\"sessionId\":\"é\\\"s\"}");
}

TEST(RemoteSessionWriter, WritesEveryKeyWithNullsForAbsentValues) {
  auto reply = read_heartbeat_response(R"({"ok":true,"transportEnabled":true,"session":)" + std::string(kSession) + "}");
  ASSERT_TRUE(reply && reply->session);
  EXPECT_EQ(remote_session_json(*reply->session).dump(),
            R"({"id":"s1","status":"ACTIVE","accessType":"VIEW","expiresAt":"2026-12-15T14:00:00Z",)"
            R"("consentedAt":null,"startedAt":null,"requestId":null,"interventionId":null,)"
            R"("technicianName":"Technicien","guidanceGrantId":null,"guidanceConsentedAtMs":null,)"
            R"("guidanceFrame":null})");
}

TEST(EnrollmentRecord, FileTextIsFiveLinesWithoutFinalLineEnd) {
  EnrollmentState state{"d1", "https://recette.tuvik.example", "MCowBQYDK2VwAyEA"};
  auto text = enrollment_file_text(state);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"deviceId\": \"d1\",\n  \"serverBase\": \"https://recette.tuvik.example\",\n"
            "  \"publicKey\": \"MCowBQYDK2VwAyEA\"\n}");
  auto read = read_enrollment_state(*text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, state);
  EXPECT_TRUE(read_enrollment_state(R"(["d1","o","k"])"));
  EXPECT_TRUE(read_enrollment_state(R"({"deviceId":"d1","serverBase":"o","publicKey":"k","x":1})"));
  EXPECT_FALSE(read_enrollment_state(R"({"deviceId":"d1","deviceId":"d2","serverBase":"o","publicKey":"k"})"));
  EXPECT_FALSE(read_enrollment_state(R"({"deviceId":"d1","serverBase":"o"})"));
  EXPECT_FALSE(read_enrollment_state(R"({"deviceId":"d1","serverBase":"o","publicKey":"k"} ,)"));
  EXPECT_EQ(*read_enrollment_response(R"({"deviceId":" d1 ","other":true})"), " d1 ");
  EXPECT_EQ(*read_enrollment_response(R"(["d2"])"), "d2");
  EXPECT_FALSE(read_enrollment_response(R"({"deviceId":3})"));
}

}  // namespace
}  // namespace kadrel::engine
