#include <gtest/gtest.h>

#include "platform/assets.hpp"
#include "platform/test_assets.hpp"

namespace kadrel::platform {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";

testing::TestAssets sample() {
  testing::TestAssets assets;
  assets.add("/index.html", "<!doctype html><p>page</p>");
  assets.add("/assets/index-x1.js", "console.log(1)");
  assets.add("/assets/index-x1.css", "p{}");
  assets.add("/fonts/geist-latin.woff2", std::string(28'356, '\x07'));
  assets.add("/a b.txt", "spaced");
  assets.add_hash("'sha256-AAAA'");
  return assets;
}

struct ServeCase {
  const char* path;
  const char* key;  // empty: refused
  bool policy;
};

TEST(AssetScheme, ServesExactKeysOnlyWithThePolicyOnPages) {
  auto assets = sample();
  const ServeCase cases[] = {
      {"", "/index.html", true},
      {"/", "/index.html", true},
      {"/index.html", "/index.html", true},
      {"/assets/index-x1.js", "/assets/index-x1.js", false},
      {"/assets/index-x1.css", "/assets/index-x1.css", false},
      {"/a%20b.txt", "/a b.txt", false},
      {"/INDEX.HTML", "", false},
      {"/index.html/", "", false},
      {"/index", "", false},
      {"/missing.png", "", false},
      {"/../index.html", "", false},
      {"/assets/../index.html", "", false},
      {"/%zz", "", false},
      {"/index.html%00", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve_asset(assets.table(), c.path, kPolicy);
    if (std::string_view(c.key).empty()) {
      ASSERT_FALSE(served);
      EXPECT_TRUE(served.error().starts_with(kAssetMissing) || served.error().starts_with(kAssetPathInvalid))
          << served.error();
      continue;
    }
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_security_policy.has_value(), c.policy);
  }
}

TEST(AssetScheme, PolicyListsTheScriptHashOnceAfterTheConfiguredSource) {
  auto assets = sample();
  auto served = serve_asset(assets.table(), "/", kPolicy);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-AAAA'; style-src 'self' 'unsafe-inline'; "
            "object-src 'none'");
  EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
}

TEST(AssetScheme, DecodesLargeFilesWholeAndRefusesDamagedStreams) {
  auto assets = sample();
  auto font = lookup_asset(assets.table(), "/fonts/geist-latin.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->size(), 28'356u);
  EXPECT_EQ(content_type_of("/fonts/geist-latin.woff2"), "font/woff2");

  // A stream cut short, and bytes that are no stream at all.
  testing::TestAssets broken;
  broken.add("/whole.txt", std::string(50'000, 'x') + "end");
  auto whole = assets.table();
  (void)whole;
  const auto& entry = broken.table().entries.front();
  std::vector<std::uint8_t> cut(entry.data, entry.data + entry.size / 2);
  EXPECT_FALSE(decode_asset(cut));
  const std::vector<std::uint8_t> noise{0xff, 0xfe, 0x01, 0x02, 0x03};
  EXPECT_FALSE(decode_asset(noise));
  EXPECT_TRUE(decode_asset({entry.data, entry.size}));
  // A small stream that would decode to more than any page of ours is refused, not followed.
  testing::TestAssets bomb;
  bomb.add("/bomb.txt", std::string(kAssetDecodedLimit + 1, '\0'));
  const auto& bomb_entry = bomb.table().entries.front();
  EXPECT_LT(bomb_entry.size, kAssetDecodedLimit / 100);
  EXPECT_FALSE(decode_asset({bomb_entry.data, bomb_entry.size}));
  broken.add_raw("/index.html", noise);
  auto served = serve_asset(broken.table(), "/", kPolicy);
  EXPECT_FALSE(served);
}

}  // namespace
}  // namespace kadrel::platform
