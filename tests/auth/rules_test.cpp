// The account side's pure rules: origins, compatibility, the redirect check, the navigation
// filter, the proof key, the session record, the profile and the reply reader.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/backend.hpp"
#include "auth/login.hpp"
#include "auth/loopback.hpp"
#include "auth/profile.hpp"
#include "auth/session_file.hpp"
#include "auth/texts.hpp"
#include "base/url.hpp"
#include "build_info/compatibility.hpp"
#include "build_info/texts.hpp"

namespace kadrel::auth {
namespace {

struct OriginCase {
  std::string input;
  std::string expected;  // the origin, or the refusal
};

TEST(ValidateOrigin, Table) {
  const std::string https = texts::kOriginNotHttps;
  const std::string invalid = texts::kOriginInvalid;
  const std::vector<OriginCase> cases = {
      {"  https://Recette.Tuvik.EXAMPLE:443/ \n", "https://recette.tuvik.example"},
      {"https://recette.tuvik.example:8443/", "https://recette.tuvik.example:8443"},
      {"https://recette.tuvik.example", "https://recette.tuvik.example"},
      {"https://bücher.example/", "https://xn--bcher-kva.example"},
      {"https://127.0.0.1:9443", "https://127.0.0.1:9443"},
      {"https://h.example/api", https},
      {"https://h.example/?", https},
      {"https://h.example/#", https},
      {"https://user@h.example/", https},
      {"https://:secret@h.example/", https},
      {"http://h.example/", https},
      {"http://127.0.0.1:8080/", https},
      {"wss://h.example/", https},
      {"recette.tuvik.example", invalid},
      {"", invalid},
      {"https://", invalid},
      // longer than a URL from outside may be: refused unread
      {"https://" + std::string(65'529, 'h') + "/", invalid},
  };
  for (const auto& item : cases) {
    auto result = validate_origin(item.input);
    EXPECT_EQ(result ? *result : result.error(), item.expected) << item.input;
  }
}

TEST(Compatibility, VersionsAndEnvironment) {
  using build_info::is_build_older_than;
  for (const char* passes : {"0.3.0", "0.2.99", "+0.3.0", "00.03.0", "0.0.0"}) {
    EXPECT_FALSE(is_build_older_than(passes)) << passes;
  }
  for (const char* refuses : {"0.3.1", "1.0", "0.3.0.0", "0.3.0-beta", " 0.3.0", "", "1.0.0", "++0.3.0", "0.3.",
                              "4294967296.0.0"}) {
    EXPECT_TRUE(is_build_older_than(refuses)) << refuses;
  }
  EXPECT_EQ(build_info::parse_version("4294967295.0.01"), (std::array<std::uint32_t, 3>{4294967295u, 0, 1}));
  const Json recette = "recette";
  const Json capital = "Recette";
  const Json number = 1;
  EXPECT_FALSE(build_info::is_foreign_environment(&recette));
  EXPECT_TRUE(build_info::is_foreign_environment(&capital));
  EXPECT_TRUE(build_info::is_foreign_environment(&number));
  EXPECT_TRUE(build_info::is_foreign_environment(nullptr));
}

TEST(Compatibility, ReplyBodies) {
  namespace bt = build_info::texts;
  const std::string good = R"("healthProtocol":1,"environment":"recette","minimumKadrelVersion":"0.3.0")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"apiVersion\":1," + good + ",\"extra\":[1]}", ""},
      {"  {\"apiVersion\":1," + good + "}\n", ""},
      {"{\"apiVersion\":1.0," + good + "}", bt::kVersionsIncompatible},
      {"{\"apiVersion\":\"1\"," + good + "}", bt::kVersionsIncompatible},
      {"{\"apiVersion\":1e0," + good + "}", bt::kVersionsIncompatible},
      {R"({"apiVersion":1,"environment":"recette","minimumKadrelVersion":"0.3.0"})", bt::kVersionsIncompatible},
      {R"({"apiVersion":1,"healthProtocol":1,"environment":"Recette","minimumKadrelVersion":"0.3.0"})",
       bt::kForeignEnvironment},
      {R"({"apiVersion":1,"healthProtocol":1,"environment":"recette","minimumKadrelVersion":"0.3.1"})", bt::kBuildTooOld},
      {R"({"apiVersion":1,"healthProtocol":1,"environment":"recette","minimumKadrelVersion":300})", bt::kBuildTooOld},
      {R"({"apiVersion":1,"healthProtocol":1,"environment":"recette"})", bt::kBuildTooOld},
      {"[1,1]", bt::kVersionsIncompatible},
      {"{} x", bt::kCompatibilityIncorrect},
      {"", bt::kCompatibilityIncorrect},
  };
  for (const auto& [body, expected] : cases) {
    Status status = build_info::check_compatibility_body(body);
    EXPECT_EQ(status ? std::string() : status.error(), expected) << body;
  }
}

TEST(RedirectCheck, Table) {
  const std::string state(43, 'S');
  const std::string code(43, 'C');
  const std::string host = "127.0.0.1:5000";
  struct Case {
    std::string target;
    std::string host;
    RedirectKind kind;
  };
  const std::vector<Case> cases = {
      {"/tuvik-auth?state=" + state + "&code=" + code, host, RedirectKind::Code},
      {"/tuvik-auth?code=" + code + "&state=" + state, host, RedirectKind::Code},
      {"/tuvik-auth?state=" + state + "&code=%41" + std::string(42, 'C'), host, RedirectKind::Code},
      {"/tuvik-auth?state=" + state + "&error=access_denied", host, RedirectKind::RefusedByUser},
      {"/tuvik-auth?state=" + state + "&error=access_denied&code=" + code, host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&error=server_error", host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + std::string(43, 'T') + "&code=" + code, host, RedirectKind::BadState},
      {"/tuvik-auth?state=" + std::string(42, 'S') + "&code=" + code, host, RedirectKind::BadState},
      {"/tuvik-auth?code=" + code, host, RedirectKind::BadState},
      {"/tuvik-auth?state=" + state + "&state=" + state + "&code=" + code, host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&code=" + code + "&scope=x", host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&code=" + std::string(42, 'C'), host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&code=" + std::string(44, 'C'), host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&code=" + std::string(42, 'C') + "=", host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&code=" + std::string(42, 'C') + "%2B", host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&code=" + std::string(42, 'C') + "%2F", host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&code=" + code + "#x", host, RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&code=" + code, "localhost:5000", RedirectKind::Invalid},
      {"/tuvik-auth?state=" + state + "&code=" + code, "127.0.0.1:5001", RedirectKind::Invalid},
      {"/tuvik-auth/x?state=" + state + "&code=" + code, host, RedirectKind::Invalid},
      {"/other?state=" + state + "&code=" + code, host, RedirectKind::Invalid},
  };
  for (const auto& item : cases) {
    const RedirectCheck check = check_redirect_request(item.target, item.host, host, state);
    EXPECT_EQ(check.kind, item.kind) << item.target << " / " << item.host;
    if (item.kind == RedirectKind::Code) {
      EXPECT_EQ(url::percent_decode(check.code), url::percent_decode(item.target.substr(item.target.find("code=") + 5, 45)).substr(0, 43));
    }
  }
  // 1,024 bytes pass, 1,025 do not (empty pieces are skipped by the form decoding).
  std::string target = "/tuvik-auth?state=" + state + "&code=" + code;
  const std::string at_limit = target + std::string(1024 - target.size(), '&');
  EXPECT_EQ(check_redirect_request(at_limit, host, host, state).kind, RedirectKind::Code);
  EXPECT_EQ(check_redirect_request(at_limit + "&", host, host, state).kind, RedirectKind::Invalid);
}

TEST(LoginNavigation, Table) {
  using namespace std::string_literals;
  const std::string origin = "https://recette.tuvik.example";
  const std::string redirect = "http://127.0.0.1:5000/tuvik-auth";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://recette.tuvik.example/kadrel/connexion?x=1", true},
      {"https://recette.tuvik.example:443/autre", true},
      {"https://RECETTE.tuvik.example/", true},
      {"https://autre.example/", false},
      {"http://recette.tuvik.example/", false},
      {"https://recette.tuvik.example:8443/", false},
      {"https://u@recette.tuvik.example/", false},
      {"https://:p@recette.tuvik.example/", false},
      {"http://127.0.0.1:5000/tuvik-auth?state=a&code=b", true},
      {"http://127.0.0.1:5000/tuvik-auth", true},
      {"http://127.0.0.1:5000/tuvik-auth?x#", false},
      {"http://127.0.0.1:5000/tuvik-auth#f", false},
      {"https://127.0.0.1:5000/tuvik-auth", false},
      {"http://localhost:5000/tuvik-auth", false},
      {"http://127.0.0.1:5001/tuvik-auth", false},
      {"http://u@127.0.0.1:5000/tuvik-auth", false},
      {"http://127.0.0.1:5000/tuvik-auth/x", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      // a NUL in the host must not cut it down to the back end's name
      {"https://recette.tuvik.example%00\u00e9.evil.example/x", false},
      {"https://recette.tuvik.example\0\u00e9.evil.example/x"s, false},
      {"https://recette.tuvik.example%00.xn--9ca.evil.example/x", false},
      {"https://recette.tuvik.example\0.xn--9ca.evil.example/x"s, false},
      {"http://127.0.0.1%00\u00e9.evil.example:5000/tuvik-auth", false},
      // a page of the back end at the length limit of a URL from outside, and one byte past it
      {"https://recette.tuvik.example/" + std::string(65'536 - 30, 'p'), true},
      {"https://recette.tuvik.example/" + std::string(65'536 - 29, 'p'), false},
  };
  for (const auto& [target, allowed] : cases) {
    EXPECT_EQ(allow_login_navigation(target, origin, redirect), allowed) << target;
  }
}

TEST(SignInValues, ChallengeAndLoginUrl) {
  // Computed independently (openssl dgst -sha256 -binary | base64url).
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r7wW1gFWFOEjXk").value(), "bwWFMyPfdG9qreDhH2lmftFx_dFeLDalzcT1gb_j68g");
  const std::string state(43, 's');
  const std::string challenge(43, 'c');
  auto address = login_url("https://h.example", "http://127.0.0.1:4242/tuvik-auth", state, challenge);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, "https://h.example/kadrel/connexion?client_id=tuvik-kadrel&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2Ftuvik-auth&state=" +
                          state + "&code_challenge=" + challenge);
}

TEST(SessionRecord, ReaderRules) {
  const std::string token(43, 'a');
  const std::string object = R"({"token":")" + token + R"(","origin":"https://h","expires":1700000000})";
  auto parsed = parse_credential(object);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->expires, 1700000000u);
  EXPECT_TRUE(parse_credential(R"({"x":[1],"origin":"https://h","expires":5,"token":"t"})"));
  EXPECT_TRUE(parse_credential(R"(["t","https://h",5])"));
  EXPECT_TRUE(parse_credential(" " + object + "\n"));
  for (const std::string& bad :
       {std::string(R"({"token":"a","token":"b","origin":"o","expires":1})"), object + " x", std::string(R"({"token":"t","origin":"o",})"),
        std::string(R"({"token":"t","origin":"o"})"), std::string(R"({"token":"t","origin":"o","expires":-1})"),
        std::string(R"({"token":"t","origin":"o","expires":1.5})"), std::string(R"(["t","o"])"), std::string("")}) {
    EXPECT_FALSE(parse_credential(bad)) << bad;
  }
  EXPECT_TRUE(is_session_token_shape(std::string(43, '-')));
  EXPECT_FALSE(is_session_token_shape(std::string(42, 'a')));
  EXPECT_FALSE(is_session_token_shape(std::string(44, 'a')));
  EXPECT_FALSE(is_session_token_shape(std::string(42, 'a') + "+"));
  EXPECT_FALSE(is_session_token_shape(std::string(42, 'a') + "/"));
}

TEST(Profile, Checks) {
  auto profile = [] {
    return Json::parse(R"({"user":{"id":"u","name":"n","email":"e"},"organizations":[],"services":[],
      "equipment":[],"devices":[],"entitlements":[],"permissions":[],"technician":{"available":false}})");
  };
  EXPECT_TRUE(profile_is_complete(profile()));
  auto edit = [&](auto change) {
    Json p = profile();
    change(p);
    return profile_is_complete(p);
  };
  EXPECT_TRUE(edit([](Json& p) { p["user"]["name"] = std::string(1000, 'n'); }));
  EXPECT_FALSE(edit([](Json& p) { p["user"]["name"] = std::string(1001, 'n'); }));
  EXPECT_FALSE(edit([](Json& p) { p["user"]["email"] = ""; }));
  EXPECT_TRUE(edit([](Json& p) { p["permissions"] = Json(std::vector<int>(200, 1)); }));
  EXPECT_FALSE(edit([](Json& p) { p["permissions"] = Json(std::vector<int>(201, 1)); }));
  EXPECT_FALSE(edit([](Json& p) { p["technician"]["available"] = "false"; }));
  EXPECT_FALSE(edit([](Json& p) { p["devices"] = nullptr; }));
  EXPECT_FALSE(edit([](Json& p) { p.erase("services"); }));
  EXPECT_FALSE(profile_is_complete(Json::array()));
}

TEST(ReplyReader, CapAndJson) {
  auto reply_of = [](std::string body, http::BodyState state = http::BodyState::Complete) {
    http::Response reply;
    reply.status = 200;
    reply.body.assign(body.begin(), body.end());
    reply.body_state = state;
    return reply;
  };
  auto text = [](const Result<Json>& value) { return value ? value->dump() : value.error(); };
  EXPECT_EQ(text(read_json_response(reply_of("{} \r\n"))), "{}");
  EXPECT_EQ(text(read_json_response(reply_of("null"))), "null");
  EXPECT_EQ(text(read_json_response(reply_of("{}a"))), texts::kReplyIncorrect);
  EXPECT_EQ(text(read_json_response(reply_of(""))), texts::kReplyIncorrect);
  EXPECT_EQ(text(read_json_response(reply_of(std::string(128, '[') + std::string(128, ']')))),
            std::string(128, '[') + std::string(128, ']'));
  EXPECT_EQ(text(read_json_response(reply_of(std::string(129, '[') + std::string(129, ']')))), texts::kReplyIncorrect);
  EXPECT_EQ(text(read_json_response(reply_of("{", http::BodyState::TooLarge))), texts::kReplyTooLarge);
  EXPECT_EQ(text(read_json_response(reply_of("{", http::BodyState::Incomplete))), texts::kReplyIncomplete);
}

TEST(Relay, ErrorTextsAreCutByCharacters) {
  EXPECT_EQ(cut_characters(std::string(300, 'e'), 250), std::string(250, 'e'));
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  EXPECT_EQ(cut_characters(accents, 250).size(), 500u);
  EXPECT_EQ(cut_characters("", 250), "");
}

}  // namespace
}  // namespace kadrel::auth
