#include <gtest/gtest.h>

#include "base/text.hpp"

namespace kadrel {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  abc\t\n"), "abc");
  EXPECT_EQ(trim("\u00a0\u2003abc\u3000\u2029"), "abc");
  EXPECT_EQ(trim("\u200babc"), "\u200babc");  // zero width space is not White_Space
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim(" \u0085 "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("abc \xff"), "abc \xff");  // a broken byte at an end stays
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("Accueil — Paramètres ✓ 𝄞"));
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(Text, ControlCharacters) {
  EXPECT_FALSE(has_control_characters("Sauvegarde à jour"));
  EXPECT_TRUE(has_control_characters("a\nb"));
  EXPECT_TRUE(has_control_characters("a\x7f"));
  EXPECT_TRUE(has_control_characters("a\u0085b"));
}

TEST(Text, Base64StrictAndUrlForms) {
  const Bytes data{0xfb, 0xff, 0x01};
  EXPECT_EQ(base64_encode(data), "+/8B");
  EXPECT_EQ(base64url_encode(data), "-_8B");
  EXPECT_EQ(base64_encode(as_bytes("ab")), "YWI=");
  EXPECT_EQ(base64url_encode(as_bytes("ab")), "YWI");
  EXPECT_EQ(*base64_decode("YWI="), Bytes({'a', 'b'}));
  EXPECT_EQ(*base64url_decode("YWI"), Bytes({'a', 'b'}));
  for (const char* bad : {"YWI", "YW I=", "YWJ=", "Y===", "-_8B", "YWI=\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad));
  }
  for (const char* bad : {"YWI=", "+/8B", "Y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64url_decode(bad));
  }
  EXPECT_EQ(*base64_decode(""), Bytes{});
}

TEST(Text, HexRoundTrip) {
  const Bytes data{0x00, 0xab, 0x7f};
  EXPECT_EQ(to_hex(data), "00ab7f");
  EXPECT_EQ(*from_hex("00AB7f"), data);
  EXPECT_FALSE(from_hex("0"));
  EXPECT_FALSE(from_hex("zz"));
}

TEST(Text, UuidV4Shape) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xff);
  EXPECT_EQ(format_uuid_v4(ones, true), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  auto id = uuid_v4_compact();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 32u);
  EXPECT_EQ((*id)[12], '4');
  EXPECT_NE(std::string("89ab").find((*id)[16]), std::string::npos);
  EXPECT_NE(*uuid_v4(), *uuid_v4());
}

}  // namespace
}  // namespace kadrel
