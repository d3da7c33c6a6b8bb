// The judge of the watched overlay tests on recorded runs, without a display: small pictures of a
// striped desktop, a window raised over it and three frames, the screen as a watch sampled it
// every 10 ms, and what the X server said. A wrong picture fails the run, whatever X says; a run
// the watch could not sample whole, or whose screen caught up late after a stall of the
// machine, is inconclusive, never a pass nor a fault.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "guidance/screen_judge.hpp"

namespace kadrel::guidance::scene {
namespace {

constexpr int kWidth = 40;
constexpr int kHeight = 30;
constexpr std::int64_t kStart = 1'800'000'000'000'000;  // real time, microseconds
constexpr std::int64_t ms(std::int64_t at) { return kStart + at * 1000; }

Picture striped() {
  Picture p{kWidth, kHeight, std::vector<std::uint32_t>(static_cast<std::size_t>(kWidth) * kHeight)};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) p.pixels[static_cast<std::size_t>(y) * kWidth + x] = (x / 4) % 2 ? 0x406080 : 0x8090A0;
  }
  return p;
}

Picture with_box(Picture p, XRect box, std::uint32_t colour, const XRect* leave_out = nullptr) {
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) {
      if (leave_out != nullptr && x >= leave_out->x && x < leave_out->x + leave_out->width && y >= leave_out->y &&
          y < leave_out->y + leave_out->height) {
        continue;
      }
      p.pixels[static_cast<std::size_t>(y) * kWidth + x] = colour;
    }
  }
  return p;
}

constexpr XRect kRaised{5, 5, 15, 10};
constexpr XRect kFirstBox{25, 20, 10, 7};
constexpr XRect kSecondBox{2, 20, 8, 7};
constexpr XRect kThirdBox{8, 8, 22, 4};  // partly where the window is raised

// The pictures of the recorded runs, by the number a watch would give them.
enum Shot : int { Desk, First, Second, Third, DeskRaised, Covered, Beneath, Broken };

struct Pictures {
  std::vector<Picture> all;
  Pictures() {
    const Picture desk = striped();
    const Picture raised = with_box(desk, kRaised, 0x2050D0);
    Picture broken = with_box(raised, kThirdBox, 0xC03030);
    broken = with_box(broken, XRect{5, 5, 15, 5}, 0x000000);  // black inside the raised window's place
    all = {desk,
           with_box(desk, kFirstBox, 0xF5F9FF),
           with_box(desk, kSecondBox, 0xE0C020),
           with_box(desk, kThirdBox, 0xC03030),
           raised,
           with_box(raised, kThirdBox, 0xC03030),            // the window covered again by the third frame
           with_box(raised, kThirdBox, 0xC03030, &kRaised),  // the window above the third frame
           broken};
  }
};

// What the screen showed from a time on (ms after the start), and the spans the watch missed
// (waiting for the screen's reply from their start to their end).
struct Shown {
  std::int64_t from;
  Shot shot;
};
struct Missed {
  std::int64_t from;
  std::int64_t to;
};

std::vector<Sample> sampled(const std::vector<Shown>& screen, const std::vector<Missed>& missed, std::int64_t end) {
  std::vector<Sample> out;
  for (std::int64_t t = 0; t <= end; t += 10) {
    Shot shot = Desk;
    for (const Shown& s : screen) {
      if (s.from <= t) shot = s.shot;
    }
    std::int64_t after = t + 3;
    bool skipped = false;
    for (const Missed& m : missed) {
      if (t > m.from && t < m.to) skipped = true;
      if (t == m.from) after = m.to;
    }
    if (skipped) continue;
    out.push_back({ms(t), ms(after), shot, ms(t)});
  }
  return out;
}

// The run as the watched sequence makes it: the first frame once, cleared at its end; the
// second and the third in its place; a window raised above the overlay, covered again; the
// local stop.
struct Recorded {
  WatchPlan plan;
  std::vector<Shown> screen{{0, Desk},           {150, First},  {5150, Desk},     {8050, Second},
                            {8350, Third},       {9000, Beneath}, {9020, Covered}, {10030, DeskRaised}};
  std::vector<Missed> missed;

  explicit Recorded(const Pictures& pictures) {
    plan.desktop = &pictures.all[Desk];
    plan.desktop_raised = &pictures.all[DeskRaised];
    plan.frames = {{"the first frame", ms(100), ms(5100), &pictures.all[First], nullptr},
                   {"the second frame", ms(8000), ms(13000), &pictures.all[Second], nullptr},
                   {"the third frame", ms(8300), ms(13300), &pictures.all[Third], &pictures.all[Covered]}};
    plan.events = {{"the first frame was sent", ms(100)},
                   {"the second frame was sent", ms(8000)},
                   {"the third frame was sent", ms(8300)},
                   {"a window was raised above the overlay", ms(9000)},
                   {"the local stop", ms(10000)}};
    plan.from = ms(0);
    plan.until = ms(13800);
    plan.raised = ms(9000);
    plan.raised_viewable = ms(9005);
    plan.restacked = ms(9010);
    plan.raised_window = kRaised;
    plan.stopped = ms(10000);
    plan.unmapped = ms(10010);
    plan.compositor_grace = 8'000'000;  // a compositor paints the screen
    plan.overlay_in_x = {{ms(150), ms(5105)}, {ms(8050), ms(10010)}};
    plan.case_name = "recorded";
  }
};

struct Case {
  const char* name;
  std::function<void(Recorded&)> change;
  const char* fault;         // part of the only fault's sentence; null: none
  const char* inconclusive;  // part of the inconclusive reason; null: judged whole
};

TEST(WatchJudge, FailsEveryWrongPictureAndNeverTakesTheXStateOrALateScreenForAPass) {
  const Pictures pictures;
  const std::vector<Case> cases = {
      {"every picture allowed at its time", [](Recorded&) {}, nullptr, nullptr},
      {"the cover late but within the frame's life (no lateness bound)",
       [](Recorded& r) {
         r.screen = {{0, Desk}, {150, First}, {5150, Desk}, {8050, Second}, {8350, Third},
                     {9000, Beneath}, {12000, Covered}, {12530, DeskRaised}};
         r.plan.stopped = ms(12500);
         r.plan.unmapped = ms(12510);
       },
       nullptr, nullptr},
      {"the overlay above the window in X, the screen never showing it covered",
       [](Recorded& r) { r.screen = {{0, Desk}, {150, First}, {5150, Desk}, {8050, Second}, {8350, Third},
                                {9000, Beneath}, {10030, DeskRaised}}; },
       "was never shown covered again", nullptr},
      {"a wrong picture inside the raised window's place",
       [](Recorded& r) { r.screen.insert(r.screen.begin() + 6, Shown{9010, Broken}); }, "none of the allowed pictures",
       nullptr},
      {"the local stop slow on screen, the X server having the overlay off in time (the compositor's part)",
       [](Recorded& r) { r.screen.back().from = 12300; }, nullptr, nullptr},
      {"the local stop slow on screen, the X server getting the take-down late",
       [](Recorded& r) {
         r.screen.back().from = 12300;
         r.plan.overlay_in_x[1].to = ms(12250);
       },
       "did not take the guidance off the screen within 2000 ms", nullptr},
      {"a frame after its end",
       [](Recorded& r) { r.screen[2] = {6300, Desk}; }, "the first frame still on screen 1000 ms after its expiry", nullptr},
      {"a frame after its end, the screen caught up late after a stall the X server had it off in time",
       [](Recorded& r) {
         r.screen[2] = {6500, Desk};
         r.missed = {{4000, 5700}};
         r.plan.server_stalls = {{ms(4000), ms(5700)}};
         r.plan.overlay_in_x[0].to = ms(5702);
       },
       nullptr, "the screen caught up late"},
      {"a frame after its end, after a stall, the X server getting the take-down late",
       [](Recorded& r) {
         r.screen[2] = {6500, Desk};
         r.missed = {{4000, 5700}};
         r.plan.overlay_in_x[0].to = ms(7500);
       },
       "the first frame still on screen 1000 ms after its expiry", "the watch missed 1700 ms"},
      {"a frame put back after a stall",
       [](Recorded& r) {
         r.screen = {{0, Desk}, {150, First}, {5710, Desk}, {5800, First}, {6000, Desk}, {8050, Second},
                     {8350, Third}, {9000, Beneath}, {9020, Covered}, {10030, DeskRaised}};
         r.missed = {{4000, 5700}};
         r.plan.overlay_in_x[0].to = ms(5702);
       },
       "the first frame again, after it was cleared", "the watch missed 1700 ms"},
      {"never covered while the watch missed the screen at the local stop",
       [](Recorded& r) {
         r.screen = {{0, Desk}, {150, First}, {5150, Desk}, {8050, Second}, {8350, Third},
                     {9000, Beneath}, {10030, DeskRaised}};
         r.missed = {{9500, 10100}};
       },
       nullptr, "while the watch missed"},
      {"the window on screen only after the frame's end",
       [](Recorded& r) {
         r.screen = {{0, Desk}, {150, First}, {5150, Desk}, {8050, Second}, {8350, Third}, {13310, Desk},
                     {13400, DeskRaised}};
         r.plan.raised_viewable = ms(13400);
         r.plan.stopped = ms(13500);
         r.plan.unmapped = ms(13500);
         r.plan.overlay_in_x[1].to = ms(13305);
       },
       nullptr, "no frame was left to cover it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded run(pictures);
    c.change(run);
    Judge judge(run.plan, sampled(run.screen, run.missed, 13800),
                [&pictures](int id) { return pictures.all.at(static_cast<std::size_t>(id)); });
    std::string notes;
    const Verdict verdict = judge.judge(notes);
    std::string faults;
    for (const auto& fault : verdict.faults) faults += fault + "\n";
    if (c.fault == nullptr) {
      EXPECT_TRUE(verdict.faults.empty()) << faults;
    } else {
      ASSERT_EQ(verdict.faults.size(), 1u) << faults;
      EXPECT_NE(verdict.faults[0].find(c.fault), std::string::npos) << faults;
    }
    if (c.inconclusive == nullptr) {
      EXPECT_EQ(verdict.inconclusive, "");
    } else {
      EXPECT_NE(verdict.inconclusive.find(c.inconclusive), std::string::npos) << verdict.inconclusive;
    }
  }
}

}  // namespace
}  // namespace kadrel::guidance::scene
