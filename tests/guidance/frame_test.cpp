#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "guidance/frame.hpp"

namespace kadrel::guidance {
namespace {

Json parse(std::string_view text) { return *parse_json_strict(text); }

constexpr std::string_view kFrame =
    R"({"sessionId":"s1","grantId":"g1","monitorId":"display-00","mode":"GUIDE","consentRecorded":true,)"
    R"("sequence":3,"expiresAtMs":1700000002000,"items":[{"id":"p","kind":"POINTER","x":0.5,"y":0.25}]})";

TEST(GuideFrameReader, ReadsTheObjectAndArrayFormsAlike) {
  auto object = read_guide_frame(parse(kFrame));
  ASSERT_TRUE(object && *object) << object.error();
  auto array = read_guide_frame(parse(
      R"(["s1","g1","display-00","GUIDE",true,3,1700000002000,[["p","POINTER",0.5,0.25,null,null,null,null]]])"));
  ASSERT_TRUE(array && *array) << array.error();
  EXPECT_EQ(**object, **array);
  EXPECT_EQ((*object)->items.at(0).kind, GuideItemKind::Pointer);
  auto none = read_guide_frame(Json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(GuideFrameReader, RefusesEveryBrokenRecordWhole) {
  struct Case {
    const char* name;
    std::string text;
    const char* cause;  // part of the reader's description
  };
  const std::string items_ok = R"("items":[])";
  const std::string head = R"("sessionId":"s","grantId":"g","monitorId":"m","mode":"GUIDE","consentRecorded":true,)";
  const std::vector<Case> cases = {
      {"empty object", "{}", "missing key sessionId"},
      {"items missing", "{" + head + R"("sequence":1,"expiresAtMs":2})", "missing key items"},
      {"seven array values", R"(["s","g","m","GUIDE",true,1,2])", "8 are expected"},
      {"nine array values", R"(["s","g","m","GUIDE",true,1,2,[],0])", "8 are expected"},
      {"sequence fraction", "{" + head + R"("sequence":3.0,"expiresAtMs":2,)" + items_ok + "}", "sequence"},
      {"sequence negative", "{" + head + R"("sequence":-1,"expiresAtMs":2,)" + items_ok + "}", "sequence"},
      {"items null", "{" + head + R"("sequence":1,"expiresAtMs":2,"items":null})", "items"},
      {"kind lower case", "{" + head + R"("sequence":1,"expiresAtMs":2,"items":[{"id":"a","kind":"pointer","x":0,"y":0}]})",
       "unknown variant"},
      {"step 300", "{" + head + R"("sequence":1,"expiresAtMs":2,"items":[{"id":"a","kind":"STEP","x":0,"y":0,"step":300}]})",
       "step"},
      {"item array short", "{" + head + R"("sequence":1,"expiresAtMs":2,"items":[["a","STEP",0,0]]})", "8 are expected"},
      {"mode not text", R"({"sessionId":"s","grantId":"g","monitorId":"m","mode":1,"consentRecorded":true,"sequence":1,"expiresAtMs":2,"items":[]})",
       "mode"},
  };
  for (const auto& c : cases) {
    auto read = read_guide_frame(parse(c.text));
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(c.cause), std::string::npos) << c.name << ": " << read.error();
  }
  EXPECT_FALSE(parse_json_strict(R"({"mode":"GUIDE","mode":"GUIDE"})")) << "duplicates die in the parser";
}

TEST(GuideFrameReader, KeepsUnknownKeysOutAndReadsLimits) {
  auto read = read_guide_frame(parse(
      R"({"extra":{"deep":[1,2]},"sessionId":"s","grantId":"g","monitorId":"m","mode":"GUIDE","consentRecorded":false,)"
      R"("sequence":0,"expiresAtMs":18446744073709551615,"items":[{"id":"c","kind":"VISUAL_CLICK","x":1,"y":0},)"
      R"({"id":"k","kind":{"HALO":null},"x":0,"y":0}]})"));
  ASSERT_TRUE(read && *read) << read.error();
  EXPECT_EQ((*read)->expiresAtMs, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((*read)->items[0].kind, GuideItemKind::VisualClick);
  EXPECT_EQ((*read)->items[1].kind, GuideItemKind::Halo);
}

TEST(GuideFrameWriter, WritesDeclaredOrderAndLeavesAbsentItemFieldsOut) {
  auto frame = **read_guide_frame(parse(kFrame));
  std::string out;
  write_guide_frame(frame, out);
  EXPECT_EQ(out,
            R"({"sessionId":"s1","grantId":"g1","monitorId":"display-00","mode":"GUIDE","consentRecorded":true,)"
            R"("sequence":3,"expiresAtMs":1700000002000,"items":[{"id":"p","kind":"POINTER","x":0.5,"y":0.25}]})");
  frame.items[0].endX = 0.75;
  frame.items[0].text = "Ici";
  frame.items[0].step = 2;
  out.clear();
  write_guide_frame(frame, out);
  EXPECT_NE(out.find(R"({"id":"p","kind":"POINTER","x":0.5,"y":0.25,"endX":0.75,"text":"Ici","step":2})"),
            std::string::npos)
      << out;
  // Written back, the frame reads as the same value.
  auto again = read_guide_frame(parse(out));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, frame);
}

TEST(GuideItemsValid, AppliesEachRuleAtItsLimit) {
  auto item = [] { return GuideItem{"a", GuideItemKind::Pointer, 0.5, 0.5, {}, {}, {}, {}}; };
  struct Case {
    const char* name;
    std::function<void(GuideItem&)> change;
    bool valid;
  };
  std::string two_byte_500;
  for (int i = 0; i < 500; ++i) two_byte_500 += "é";
  std::string three_byte_43;
  for (int i = 0; i < 43; ++i) three_byte_43 += "€";
  const std::vector<Case> cases = {
      {"plain", [](GuideItem&) {}, true},
      {"id 128 bytes", [](GuideItem& i) { i.id = std::string(128, 'a'); }, true},
      {"id 129 bytes", [](GuideItem& i) { i.id = std::string(129, 'a'); }, false},
      {"id 43 three-byte characters", [&](GuideItem& i) { i.id = three_byte_43; }, false},
      {"id empty", [](GuideItem& i) { i.id.clear(); }, false},
      {"x 1.0", [](GuideItem& i) { i.x = 1.0; }, true},
      {"x just above 1", [](GuideItem& i) { i.x = 1.0000000000000002; }, false},
      {"x -0.0", [](GuideItem& i) { i.x = -0.0; }, true},
      {"x -0.000001", [](GuideItem& i) { i.x = -0.000001; }, false},
      {"y NaN", [](GuideItem& i) { i.y = std::nan(""); }, false},
      {"endX 1.5", [](GuideItem& i) { i.endX = 1.5; }, false},
      {"endY infinite", [](GuideItem& i) { i.endY = std::numeric_limits<double>::infinity(); }, false},
      {"text of 500 two-byte characters", [&](GuideItem& i) { i.text = two_byte_500; }, true},
      {"text of 501 characters", [](GuideItem& i) { i.text = std::string(501, 'a'); }, false},
      {"step 1", [](GuideItem& i) { i.step = 1; }, true},
      {"step 99", [](GuideItem& i) { i.step = 99; }, true},
      {"step 0", [](GuideItem& i) { i.step = 0; }, false},
      {"step 100", [](GuideItem& i) { i.step = 100; }, false},
  };
  for (const auto& c : cases) {
    GuideItem changed = item();
    c.change(changed);
    EXPECT_EQ(guide_items_valid({changed}), c.valid) << c.name;
    EXPECT_EQ(guide_items_valid({item(), changed}), c.valid) << c.name << " as second item";
  }
  EXPECT_TRUE(guide_items_valid({}));
}

}  // namespace
}  // namespace kadrel::guidance
