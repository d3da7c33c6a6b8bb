// The URL parser against the public conformance data when present, and its host handling
// case by case. Built for Linux and for Windows, where it runs under Wine.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "url_compare.hpp"

namespace kadrel::url {
namespace {

using nlohmann::json;

TEST(UrlConformance, PublicTestData) {
  const auto data = conformance_data();
  if (!data) GTEST_SKIP() << "no conformance data in " << KADREL_SHARED_TESTDATA;
  std::size_t passed = 0;
  std::size_t total = 0;
  for (const auto& entry : *data) {
    if (!entry.is_object() || !entry.contains("input")) continue;
    ++total;
    const std::string problem = compare(entry);
    if (problem.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << entry["input"].dump() << " base " << entry.value("base", json()).dump() << ": " << problem;
    }
  }
  std::cout << "conformance: " << passed << " of " << total << " pass\n";
  EXPECT_GT(total, 500u);
}

TEST(Url, OriginsCompareAsTuples) {
  const auto a = parse("https://h.example/x");
  const auto b = parse("https://H.EXAMPLE:443/y?z");
  const auto c = parse("https://h.example:8443/");
  const auto blank = parse("about:blank");
  ASSERT_TRUE(a && b && c && blank);
  EXPECT_TRUE(origin(*a).same_as(origin(*b)));
  EXPECT_FALSE(origin(*a).same_as(origin(*c)));
  EXPECT_FALSE(origin(*blank).same_as(origin(*blank)));
}

// A NUL, as is or percent-encoded, is a forbidden code point wherever it sits in a domain:
// the whole URL fails, whatever the labels around it (ASCII, non-ASCII or punycode), and no
// host is ever cut short at it.
TEST(UrlHost, NulInAHostFailsTheUrl) {
  using namespace std::string_literals;
  const std::vector<std::string> failing = {
      "https://recette.tuvik.example%00\u00e9.evil.example/x",
      "https://recette.tuvik.example\0\u00e9.evil.example/x"s,
      "https://recette.tuvik.example%00.xn--9ca.evil.example/x",
      "https://recette.tuvik.example\0.xn--9ca.evil.example/x"s,
      "https://xn--9ca%00.recette.tuvik.example/",
      "https://\u00e9\0/"s,
      "https://recette.tuvik.example.\u00e9%00/",
      "https://a%00b/",
      "http://\u00e9%00.example:8080/",
      "wss://xn--n3h\0x/"s,
      "file://\u00e9%00/x",
      "file://xn--9ca\0/x"s,
      "sc://\u00e9\0/"s,
  };
  for (const auto& input : failing) {
    const auto parsed = parse(input);
    EXPECT_FALSE(parsed) << json(input).dump() << " parsed as " << (parsed ? parsed->href() : "");
  }
  // Relative to a base the reference fails the same way instead of falling back on the base.
  const auto base = parse("https://recette.tuvik.example/kadrel/");
  ASSERT_TRUE(base);
  EXPECT_FALSE(parse("//recette.tuvik.example%00\u00e9.evil.example/x", &*base));
  // An opaque host keeps the encoded NUL as part of the host, nothing is dropped.
  const auto opaque = parse("sc://\u00e9%00.x/");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, "%C3%A9%00.x");
}

// A URL from outside longer than 64 KiB is refused before it is parsed, whatever it holds: a
// host of many non-ASCII labels, which ICU would convert in time growing with the square of
// their number, or a plain long path. The parser itself has no limit, so what it serialises
// from a URL at the limit (longer once percent-encoded) still parses again.
TEST(UrlLength, OutsideUrlsPastTheLimitAreRefusedUnread) {
  const std::string prefix = "https://recette.tuvik.example/";
  const std::string at_limit = prefix + std::string(kMaxOutsideInputBytes - prefix.size(), 'a');
  ASSERT_EQ(at_limit.size(), 65'536u);
  const auto parsed = parse_outside(at_limit);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->href(), at_limit);
  EXPECT_FALSE(parse_outside(at_limit + "a"));
  EXPECT_TRUE(parse(at_limit + "a"));

  std::string many_labels = "https://";
  while (many_labels.size() < (1u << 20)) many_labels += "\u00e9.";
  many_labels += "example/";
  EXPECT_FALSE(parse_outside(many_labels));
  std::string labels_at_limit = "https://";
  while (labels_at_limit.size() + 12 < kMaxOutsideInputBytes) labels_at_limit += "\u00e9.";
  labels_at_limit += "example/";
  const auto converted = parse_outside(labels_at_limit);
  ASSERT_TRUE(converted);
  EXPECT_TRUE(converted->host->starts_with("xn--9ca.xn--9ca."));
  EXPECT_GT(converted->href().size(), kMaxOutsideInputBytes);
  const auto again = parse(converted->href());
  ASSERT_TRUE(again) << "a serialised URL parses again";
  EXPECT_EQ(again->href(), converted->href());

  // Against a base too: only the input counts.
  const auto base = parse(prefix);
  ASSERT_TRUE(base);
  EXPECT_TRUE(parse_outside(std::string(kMaxOutsideInputBytes, 'b'), &*base));
  EXPECT_FALSE(parse_outside(std::string(kMaxOutsideInputBytes + 1, 'b'), &*base));
}

// Domain to ASCII with UTS #46 as URLs use it; expected values from the reference
// implementation. Empty means the URL fails.
TEST(UrlHost, DomainToAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://\u2603/", "https://xn--n3h/"},
      {"https://%E2%98%83/", "https://xn--n3h/"},
      {"https://XN--N3H/", "https://xn--n3h/"},
      {"https://xn--ls8h/", "https://xn--ls8h/"},
      {"https://ex\u00e4mple.com/", "https://xn--exmple-cua.com/"},
      {"https://B\u00dcCHER.de/", "https://xn--bcher-kva.de/"},
      {"https://fa\u00df.de/", "https://xn--fa-hia.de/"},  // nontransitional: the sharp s stays
      {"https://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com/", "https://example.com/"},
      {"http://\uff11\uff12\uff17.\uff10.\uff10.\uff11/", "http://127.0.0.1/"},
      {"https://\u00e9\u3002example/", "https://xn--9ca.example/"},
      {"https://ab\u00adcd/", "https://abcd/"},
      {"https://\ufeff\u00e9/", "https://xn--9ca/"},
      // no hyphen or DNS length checks
      {"https://-\u00e9-.example/", "https://xn-----bja.example/"},
      {"https://ab--\u00e9/", "https://xn--ab---epa/"},
      {"https://\u00e9..a./", "https://xn--9ca..a./"},
      {"https://" + std::string(70, 'a') + ".xn--9ca/", "https://" + std::string(70, 'a') + ".xn--9ca/"},
      // joiners and bidi are checked
      {"https://\u0915\u094d\u200d\u0937/", "https://xn--11b2ezcw70k/"},
      {"https://a\u200db/", ""},
      {"https://a.\u05d0a/", ""},
      {"https://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example/", "https://xn--mgbcd4a2b0d2b.example/"},
      // punycode labels are checked
      {"https://xn--a/", ""},
      {"https://xn--/", ""},
      {"https://xn--ab.example/", ""},
      {"https://a.b.xn--abc-/", ""},
      {"https://xn--ab--\u00e9/", ""},
      {"https://xn--xn---epa/", ""},  // decodes to a label that itself starts with xn--
      {"https://\uff58\uff4e--\u00e9/", ""},
      {"https://\uff58\uff4e--9ca/", "https://xn--9ca/"},
      {"https://\u00e9.XN--9Ca.example/", "https://xn--9ca.xn--9ca.example/"},
      {"https://xn--9ca\u0301/", ""},
      // disallowed code points, and mappings onto forbidden ones
      {"https://ex\ufffdmple/", ""},
      {"https://%C3/", ""},
      {"https://\u0301a/", ""},
      {"https://a\uff1cb/", ""},
      {"https://%EF%BC%85/", ""},
      {"http://xn--9ca.0x1/", ""},
  };
  for (const auto& [input, expected] : cases) {
    const auto parsed = parse(input);
    EXPECT_EQ(parsed ? parsed->href() : "", expected) << input;
  }
}

}  // namespace
}  // namespace kadrel::url
