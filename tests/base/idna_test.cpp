// The table-driven UTS #46 step: punycode, the normalisation, and every code point's answer
// against ICU's, written at build time by the host (so under Wine too).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/idna.hpp"
#include "base/text.hpp"

namespace kadrel::idna {
namespace {

#include "uts46_answers.inc"

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// RFC 3492, section 7.1.
TEST(Punycode, SampleStrings) {
  const std::vector<std::pair<std::u32string, std::string>> samples = {
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
      {U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
      {U"\U0001F4A9", "ls8h"},
  };
  for (const auto& [unicode, encoded] : samples) {
    EXPECT_EQ(punycode_encode(unicode), encoded);
    EXPECT_EQ(punycode_decode(encoded), unicode) << encoded;
  }
}

// Decoding refuses what is not punycode or would not be a scalar value; both directions keep
// the input limits that bound their quadratic work.
TEST(Punycode, RefusalsAndLimits) {
  for (const std::string bad : {"ls8!", "a\xC3\xA9-9ca", "99999999999", "-ls8h", "zz"}) {
    EXPECT_FALSE(punycode_decode(bad)) << bad;
  }
  for (const char32_t outside : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    const auto encoded = punycode_encode(std::u32string(1, outside));
    ASSERT_TRUE(encoded);
    EXPECT_FALSE(punycode_decode(*encoded)) << *encoded;
  }
  EXPECT_EQ(punycode_decode(std::string(2000, 'a')), std::u32string(2000, U'\u0080'));
  EXPECT_FALSE(punycode_decode(std::string(2001, 'a')));
  EXPECT_TRUE(punycode_encode(std::u32string(1000, U'\u00e9')));
  EXPECT_FALSE(punycode_encode(std::u32string(1001, U'\u00e9')));
  EXPECT_TRUE(punycode_encode(std::u32string(500, U'\U0001F600')));
  EXPECT_FALSE(punycode_encode(std::u32string(501, U'\U0001F600')));
}

// Canonically equivalent names give one answer: marks in either order, decomposed letters,
// Hangul jamo, singletons, and a composition that is excluded.
TEST(Uts46Tables, CanonicallyEquivalentNamesAgree) {
  const std::vector<std::pair<std::u32string, std::u32string>> equivalent = {
      {U"e\u0301", U"\u00e9"},
      {U"\u1e0d\u0307", U"d\u0307\u0323"},
      {U"a\u0323\u0307x", U"a\u0307\u0323x"},
      {U"\u1100\u1161\u11a8", U"\uac01"},
      {U"\u212b", U"\u00e5"},
      {U"\u0958", U"\u0915\u093c"},
      {U"\u0b15\u0b47\u0b3e", U"\u0b15\u0b4b"},
  };
  for (const auto& [a, b] : equivalent) {
    const auto first = uts46_to_ascii(utf8(a));
    ASSERT_TRUE(first) << utf8(a);
    EXPECT_EQ(first, uts46_to_ascii(utf8(b))) << utf8(a);
  }
  EXPECT_EQ(uts46_to_ascii(utf8(U"\uac01")), "xn--p39a");
  EXPECT_EQ(uts46_to_ascii(utf8(U"\u0958")), "xn--11b2f");
}

// Every scalar value alone, against what ICU answered for it when the tables were written.
TEST(Uts46Tables, EveryCodePointAnswersAsIcu) {
  std::vector<std::size_t> differing;
  for (std::size_t block = 0; block < std::size(kIcuAnswerDigests); ++block) {
    std::uint64_t digest = 0xCBF29CE484222325ull;
    auto add = [&](std::string_view bytes) {
      for (unsigned char b : bytes) digest = (digest ^ b) * 0x100000001B3ull;
    };
    for (char32_t c = static_cast<char32_t>(block * 4096); c < (block + 1) * 4096; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const auto answer = uts46_to_ascii(utf8(std::u32string(1, c)));
      add(answer ? std::string_view(*answer) : std::string_view("\x01"));
      add("\n");
    }
    if (digest != kIcuAnswerDigests[block]) differing.push_back(block);
  }
  EXPECT_EQ(std::size(kIcuAnswerDigests), 0x110000u / 4096);
  for (std::size_t block : differing) {
    ADD_FAILURE() << "the code points from U+" << std::hex << block * 4096 << " answer otherwise than ICU";
  }
}

}  // namespace
}  // namespace kadrel::idna
