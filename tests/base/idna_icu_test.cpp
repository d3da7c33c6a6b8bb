// The table-driven UTS #46 step (Windows' IDNA step) against ICU (Linux's), answer for answer:
// every code point alone, between letters and as punycode, the hosts of the URL conformance
// data, and a seeded random set of mixed names. Linux only: it needs ICU.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/idna.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "url_compare.hpp"

namespace kadrel::idna {
namespace {

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string answer(const std::optional<std::string>& ascii) { return ascii ? "\"" + *ascii + "\"" : "(fails)"; }

// Counts the names on which the two disagree, reporting the first few.
class Comparison {
 public:
  void check(const std::string& name) {
    ++checked_;
    const auto icu = domain_to_ascii(name);
    const auto tables = uts46_to_ascii(name);
    if (icu == tables) return;
    if (++differing_ <= 20) {
      ADD_FAILURE() << printable(name) << ": ICU " << answer(icu) << ", tables " << answer(tables);
    }
  }
  ~Comparison() {
    EXPECT_EQ(differing_, 0u) << "of " << checked_ << " names";
  }
  std::size_t checked() const { return checked_; }

 private:
  std::size_t checked_ = 0;
  std::size_t differing_ = 0;
};

bool scalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

// The planes that hold characters: planes 4 to 13 hold none and 15 and 16 only private use,
// which the test of every code point alone covers.
bool in_character_planes(char32_t c) { return scalar(c) && (c < 0x40000 || (c >= 0xE0000 && c < 0xF0000)); }

TEST(Uts46AgainstIcu, EveryCodePointAlone) {
  Comparison comparison;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!scalar(c)) continue;
    std::string name;
    append_utf8(name, c);
    comparison.check(name);
  }
}

// Between letters of each direction and joining type, so that the bidi and joiner rules see
// every code point in a label that could pass.
void compare_between(const std::string& before, const std::string& after) {
  Comparison comparison;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (!in_character_planes(c)) continue;
    std::string name = before;
    append_utf8(name, c);
    comparison.check(name + after);
  }
}

TEST(Uts46AgainstIcu, EveryCodePointBetweenLatinLetters) { compare_between("a", "b"); }
TEST(Uts46AgainstIcu, EveryCodePointBetweenArabicLetters) { compare_between("\u0644", "\u0644"); }
TEST(Uts46AgainstIcu, EveryCodePointAfterAHebrewLetter) { compare_between("\u05d0", "1"); }

// The punycode label of each code point, which goes through decoding and the check that the
// decoded label is already mapped and normalised.
TEST(Uts46AgainstIcu, EveryCodePointAsPunycode) {
  Comparison comparison;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (!in_character_planes(c)) continue;
    const auto encoded = punycode_encode(std::u32string{U'a', c});
    ASSERT_TRUE(encoded);
    comparison.check("xn--" + *encoded);
  }
}

// Every piece of every URL of the conformance data that could be a host, as it stands and
// percent-decoded.
TEST(Uts46AgainstIcu, ConformanceDataHosts) {
  const auto data = url::conformance_data();
  if (!data) GTEST_SKIP() << "no conformance data in " << KADREL_SHARED_TESTDATA;
  Comparison comparison;
  auto pieces = [&](const std::string& text) {
    for (const std::string& form : {text, url::percent_decode(text)}) {
      if (url::utf8_replace_invalid(form) != form) continue;
      comparison.check(form);
      std::size_t start = 0;
      for (std::size_t i = 0; i <= form.size(); ++i) {
        if (i == form.size() || std::string_view("/?#\\@:[]").find(form[i]) != std::string_view::npos) {
          if (i > start) comparison.check(form.substr(start, i - start));
          start = i + 1;
        }
      }
    }
  };
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    for (const char* field : {"input", "base", "host", "hostname"}) {
      if (entry.contains(field) && entry[field].is_string()) pieces(entry[field].get<std::string>());
    }
  }
  EXPECT_GT(comparison.checked(), 1000u);
}

// Names made of pieces that meet the rules' corner cases (mapping, deviations, joiners, bidi,
// marks, punycode labels, dots of other scripts), with random code points among them.
TEST(Uts46AgainstIcu, SeededRandomNames) {
  const std::vector<std::string> pieces = {
      "a", "z", "0", "9", "-", "--", ".", "xn--", "XN--", "xn--9ca", "xn--ls8h", "xn--a", "xn---", "9ca", "ss",
      "\u00df", "\u03c2", "\u200c", "\u200d", "\u094d", "\u0915", "\u05d0", "\u05b0", "\u0627", "\u0644", "\u0640",
      "\u0661", "\u06f1", "\u064b", "\u0301", "\u0323", "\u0345", "e", "E", "\u00e9", "\u3002", "\uff0e", "\uff21",
      "\u2488", "\u00ad", "\ufffd", "\u1100", "\u1161", "\u11a8", "\uac00", "\u3131", "\U0001F600", "\u0958",
      "\u0b47", "\u0b3e", "\u3099", "\u304b", "\u200f", "\u202e", "\u2066", "\u1e9e", "\u0130", "\u0131", "\u212b",
      "%", " ", std::string(1, '\0')};
  std::mt19937_64 random(20240611);
  Comparison comparison;
  for (int n = 0; n < 100000; ++n) {
    std::string name;
    const std::uint64_t length = 1 + random() % 8;
    for (std::uint64_t i = 0; i < length; ++i) {
      if (random() % 5 != 0) {
        name += pieces[random() % pieces.size()];
        continue;
      }
      char32_t c;
      do {
        c = static_cast<char32_t>(random() % (random() % 3 == 0 ? 0x110000 : 0x3000));
      } while (!scalar(c));
      append_utf8(name, c);
    }
    comparison.check(name);
  }
}

// Long labels and names: past ICU's fast path for short names (256 bytes) and the punycode limits
// (1000 code units encoded, 2000 characters decoded).
TEST(Uts46AgainstIcu, SeededLongNames) {
  const std::u32string letters = U"ab-9\u00e9\u00df\u0644\u05d0\u0301\u4e2d\U0001F600.";
  std::mt19937_64 random(7);
  Comparison comparison;
  for (int n = 0; n < 400; ++n) {
    std::u32string label;
    const std::uint64_t length = 200 + random() % 1000;
    for (std::uint64_t i = 0; i < length; ++i) label += letters[random() % (letters.size() - (n % 2))];
    std::string name;
    for (char32_t c : label) append_utf8(name, c);
    comparison.check(name);
    if (const auto encoded = punycode_encode(label)) comparison.check("a.xn--" + *encoded);
  }
}

}  // namespace
}  // namespace kadrel::idna
