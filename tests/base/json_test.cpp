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
