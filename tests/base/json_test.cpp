#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kadrel {
namespace {

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_json_strict(R"({"x":[{"k":1,"k":1}]})"));
  EXPECT_FALSE(parse_json_strict(R"({"x":{"y":{"k":true,"k":false}}})"));
}

TEST(StrictJson, NestingIsCappedAt128) {
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_strict(nest(128)));
  EXPECT_FALSE(parse_json_strict(nest(129)));
  EXPECT_FALSE(parse_json_strict(nest(100000)));  // refused early, no deep recursion
}

TEST(StrictJson, RefusesTrailingContentAndBrokenText) {
  for (const char* text : {"{} {}", "{\"a\":1,}", "", "nul", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json_strict(text));
  }
}

// A refusal names the fault and where it stands in the reader's own words: never what the
// parsing library says, which quotes the bytes last read, whatever they are.
TEST(StrictJson, RefusalsAreTheReadersOwnShortCauses) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string text;
    const char* cause;
  } cases[] = {
      {"bytes that are not UTF-8 in a string", "{\"name\":\"\xFF\xFE\"}", "invalid UTF-8 at byte 10"},
      {"a number beyond a double", "[1e400]", "number out of range at byte 6"},
      {"a second value", "{} {}", "trailing characters at byte 4"},
      {"a word after the value", "[1] unexpected end of input", "trailing characters at byte 5"},
      {"a string whose words mimic another cause", R"(["ill-formed UTF-8 \u12"])", "invalid string at byte 24"},
      {"a text cut short", "{\"a\":[1,", "unexpected end of the text"},
      {"an empty text", "", "unexpected end of the text"},
      {"a word that is no literal", "[tru]", "syntax error at byte 5"},
      {"a bad escape", R"(["\x"])", "invalid string at byte 4"},
      {"a lone minus", "[-]", "invalid number at byte 3"},
      {"a comma before the end", "{\"a\":1,}", "syntax error at byte 8"},
      {"a key repeated", R"({"id":1,"id":2})", "duplicate key id"},
      {"a NUL byte", "{}\0"s, "NUL byte in the text"},
      {"a byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark before the value"},
      {"nesting too deep", std::string(129, '['), "nesting deeper than 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = parse_json_strict(c.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.cause);
    auto noting = parse_json_noting_repeats(c.text, "\xff");
    if (std::string_view(c.cause).starts_with("duplicate")) continue;
    ASSERT_FALSE(noting);
    EXPECT_EQ(noting.error(), c.cause);
  }
}

// A cause may quote a key or a value read: it stays valid UTF-8 and short whatever it was.
TEST(StrictJson, WhatACauseQuotesIsValidAndShort) {
  EXPECT_EQ(quoted_in_cause("id"), "id");
  EXPECT_EQ(quoted_in_cause("a\xFF\xFE" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  std::string long_name;
  for (int i = 0; i < 80; ++i) long_name += "\xC3\xA9";  // é
  std::string cut;
  for (std::size_t i = 0; i < kMaxQuotedCharacters; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(quoted_in_cause(long_name), cut + "…");
  EXPECT_EQ(quoted_in_cause(cut), cut);

  // A long key given twice is quoted cut.
  const std::string key(5'000, 'k');
  auto refused = parse_json_strict("{\"" + key + "\":1,\"" + key + "\":2}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate key " + key.substr(0, kMaxQuotedCharacters) + "…");
  // A key that is not UTF-8 (as a value built in the program may hold) is refused readably.
  Json odd = Json::object();
  odd["x\xFF"] = 1;
  auto record = Record::open(odd, RecordShape{{"x"}, true, UnknownKeys::Reject});
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "unknown key x\xEF\xBF\xBD");
  EXPECT_EQ(dump_json(Json(std::string("\xFF"))).error(), "a text that is not valid UTF-8");
}

struct StrictCase {
  const char* name;
  std::string text;
  bool accepted;
};

TEST(StrictJson, OnlyJsonWhiteSpaceMayStandAroundTheValue) {
  using namespace std::string_literals;
  const StrictCase cases[] = {
      {"blanks of all four kinds", " \t\r\n{}\n\r\t ", true},
      {"escaped NUL inside a string", R"({"a":"x\u0000y"})", true},
      {"NUL then junk after a number", "6\0junk"s, false},
      {"NUL then junk after an object", "{\"ok\":true}\0{\"ok\":false}"s, false},
      {"trailing NUL alone", "{}\0"s, false},
      {"leading NUL", "\0{}"s, false},
      {"raw NUL inside a string", "{\"a\":\"x\0y\"}"s, false},
      {"byte-order mark before the value", "\xEF\xBB\xBF{}", false},
      {"byte-order mark after blanks", " \xEF\xBB\xBF{}", false},
      {"byte-order mark after the value", "{}\xEF\xBB\xBF", false},
      {"form feed", "\f{}", false},
      {"vertical tab", "{}\v", false},
      {"no-break space", "\xC2\xA0{}", false},
      {"only blanks", " \n ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.accepted);
  }
}

TEST(StrictJson, BuildsTheValueInDocumentOrder) {
  // Large objects are checked through a set of keys and small ones by a scan: both keep the
  // members in the order written and both refuse a repeated key.
  for (int size : {3, 15, 16, 17, 40}) {
    SCOPED_TRACE(size);
    std::string text = "{";
    for (int i = size - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
    text.back() = '}';
    auto value = parse_json_strict(text);
    ASSERT_TRUE(value) << value.error();
    ASSERT_EQ(value->size(), static_cast<std::size_t>(size));
    EXPECT_EQ(value->begin().key(), "k" + std::to_string(size - 1));
    EXPECT_EQ((*value)["k0"], Json::array({0}));
    EXPECT_EQ(*dump_json(*value), text);

    // The first key written, one from the middle and the last one, given again at the end.
    for (int again : {size - 1, size / 2, 0}) {
      std::string repeated = text;
      repeated.back() = ',';
      repeated += "\"k" + std::to_string(again) + "\":null}";
      auto refused = parse_json_strict(repeated);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "duplicate key k" + std::to_string(again));
    }
  }
  // A large object that repeats a key among many others, far from its first use.
  std::string many = "{";
  for (int i = 0; i < 5'000; ++i) many += "\"key-" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse_json_strict(many + "\"last\":0}"));
  EXPECT_FALSE(parse_json_strict(many + "\"key-2500\":0}"));
  EXPECT_FALSE(parse_json_strict(many + "\"key-4999\":0}"));
  auto mixed = parse_json_strict(R"([1,-2,3.5,"s",true,null,{"a":{"b":[{}]}},[]])");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*dump_json(*mixed), R"([1,-2,3.5,"s",true,null,{"a":{"b":[{}]}},[]])");
  EXPECT_TRUE((*mixed)[0].is_number_unsigned());
  EXPECT_TRUE((*mixed)[1].is_number_integer());
  for (const char* scalar : {"7", "\"x\"", "false", "null", "-0.5e3"}) {
    SCOPED_TRACE(scalar);
    auto value = parse_json_strict(scalar);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Json::parse(scalar));
  }
}

TEST(StrictJson, KeysRepeatOnlyWithinTheirOwnObject) {
  EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":2}])"));
  EXPECT_TRUE(parse_json_strict(R"({"k":{"k":{"k":1}}})"));
  EXPECT_TRUE(parse_json_strict(R"({"k":1,"K":2,"k ":3})"));
  // The same key once escaped and once written plainly is the same key.
  EXPECT_FALSE(parse_json_strict(R"({"k":1,"\u006b":2})"));
  EXPECT_FALSE(parse_json_strict(R"({"a":{"x":1},"b":2,"a":3})"));
}

TEST(RepeatNotingJson, KeepsTheLaterValueInPlaceAndNamesTheRepeats) {
  const std::string note = "\xff";
  // Small objects are scanned and large ones indexed: both keep the first place of a key, take
  // its later value and list every repeat, once per repetition, in the order read.
  for (int size : {2, 15, 16, 40}) {
    SCOPED_TRACE(size);
    std::string text = "{";
    for (int i = 0; i < size; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k0\":{\"inner\":1,\"inner\":2},\"k1\":\"last\",\"k0\":[true]}";
    auto value = parse_json_noting_repeats(text, note);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->begin().key(), "k0");
    EXPECT_EQ((*value)["k0"], Json::array({true}));
    EXPECT_EQ((*value)["k1"], "last");
    EXPECT_EQ((*value)[note], Json::array({"k0", "k1", "k0"}));
    EXPECT_EQ(value->size(), static_cast<std::size_t>(size) + 1);
    EXPECT_FALSE(parse_json_strict(text));
  }
  // An object whose repeats sit in a replaced value notes them there only if that value stays.
  auto nested = parse_json_noting_repeats(R"({"a":{"x":1,"x":2},"b":{"y":1,"y":2}})", note);
  ASSERT_TRUE(nested);
  EXPECT_FALSE(nested->contains(note));
  EXPECT_EQ((*nested)["b"][note], Json::array({"y"}));
  EXPECT_EQ((*nested)["b"]["y"], 2);
  // Everything else is read as strictly as by the strict reader.
  for (std::string_view refused : {std::string_view("{\"a\":1}\0junk", 12), std::string_view("\xEF\xBB\xBF{}"),
                                   std::string_view("{\"a\":1} 2")}) {
    EXPECT_FALSE(parse_json_noting_repeats(refused, note));
  }
}

TEST(StrictJson, DumpReportsInvalidUtf8InsteadOfThrowing) {
  Json value = std::string("\xc3\x28");
  EXPECT_FALSE(dump_json(value));
  EXPECT_EQ(*dump_json(Json::object({{"b", 1}, {"a", 2}})), R"({"b":1,"a":2})");
}

const RecordShape kPoint{{"x", "label", "note"}, true, UnknownKeys::Skip};
const RecordShape kStrictPoint{{"x", "label", "note"}, true, UnknownKeys::Reject};
const RecordShape kObjectOnly{{"x", "label", "note"}, false, UnknownKeys::Skip};

struct ReadCase {
  const char* name;
  const char* text;
  const RecordShape* shape;
  bool opens;
  bool x_ok;
};

TEST(Record, FormsAndRefusals) {
  const ReadCase cases[] = {
      {"any key order", R"({"note":null,"label":"a","x":3})", &kPoint, true, true},
      {"unknown key skipped", R"({"x":3,"label":"a","extra":[1]})", &kPoint, true, true},
      {"unknown key refused", R"({"x":3,"label":"a","extra":1})", &kStrictPoint, false, false},
      {"array of exactly the fields", R"([3,"a",null])", &kPoint, true, true},
      {"array too short", R"([3,"a"])", &kPoint, false, false},
      {"array too long", R"([3,"a",null,4])", &kPoint, false, false},
      {"array where not allowed", R"([3,"a",null])", &kObjectOnly, false, false},
      {"not an object", R"("x")", &kPoint, false, false},
      {"missing required", R"({"label":"a"})", &kPoint, true, false},
      {"wrong type", R"({"x":"3","label":"a"})", &kPoint, true, false},
      {"negative for unsigned", R"({"x":-3,"label":"a"})", &kPoint, true, false},
      {"float for unsigned", R"({"x":3.0,"label":"a"})", &kPoint, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_strict(c.text);
    ASSERT_TRUE(parsed);
    auto record = Record::open(*parsed, *c.shape);
    ASSERT_EQ(record.has_value(), c.opens);
    if (!record) continue;
    EXPECT_EQ(record->u64("x").has_value(), c.x_ok);
  }
}

TEST(Record, OptionalFieldsMayBeAbsentOrNull) {
  auto value = *parse_json_strict(R"({"x":1,"label":"a"})");
  auto record = *Record::open(value, kPoint);
  EXPECT_EQ(*record.optional_text("note"), std::nullopt);
  value = *parse_json_strict(R"({"x":1,"label":"a","note":null})");
  record = *Record::open(value, kPoint);
  EXPECT_EQ(*record.optional_text("note"), std::nullopt);
  value = *parse_json_strict(R"({"x":1,"label":"a","note":5})");
  record = *Record::open(value, kPoint);
  EXPECT_FALSE(record.optional_text("note"));
  EXPECT_FALSE(record.text("note"));
}

}  // namespace
}  // namespace kadrel
