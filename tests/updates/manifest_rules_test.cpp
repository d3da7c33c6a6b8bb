#include <gtest/gtest.h>

#include "context/config.hpp"
#include "updates/manifest.hpp"
#include "updates/release_rules.hpp"

namespace kadrel::updates {
namespace {

const SemVer kRunning = *parse_semver("0.3.0");
constexpr const char* kUrl = "https://recette.example/downloads/tuvik-kadrel/recette/setup.exe";

std::string manifest_with(const Json& changes, std::initializer_list<const char*> removed = {}) {
  Json manifest = {{"version", "0.4.0"},
                   {"notes", "Corrections"},
                   {"pub_date", "2026-12-01T10:00:00Z"},
                   {"environment", "recette"},
                   {"identifier", "x"},
                   {"platforms",
                    {{"windows-x86_64-nsis", {{"url", kUrl}, {"signature", "c2ln"}}},
                     {"linux-x86_64", {{"url", "https://elsewhere.example/a.AppImage"}, {"signature", "b3RoZXI="}}}}}};
  for (const char* key : removed) manifest.erase(key);
  for (const auto& [key, value] : changes.items()) manifest[key] = value;
  return manifest.dump();
}

TEST(Manifest, OffersOnlyANewerReadableRelease) {
  struct Case {
    const char* name;
    std::string body;
    enum { Offered, Nothing, Refused } expected;
    const char* version = "0.4.0";
  };
  const Json plain_only = {{"windows-x86_64", {{"url", kUrl}, {"signature", "c2ln"}}}};
  const Case cases[] = {
      {"newer", manifest_with({}), Case::Offered},
      {"leading v", manifest_with({{"version", "v0.4.0"}}), Case::Offered},
      {"name in place of version", manifest_with({{"name", "0.4.0"}}, {"version"}), Case::Offered},
      {"build metadata added", manifest_with({{"version", "0.3.0+7"}}), Case::Offered, "0.3.0+7"},
      {"plain platform key", manifest_with({{"platforms", plain_only}}), Case::Offered},
      {"no platforms, top-level entry",
       manifest_with({{"url", kUrl}, {"signature", "c2ln"}}, {"platforms"}), Case::Offered},
      {"null optional keys", manifest_with({{"notes", nullptr}, {"pub_date", nullptr}}), Case::Offered},
      {"date with offset and fraction", manifest_with({{"pub_date", "2026-12-01T10:00:00.250+01:00"}}), Case::Offered},
      {"same version", manifest_with({{"version", "0.3.0"}}), Case::Nothing},
      {"older version", manifest_with({{"version", "0.2.9"}}), Case::Nothing},
      {"pre-release of the running version", manifest_with({{"version", "0.3.0-rc.1"}}), Case::Nothing},
      {"no platform of this build, older", manifest_with({{"version", "0.1.0"}, {"platforms", {{"linux-x86_64", {{"url", kUrl}, {"signature", "c2ln"}}}}}}), Case::Refused},
      {"empty platforms", manifest_with({{"platforms", Json::object()}}), Case::Refused},
      {"bad entry of another platform", manifest_with({{"platforms", {{"windows-x86_64-nsis", {{"url", kUrl}, {"signature", "c2ln"}}}, {"darwin-aarch64", {{"url", "not a url"}, {"signature", "c2ln"}}}}}}), Case::Refused},
      {"entry without signature", manifest_with({{"platforms", {{"windows-x86_64-nsis", {{"url", kUrl}}}}}}), Case::Refused},
      {"entry that is not an object", manifest_with({{"platforms", {{"windows-x86_64", "x"}}}}), Case::Refused},
      {"platforms not an object", manifest_with({{"platforms", Json::array()}}), Case::Refused},
      {"no platforms, no url", manifest_with({{"signature", "c2ln"}}, {"platforms"}), Case::Refused},
      {"no platforms, no signature", manifest_with({{"url", kUrl}}, {"platforms"}), Case::Refused},
      {"version not semantic", manifest_with({{"version", "0.4"}}), Case::Refused},
      {"version a number", manifest_with({{"version", 4}}), Case::Refused},
      {"no version", manifest_with({}, {"version"}), Case::Refused},
      {"both version and name", manifest_with({{"name", "0.4.0"}}), Case::Refused},
      {"unreadable date", manifest_with({{"pub_date", "1 décembre 2026"}}), Case::Refused},
      {"installer address longer than a URL from outside may be",
       manifest_with({{"url", std::string(kUrl) + "?" + std::string(65'536, 'q')}, {"signature", "c2ln"}},
                     {"platforms"}),
       Case::Refused},
      {"notes not a string", manifest_with({{"notes", 3}}), Case::Refused},
      {"not JSON", "{\"version\":", Case::Refused},
      {"an array", "[\"0.4.0\"]", Case::Refused},
      {"duplicate key", R"({"version":"0.4.0","version":"9.9.9"})", Case::Refused},
      {"NUL and junk after the manifest", manifest_with({}) + '\0' + R"({"version":"9.9.9"})", Case::Refused},
  };
  for (const auto& c : cases) {
    const auto read = read_manifest(c.body, kRunning);
    switch (c.expected) {
      case Case::Offered:
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        ASSERT_TRUE(*read) << c.name;
        EXPECT_EQ((*read)->version_text, c.version) << c.name;
        EXPECT_EQ((*read)->url, kUrl) << c.name;
        EXPECT_EQ((*read)->signature, "c2ln") << c.name;
        break;
      case Case::Nothing:
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_FALSE(*read) << c.name;
        break;
      case Case::Refused:
        EXPECT_FALSE(read) << c.name;
        break;
    }
  }
}

TEST(Manifest, PrefersTheNsisEntry) {
  const Json platforms = {{"windows-x86_64", {{"url", "https://recette.example/downloads/tuvik-kadrel/recette/plain.exe"}, {"signature", "cGxhaW4="}}},
                          {"windows-x86_64-nsis", {{"url", kUrl}, {"signature", "c2ln"}}}};
  const auto read = read_manifest(manifest_with({{"platforms", platforms}}), kRunning);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->url, kUrl);
}

TEST(Manifest, Rfc3339DateTimes) {
  const char* accepted[] = {"2026-12-01T10:00:00Z", "2026-12-01t10:00:00z", "2024-02-29T23:59:60Z",
                            "2026-12-01T10:00:00.123456789-05:30", "0001-01-01T00:00:00+00:00"};
  const char* refused[] = {"2026-12-01",          "2026-12-01 10:00:00Z", "2026-12-01T10:00:00",
                           "2025-02-29T10:00:00Z", "2026-13-01T10:00:00Z", "2026-12-01T24:00:00Z",
                           "2026-12-01T10:00:00.Z", "2026-12-01T10:00:00+0100", "2026-12-01T10:00:00Z ",
                           "2026-12-01T10:00:00+24:00", ""};
  for (const char* t : accepted) EXPECT_TRUE(is_rfc3339_date_time(t)) << t;
  for (const char* t : refused) EXPECT_FALSE(is_rfc3339_date_time(t)) << t;
}

TEST(ReleaseRules, FirstBrokenRuleInOrder) {
  const std::string identifier = context::build_config().identifier;
  const Json good = {{"environment", "recette"}, {"identifier", identifier}};
  const std::string channel = "https://recette.example/downloads/tuvik-kadrel/recette/";
  const std::string base = "https://recette.example/downloads/tuvik-kadrel/recette/";
  struct Case {
    std::string url;
    ReleaseRule broken;
    Json manifest;
    std::string channel_address;
  };
  const Json env_other = {{"environment", "production"}, {"identifier", identifier}};
  const Json env_number = {{"environment", 1}, {"identifier", identifier}};
  const Json no_identifier = {{"environment", "recette"}};
  const Json identifier_case = {{"environment", "recette"}, {"identifier", identifier + "X"}};
  const Case cases[] = {
      {base + "setup.exe", ReleaseRule::None, good, channel},
      {"https://recette.example:443/downloads/tuvik-kadrel/recette/sub/setup.exe", ReleaseRule::None, good, channel},
      {"https://RECETTE.example/downloads/tuvik-kadrel/recette/setup.exe", ReleaseRule::None, good, channel},
      {"https://2130706433:8443/downloads/tuvik-kadrel/recette/setup.exe", ReleaseRule::None, good,
       "https://127.0.0.1:8443/downloads/tuvik-kadrel/recette/"},
      {"http://recette.example/downloads/tuvik-kadrel/recette/setup.exe", ReleaseRule::HttpsScheme, good, channel},
      {"not a url", ReleaseRule::HttpsScheme, good, channel},
      {"https://cdn.example/downloads/tuvik-kadrel/recette/setup.exe", ReleaseRule::SameOrigin, good, channel},
      {"https://recette.example:8443/downloads/tuvik-kadrel/recette/setup.exe", ReleaseRule::SameOrigin, good, channel},
      {base + "setup.exe", ReleaseRule::SameOrigin, good, "::"},
      {"https://user@recette.example/downloads/tuvik-kadrel/recette/setup.exe", ReleaseRule::NoCredentialsQueryFragment, good, channel},
      {"https://:pw@recette.example/downloads/tuvik-kadrel/recette/setup.exe", ReleaseRule::NoCredentialsQueryFragment, good, channel},
      {base + "setup.exe?x=1", ReleaseRule::NoCredentialsQueryFragment, good, channel},
      {base + "setup.exe?", ReleaseRule::NoCredentialsQueryFragment, good, channel},
      {base + "setup.exe#", ReleaseRule::NoCredentialsQueryFragment, good, channel},
      {"https://recette.example/downloads/tuvik-kadrel/production/setup.exe", ReleaseRule::UnderChannelPath, good, channel},
      {"https://recette.example/downloads/tuvik-kadrel/recette/../production/setup.exe", ReleaseRule::UnderChannelPath, good, channel},
      {"https://recette.example/downloads/tuvik-kadrel/recetteX/setup.exe", ReleaseRule::UnderChannelPath, good, channel},
      {base + "set%20up.exe", ReleaseRule::NoPercent, good, channel},
      {base + "set up.exe", ReleaseRule::NoPercent, good, channel},
      {base + "setup.msi", ReleaseRule::ExeSuffix, good, channel},
      {base + "setup.EXE", ReleaseRule::ExeSuffix, good, channel},
      {base + "setup.exe/", ReleaseRule::ExeSuffix, good, channel},
      {base + "setup.exe", ReleaseRule::Environment, env_other, channel},
      {base + "setup.exe", ReleaseRule::Environment, env_number, channel},
      {base + "setup.exe", ReleaseRule::Environment, Json::array(), channel},
      {base + "setup.exe", ReleaseRule::Identifier, no_identifier, channel},
      {base + "setup.exe", ReleaseRule::Identifier, identifier_case, channel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_broken_release_rule(c.channel_address, c.url, c.manifest, "recette", identifier), c.broken)
        << c.url << " on " << c.channel_address;
  }
}

}  // namespace
}  // namespace kadrel::updates
