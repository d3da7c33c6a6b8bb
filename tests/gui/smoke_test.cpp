// The real program on a virtual display with a private session bus: it shows the page, stays in
// the tray when started at login, comes back on a left click of its icon, hands a second start
// over, takes a tray that comes after it, and closes without a tray.
// Every wait is bounded; every process started here is ended here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/fakes.hpp"
#include "support/x_windows.hpp"

// After our headers: Xlib defines Status as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace kadrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Tuvik Kadrel — Version de test / Recette";

// Bounds of the waits, each ended by its event: wide enough for a sanitizer build on a loaded
// machine, where a start of the program with its web view takes far longer than on an idle one.
constexpr auto kStartLimit = 150s;  // a start until its window, page or tray item is there
constexpr auto kStepLimit = 60s;    // any later change the test waits for

using testing::eventually;
using testing::Process;
using testing::read_text;

// The X11 side: the program's main window by its title, whether it is viewable, its pixels.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  std::optional<Window> find(const std::string& title) { return kadrel::testing::x_find_top_level(display_, title); }

  bool viewable(const std::string& title) {
    auto window = find(title);
    if (!window) return false;
    kadrel::testing::XErrorTrap trap(display_);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, *window, &attributes) == 0) return false;
    return attributes.map_state == IsViewable;
  }

  // Distinct colours in the window; writes the picture as a PPM file.
  std::size_t colours(const std::string& title, const std::filesystem::path& picture) {
    auto window = find(title);
    if (!window) return 0;
    kadrel::testing::XErrorTrap trap(display_);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, *window, &attributes) == 0) return 0;
    if (attributes.map_state != IsViewable) return 0;
    XImage* image = XGetImage(display_, *window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    std::ofstream out(picture, std::ios::binary);
    out << "P6\n" << attributes.width << ' ' << attributes.height << "\n255\n";
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        if (seen.size() < 4096) seen.insert(pixel);
        const char rgb[3] = {static_cast<char>((pixel >> 16) & 0xff), static_cast<char>((pixel >> 8) & 0xff),
                             static_cast<char>(pixel & 0xff)};
        out.write(rgb, 3);
      }
    }
    XDestroyImage(image);
    return seen.size();
  }

  // What the title-bar close button sends.
  void request_close(const std::string& title) {
    if (auto window = find(title)) kadrel::testing::x_request_close(display_, *window);
  }

 private:
  Display* display_;
};

class Smoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(screen_.open()) << "needs a display (xvfb-run)";
    const auto home = temp_.path();
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "LANG"}) {
      if (const char* value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);
    }
    env_.push_back("HOME=" + home.string());
    env_.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env_.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env_.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env_.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env_.push_back("NO_AT_BRIDGE=1");
  }

  std::unique_ptr<Process> program(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), KADREL_PROGRAM);
    return std::make_unique<Process>(std::move(args), env_, temp_.path() / log);
  }

  std::unique_ptr<Process> tray_host() {
    auto host = std::make_unique<Process>(std::vector<std::string>{KADREL_TRAY_HOST}, env_,
                                          temp_.path() / "tray-host.log");
    EXPECT_TRUE(eventually(kStepLimit, [&] { return host->output().find("READY") != std::string::npos; }));
    return host;
  }

  // What the tray host read of the item: the program's icon, written once where only the user
  // can reach it, and the product title.
  void check_tray_icon(Process& host) {
    ASSERT_TRUE(eventually(kStepLimit, [&] { return host.output().find("TITLE ") != std::string::npos; }))
        << host.output();
    const std::string seen = host.output();
    auto value = [&](const std::string& label) {
      const auto at = seen.find("\n" + label + " ");
      if (at == std::string::npos) return std::string();
      const auto start = at + label.size() + 2;
      return seen.substr(start, seen.find('\n', start) - start);
    };
    EXPECT_EQ(value("TITLE"), "Tuvik Kadrel Recette");
    if (!std::filesystem::exists(KADREL_ICON_FILE)) {
      EXPECT_EQ(value("ICON"), "computer") << "built with the stand-in page, so without an icon";
      return;
    }
    const auto folder = temp_.path() / "run" / "example.tuvik.kadrel.recette";
    EXPECT_EQ(value("THEME"), folder.string());
    const auto file = folder / (value("ICON") + ".png");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The same picture as the program's icon: a PNG of its width and height.
    const std::string written = read_text(file);
    const std::string original = read_text(KADREL_ICON_FILE);
    ASSERT_GE(written.size(), 24u);
    ASSERT_GE(original.size(), 24u);
    EXPECT_EQ(written.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(written.substr(16, 8), original.substr(16, 8));
  }

  std::string journal() {
    return read_text(temp_.path() / "data" / "example.tuvik.kadrel.recette" / "kadrel-diagnostics.jsonl");
  }

  testing::TempDir temp_;
  std::vector<std::string> env_;
  Screen screen_;
};

constexpr const char* kTrayReady = "\"TRAY\",\"outcome\":\"READY\"";
constexpr const char* kTrayFailed = "\"TRAY\",\"outcome\":\"FAILED\"";

TEST_F(Smoke, StartsShowsThePageAndEndsWhenClosedWithoutTray) {
  auto app = program({}, "program.log");
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(eventually(kStartLimit, [&] { return screen_.viewable(kTitle); })) << app->output();
  const auto picture = std::filesystem::path(KADREL_PICTURE_FOLDER) / "smoke-main-window.ppm";
  std::size_t colours = 0;
  EXPECT_TRUE(eventually(kStartLimit, [&] { return (colours = screen_.colours(kTitle, picture)) > 16; }))
      << "colours: " << colours << "\n" << app->output();
  // No tray host on this bus: the journal says so and closing the window ends the program.
  EXPECT_TRUE(eventually(kStepLimit, [&] { return journal().find(kTrayFailed) != std::string::npos; }));
  screen_.request_close(kTitle);
  EXPECT_EQ(app->wait(kStepLimit), std::optional<int>(0)) << app->output();
}

TEST_F(Smoke, LoginStartStaysInTheTrayAndASecondStartBringsTheWindowForward) {
  auto host = tray_host();
  auto app = program({"--background"}, "program.log");
  ASSERT_TRUE(eventually(kStartLimit, [&] { return host->output().find("ITEM") != std::string::npos; }))
      << host->output() << app->output();
  check_tray_icon(*host);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(screen_.viewable(kTitle));
  EXPECT_FALSE(app->wait(10ms));

  // A second launch at login changes nothing; a plain second start shows the window.
  auto again = program({"--background"}, "again.log");
  EXPECT_EQ(again->wait(kStartLimit), std::optional<int>(0)) << again->output();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(screen_.viewable(kTitle));
  auto second = program({}, "second.log");
  EXPECT_EQ(second->wait(kStartLimit), std::optional<int>(0)) << second->output();
  EXPECT_TRUE(eventually(kStepLimit, [&] { return screen_.viewable(kTitle); })) << app->output();

  // With a tray, closing hides the window and the program goes on.
  screen_.request_close(kTitle);
  EXPECT_TRUE(eventually(kStepLimit, [&] { return !screen_.viewable(kTitle); }));
  EXPECT_FALSE(app->wait(1s));

  // A left click on the icon, as the panel passes it on (Activate), shows the window again.
  const std::string seen = host->output();
  const auto at = seen.find("ITEM ");
  ASSERT_NE(at, std::string::npos);
  const std::string item = seen.substr(at + 5, seen.find('\n', at) - at - 5);
  Process click({"/usr/bin/gdbus", "call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem",
                 "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"},
                env_, temp_.path() / "click.log");
  EXPECT_EQ(click.wait(kStepLimit), std::optional<int>(0)) << click.output();
  EXPECT_TRUE(eventually(kStepLimit, [&] { return screen_.viewable(kTitle); })) << app->output();
  EXPECT_FALSE(app->wait(10ms));
}

// A login start on a desktop whose panel comes after it: the icon is taken when the tray host
// comes, 3 s later, and from then on closing the window hides it and the program goes on.
TEST_F(Smoke, ATrayThatComesAfterALoginStartTakesTheIconAndTheCloseThenHides) {
  auto app = program({"--background"}, "program.log");
  ASSERT_TRUE(app->started());
  std::this_thread::sleep_for(3s);
  auto host = tray_host();
  ASSERT_TRUE(eventually(kStartLimit, [&] { return host->output().find("ITEM") != std::string::npos; }))
      << host->output() << app->output();
  check_tray_icon(*host);
  ASSERT_TRUE(eventually(kStepLimit, [&] { return journal().find(kTrayReady) != std::string::npos; })) << journal();
  const std::string seen = journal();
  if (seen.find(kTrayFailed) == std::string::npos) {
    // The host came within the start's wait: the window was never shown.
    EXPECT_FALSE(screen_.viewable(kTitle));
  } else {
    // A machine so loaded that the host came after the wait: the window was shown at its end.
    EXPECT_LT(seen.find(kTrayFailed), seen.find(kTrayReady)) << seen;
    EXPECT_TRUE(eventually(kStepLimit, [&] { return screen_.viewable(kTitle); })) << app->output();
  }
  if (!screen_.viewable(kTitle)) {
    auto second = program({}, "second.log");
    EXPECT_EQ(second->wait(kStartLimit), std::optional<int>(0)) << second->output();
    ASSERT_TRUE(eventually(kStepLimit, [&] { return screen_.viewable(kTitle); })) << app->output();
  }
  screen_.request_close(kTitle);
  EXPECT_TRUE(eventually(kStepLimit, [&] { return !screen_.viewable(kTitle); }));
  EXPECT_FALSE(app->wait(1s)) << "the close hides the window, the program goes on";
}

// A login start on a desktop without a tray: after its wait the window is shown, the journal
// says there is no tray, and closing the window ends the program.
TEST_F(Smoke, ALoginStartWithoutATrayShowsTheWindowAfterItsWaitAndTheCloseEnds) {
  auto app = program({"--background"}, "program.log");
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(eventually(kStartLimit, [&] { return screen_.viewable(kTitle); })) << app->output();
  EXPECT_NE(journal().find(kTrayFailed), std::string::npos) << journal();
  EXPECT_EQ(journal().find(kTrayReady), std::string::npos) << journal();
  screen_.request_close(kTitle);
  EXPECT_EQ(app->wait(kStepLimit), std::optional<int>(0)) << app->output();
}

}  // namespace
}  // namespace kadrel
