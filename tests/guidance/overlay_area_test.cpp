// Where the overlay is drawn on a screen without compositing: every stroke, arrowhead, message
// box and the guidance label is inside the area, and what the technician points at or frames
// is outside it, so the user still sees it.
#include <gtest/gtest.h>

#include <string>

#include "guidance/overlay_area.hpp"

namespace kadrel::guidance {
namespace {

constexpr std::int32_t kWidth = 1000;
constexpr std::int32_t kHeight = 800;

bool covered(const std::vector<platform::PaintedRect>& area, double x, double y) {
  for (const auto& r : area) {
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  }
  return false;
}

GuideItem item(GuideItemKind kind, double x, double y, std::optional<double> end_x = {},
               std::optional<double> end_y = {}, std::optional<std::string> text = {}) {
  return GuideItem{"i", kind, x, y, end_x, end_y, std::move(text), {}};
}

TEST(OverlayArea, CoversWhatIsDrawnAndLeavesTheRestVisible) {
  struct Probe {
    double x;
    double y;
    bool drawn;
  };
  struct Case {
    const char* name;
    GuideItem item;
    std::vector<Probe> probes;
  };
  const std::string long_text(400, 'm');
  const std::vector<Case> cases = {
      {"pointer at (500, 400)", item(GuideItemKind::Pointer, 0.5, 0.5),
       // the tip, the outline, the tail; the glow around the tip and beyond the tail
       {{500, 400, true}, {510, 410, true}, {519, 427, true}, {478, 400, false}, {540, 440, false},
        {500, 380, false}}},
      {"halo at (200, 200)", item(GuideItemKind::Halo, 0.2, 0.25),
       {{232, 200, true}, {200, 168, true}, {223, 223, true}, {200, 200, false}, {215, 200, false},
        {240, 200, false}}},
      {"visual click at (800, 600)", item(GuideItemKind::VisualClick, 0.8, 0.75),
       {{819, 600, true}, {800, 581, true}, {800, 600, false}, {826, 600, false}}},
      {"diagonal arrow (100, 80) to (900, 720)", item(GuideItemKind::Arrow, 0.1, 0.1, 0.9, 0.9),
       // the line, the head past and around its end; the bounding box's corners
       {{100, 80, true}, {500, 400, true}, {902, 722, true}, {879, 714, true}, {890, 716, true},
        {900, 80, false}, {100, 720, false}, {520, 400, false}, {920, 740, false}}},
      {"arrow of no length points right", item(GuideItemKind::Arrow, 0.5, 0.5),
       {{503, 400, true}, {480, 410, true}, {520, 400, false}, {500, 430, false}}},
      {"rectangle (100, 80) to (400, 320)", item(GuideItemKind::Rectangle, 0.4, 0.4, 0.1, 0.1),
       {{100, 200, true}, {400, 200, true}, {250, 80, true}, {250, 320, true}, {250, 200, false},
        {110, 200, false}, {95, 200, false}}},
      {"rectangle of no width", item(GuideItemKind::Rectangle, 0.3, 0.1, 0.3, 0.5), {{300, 200, false}}},
      {"short message at (100, 80)", item(GuideItemKind::Message, 0.1, 0.1, {}, {}, std::string("Cliquez ici")),
       {{110, 90, true}, {190, 130, true}, {300, 90, false}, {110, 200, false}}},
      {"long message wraps downwards", item(GuideItemKind::Message, 0.1, 0.1, {}, {}, long_text),
       {{110, 90, true}, {380, 600, true}, {450, 200, false}}},
      {"a wrapping message is as wide as a box may be",
       item(GuideItemKind::Message, 0.1, 0.1, {}, {}, std::string("Cliquez sur le bouton Démarrer puis ouvrez les paramètres.")),
       {{390, 90, true}, {110, 150, true}, {410, 90, false}}},
      {"wide letters take more lines", item(GuideItemKind::Message, 0.1, 0.1, {}, {}, std::string(50, 'W')),
       {{110, 200, true}, {110, 250, false}}},
      {"lines of their own", item(GuideItemKind::Message, 0.1, 0.1, {}, {}, std::string("Un\nDeux\nTrois\nQuatre")),
       {{110, 80 + 30 + 4 * 25, true}, {250, 90, false}}},
      {"message far right stays in its column", item(GuideItemKind::Message, 0.95, 0.95, {}, {}, long_text),
       {{710, 650, true}, {990, 700, true}, {690, 650, false}}},
      {"step without text has its title", item(GuideItemKind::Step, 0.5, 0.1),
       {{510, 90, true}, {540, 120, true}, {510, 160, false}}},
  };
  for (const auto& c : cases) {
    const auto area = guide_painted_area({c.item}, kWidth, kHeight);
    for (const auto& p : c.probes) {
      EXPECT_EQ(covered(area, p.x, p.y), p.drawn) << c.name << " at " << p.x << "," << p.y;
    }
    for (const auto& r : area) {
      EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= kWidth && r.y + r.height <= kHeight) << c.name;
    }
  }
}

TEST(OverlayArea, TheGuidanceLabelIsAlwaysShownAndLittleElse) {
  const auto area = guide_painted_area({}, kWidth, kHeight);
  EXPECT_TRUE(covered(area, 500, 770));
  EXPECT_TRUE(covered(area, 380, 760));
  EXPECT_FALSE(covered(area, 500, 700));
  EXPECT_FALSE(covered(area, 100, 770));
  long total = 0;
  for (const auto& r : area) total += static_cast<long>(r.width) * r.height;
  EXPECT_LT(total, 20'000);
  EXPECT_TRUE(guide_painted_area({item(GuideItemKind::Halo, 0.5, 0.5)}, 0, 0).empty());
}

TEST(OverlayArea, FollowsTheWindowsSize) {
  const std::vector<GuideItem> items{item(GuideItemKind::Halo, 0.25, 0.5)};
  EXPECT_TRUE(covered(guide_painted_area(items, 1000, 800), 250 + 32, 400));
  EXPECT_TRUE(covered(guide_painted_area(items, 2000, 1000), 500 + 32, 500));
  EXPECT_FALSE(covered(guide_painted_area(items, 2000, 1000), 250 + 32, 400));
}

}  // namespace
}  // namespace kadrel::guidance
