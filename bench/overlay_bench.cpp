// The guidance overlay from the core to the screen, as the desktop table of the GUI tests
// watches it (guidance/watched_guidance.hpp): a first program settles the pictures allowed, a
// second one, new, receives the frames a back end sends (a first frame once, cleared at its
// expiry; a second one after the overlay was hidden; a third in place of the second while shown;
// a window raised above; the local stop), the screen read every 10 ms by the watch process, and
// every sample judged against the pictures allowed at its time. One run a process, on the
// desktop named (the table's: bare, openbox_tint2_picom, ...), quiet or with the program pinned
// to one core beside busy processes (`slow`); bench/overlay.sh runs it several times.
//
//   overlay_bench DESKTOP [slow]
//
// Prints one line a figure, "NAME MS" (-1: never seen), the frames' times running from the
// frame's receipt by the core: first_pixel / first_whole (the first sample with a pixel of the
// frame / equal to its settled picture), second_pixel / second_whole (shown after the overlay
// was hidden), third_pixel / third_whole (replacing the second), covered (from the raise to the
// window covered again), stop (from the local stop to the guidance off the screen), wrong (time
// the samples judged wrong were on screen), wrong_samples, and reruns (the runs of the sequence
// before the one judged, whose watch missed some of the screen); nothing when the sequence
// stopped before its samples were judged. Ends with 1 when the sequence or its judge found a
// fault (printed), 3 when the desktop did not start, 4 when no run could be judged (each run's
// reason printed, "inconclusive: ...", and no figures).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guidance/desktop_session.hpp"
#include "guidance/screen_watch.hpp"
#include "guidance/watched_guidance.hpp"

namespace {

using namespace kadrel::guidance::scene;

const Desktop* g_desktop = nullptr;
bool g_slow = false;

void print(const char* name, std::int64_t us) {
  std::printf("%s %.1f\n", name, us < 0 ? -1.0 : static_cast<double>(us) / 1000.0);
}

TEST(OverlayBench, WatchedSequence) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  Session session;
  session.start_or_exit(*g_desktop);
  WatchedRuns runs;
  const std::string name = std::string(g_desktop->name) + (g_slow ? "_slow" : "");
  watch_guidance(watched_on(*g_desktop, name, g_slow), &runs);
  // No run whose samples sufficed: inconclusive, and no figures.
  if (runs.unsampled) {
    for (const auto& why : runs.inconclusive) std::printf("inconclusive: %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(4);
  }
  // A sequence that stopped before its judge has no figures (its failure is printed).
  if (!runs.times || runs.times->whole.empty()) return;
  const WatchTimes& times = *runs.times;
  const char* names[][2] = {{"first_pixel", "first_whole"}, {"second_pixel", "second_whole"}, {"third_pixel", "third_whole"}};
  for (std::size_t i = 0; i < 3; ++i) {
    print(names[i][0], i < times.first_pixel.size() ? times.first_pixel[i] : -1);
    print(names[i][1], i < times.whole.size() ? times.whole[i] : -1);
  }
  print("covered", times.covered);
  print("stop", times.stopped);
  print("wrong", times.wrong);
  std::printf("wrong_samples %d\n", times.wrong_samples);
  std::printf("reruns %d\n", runs.runs - 1);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "slow") == 0) g_slow = true;
    else if (const Desktop* desktop = desktop_named(argv[i])) g_desktop = desktop;
  }
  if (g_desktop == nullptr) {
    std::fprintf(stderr, "usage: overlay_bench DESKTOP [slow]; DESKTOP one of: %s\n", desktop_names().c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
