// The guidance overlay from the core to the screen, in one process on the program's shell and
// embedded page (bench/overlay.sh runs it on a virtual display, several times):
//   first   the first frame of a run: from the frame received by the core (the window and its
//           page not built yet) to the frame's message painted on screen;
//   later   later frames in the same window, the message moved each time: from the frame
//           received to the message painted at its new place;
//   clear   frames of 4 s left to expire: from the frame's expiry to the overlay gone from the
//           screen, with the monitor watch running (its 100 ms period included); -1 for a frame
//           never on screen within its life (the program then ends with 4).
// "Painted on screen" is read from the X server: the message box's colour at a point inside it.
// Prints "first <ms>", "renewed <count>" (first frames renewed before one was on screen), then
// "later <ms> ..." and "clear <ms> ..." on one line each.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "guidance/overlay_scene.hpp"
#include "guidance/services.hpp"
#include "platform/linux/paths.hpp"

namespace {

using namespace kadrel;
using namespace kadrel::guidance;
using namespace kadrel::guidance::scene;

constexpr std::uint32_t kBoxColour = 0xF5F9FF;  // the message box's background

double now_ms() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count()) /
         1000.0;
}

std::uint32_t screen_pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0x1000000;
  const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
  XDestroyImage(image);
  return pixel;
}

// The engine's synchronisation from a worker; the clock follows real time meanwhile.
void send(Program& program, const GuideFrame& frame) {
  std::atomic<bool> done{false};
  std::thread engine([&] {
    if (auto synced = sync_guidance_overlay(program.app(), frame); !synced) {
      std::fprintf(stderr, "frame %llu refused: %s\n", static_cast<unsigned long long>(frame.sequence), synced.error().c_str());
    }
    done = true;
  });
  spin(std::chrono::seconds(30), [&] {
    program.follow_real_time();
    return done.load();
  });
  engine.join();
}

// Milliseconds until the screen shows `colour` (or anything else, when `change`) at the point;
// -1 when it does not within `limit`.
double until_pixel(Program& program, Display* display, int x, int y, std::uint32_t colour, bool change, double start,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  double seen = -1;
  spin(limit, [&] {
    program.follow_real_time();
    const std::uint32_t pixel = screen_pixel(display, x, y);
    if ((pixel == colour) != change) seen = now_ms() - start;
    return seen >= 0;
  });
  return seen;
}

GuideItem message_at(double x, double y) {
  return GuideItem{"m", GuideItemKind::Message, x, y, {}, {}, std::string("Cliquez sur Démarrer."), {}};
}

}  // namespace

int main(int argc, char** argv) {
  const int later_runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const int clear_runs = argc > 2 ? std::atoi(argv[2]) : 10;
  char folder[] = "/tmp/kadrel-overlay-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 2;
  ::setenv("XDG_DATA_HOME", folder, 1);
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  platform::linux_desktop::XdgPaths paths;
  int code = 0;
  {
    Program program(paths);
    if (!program.authorised() || !program.open_main_window(std::chrono::seconds(60))) return 3;
    program.app().runtime.spawn(watch_guidance_monitor(program.app()));
    Display* display = gdk_x_display();
    const platform::Monitor monitor = program.monitor();
    const auto width = static_cast<int>(monitor.width);
    const auto height = static_cast<int>(monitor.height);
    // A point inside the box of a message placed at (x, y): past its border, in its padding.
    auto inside = [&](double x, double y) { return std::pair{static_cast<int>(x * width) + 8, static_cast<int>(y * height) + 8}; };

    // The first frame lives 5 s; a machine too loaded to build the window and its page within
    // that gets the frame renewed each second, as the back end renews it, and the figure runs
    // from the first frame received to a frame on screen ("renewed" counts the renewals).
    std::uint64_t sequence = 1;
    auto [fx, fy] = inside(0.1, 0.1);
    double start = now_ms();
    send(program, program.frame(sequence, {message_at(0.1, 0.1)}));
    double first = until_pixel(program, display, fx, fy, kBoxColour, false, start, std::chrono::milliseconds(4'000));
    int renewed = 0;
    for (; first < 0 && renewed < 20; ++renewed) {
      program.keep_session_fresh();
      send(program, program.frame(++sequence, {message_at(0.1, 0.1)}));
      first = until_pixel(program, display, fx, fy, kBoxColour, false, start, std::chrono::milliseconds(1'000));
    }
    std::printf("first %.1f\n", first);
    std::printf("renewed %d\n", renewed);

    std::printf("later");
    for (int i = 0; i < later_runs; ++i) {
      const double x = i % 2 == 0 ? 0.5 : 0.1;
      const auto [px, py] = inside(x, 0.3);
      program.keep_session_fresh();
      start = now_ms();
      send(program, program.frame(++sequence, {message_at(x, 0.3)}));
      std::printf(" %.1f", until_pixel(program, display, px, py, kBoxColour, false, start));
      std::fflush(stdout);
    }
    std::printf("\n");

    std::printf("clear");
    for (int i = 0; i < clear_runs; ++i) {
      program.keep_session_fresh();
      GuideFrame frame = program.frame(++sequence, {message_at(0.1, 0.1)});
      frame.expiresAtMs = static_cast<std::uint64_t>(real_now_ms()) + 4'000;
      send(program, frame);
      const auto life = std::chrono::milliseconds(static_cast<std::int64_t>(frame.expiresAtMs) - real_now_ms());
      if (until_pixel(program, display, fx, fy, kBoxColour, false, now_ms(), life) < 0) {
        // Not on screen within its life: nothing to clear; counted as missed.
        std::printf(" -1");
        code = 4;
        continue;
      }
      // From the expiry, on the real clock, to the box gone from the screen.
      const double expiry = now_ms() + static_cast<double>(static_cast<std::int64_t>(frame.expiresAtMs) - real_now_ms());
      const double gone = until_pixel(program, display, fx, fy, kBoxColour, true, 0);
      std::printf(" %.1f", gone - expiry);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  std::filesystem::remove_all(folder);
  return code;
}
