// The real shell on a virtual display: the application scheme with its policy, the bridge of
// each window through the real dispatcher, events, refusals. Run under xvfb-run and
// dbus-run-session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "context/config.hpp"
#include "context/permissions.hpp"
#include "wiring/run.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/screen_link.hpp"
#include "platform/test_assets.hpp"
#include "support/child_process.hpp"
#include "support/fakes.hpp"
#include "support/gtk_loop.hpp"
#include "support/screen_link_options.hpp"
#include "support/test_app.hpp"

// Last: Xlib defines macros (Status, None) that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#undef Status
#undef None

extern char** environ;

namespace kadrel::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;
using kadrel::testing::patient;
using kadrel::testing::spin;

// A shape of a window on the X server, as [x, y, width, height] rectangles in X order.
std::vector<std::array<int, 4>> x_shape(Display* display, ::Window window, int kind) {
  int count = 0;
  int ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, window, kind, &count, &ordering);
  std::vector<std::array<int, 4>> out;
  for (int i = 0; i < count; ++i) out.push_back({rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height});
  if (rectangles != nullptr) XFree(rectangles);
  return out;
}

// The root's child whose WM_WINDOW_ROLE is `role`, 0 when there is none. A window listed may be
// gone by the time it is read.
::Window window_of_role(Display* display, const std::string& role) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
  const Atom property = XInternAtom(display, "WM_WINDOW_ROLE", False);
  GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XTextProperty text{};
    if (XGetTextProperty(display, children[i], &text, property) == 0) continue;
    if (text.value != nullptr && role == reinterpret_cast<const char*>(text.value)) found = children[i];
    if (text.value != nullptr) XFree(text.value);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk);
  if (children != nullptr) XFree(children);
  return found;
}

// The root's topmost child.
::Window topmost(Display* display) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window last = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0 && count > 0) {
    last = children[count - 1];
  }
  if (children != nullptr) XFree(children);
  return last;
}

// Whether a window is on screen; a window destroyed is not.
bool viewable(Display* display, ::Window window) {
  GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
  gdk_x11_display_error_trap_push(gdk);
  XWindowAttributes attributes{};
  const bool found = XGetWindowAttributes(display, window, &attributes) != 0;
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return found && attributes.map_state == IsViewable;
}

// The probe page: an inline script (which the policy must refuse), an inline style (which it
// must accept), and an external script that runs the case named in the query and reports
// through the bridge with the command "report".
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<style>#styled { color: rgb(1, 2, 3); }</style>
<script>window.inlineRan = true;</script>
<script src="/probe.js" defer></script></head><body><p id="styled" style="margin-left: 7px">x</p></body></html>)";

constexpr const char* kProbe = R"JS(
const ipc = window.__kadrelIpc;
const report = (value) => ipc.invoke('report', { value });
const run = async () => {
  const which = new URLSearchParams(location.search).get('case');
  if (which === 'policy') {
    const p = document.getElementById('styled');
    const style = getComputedStyle(p);
    let evalRan = false;
    try { eval('evalRan = true'); } catch (e) {}
    return report({ inlineRan: window.inlineRan === true, color: style.color, margin: style.marginLeft, evalRan });
  }
  if (which === 'command') {
    const info = await ipc.invoke('kadrel_build_info');
    let refused = null;
    try { await ipc.invoke('guidance_snapshot'); } catch (e) { refused = e; }
    let unknown = null;
    try { await ipc.invoke('kadrel_nothing'); } catch (e) { unknown = e; }
    let badArgs = null;
    try { await ipc.invoke('kadrel_open_portal', { path: 42 }); } catch (e) { badArgs = e; }
    return report({ info, refused, unknown, badArgs });
  }
  if (which === 'overlay') {
    let refused = null;
    try { await ipc.invoke('kadrel_build_info'); } catch (e) { refused = e; }
    let frame = 'unset';
    try { frame = await ipc.invoke('guidance_snapshot'); } catch (e) { frame = { error: e }; }
    return report({ refused, frame });
  }
  if (which === 'malformed') {
    const channel = window.webkit.messageHandlers.kadrel;
    channel.postMessage('pas du JSON');
    channel.postMessage(42);
    channel.postMessage(JSON.stringify({ kind: 'invoke', id: 9001 }));
    channel.postMessage(JSON.stringify({ kind: 'invoke', id: -1, command: 'report', args: {} }));
    const image = new Image();
    const missing = await new Promise((resolve) => {
      image.onload = () => resolve('loaded');
      image.onerror = () => resolve('refused');
      image.src = '/absent.png';
    });
    return report({ missing });
  }
  if (which === 'events') {
    const seen = [];
    const id = await ipc.listen('kadrel:navigate', (payload) => {
      seen.push(payload);
      if (seen.length === 1) report({ step: 'event', payload, id });
    });
    return report({ step: 'listening', id });
  }
  if (which === 'painted') {
    // Two solid boxes and a faint one on a transparent page; each paint report once the test
    // has said which frame the window waits for.
    document.body.replaceChildren();
    document.body.style.margin = '0';
    const box = (left, top, width, height, background) => {
      const element = document.createElement('div');
      Object.assign(element.style, { position: 'absolute', left: left + 'px', top: top + 'px',
                                     width: width + 'px', height: height + 'px', background });
      document.body.append(element);
    };
    box(0, 0, 20, 20, 'rgb(200, 40, 30)');
    box(100, 100, 50, 40, 'rgb(200, 40, 30)');
    box(200, 10, 30, 30, 'rgba(200, 40, 30, 0.3)');
    const attempt = async (frame) => {
      try {
        await ipc.painted(frame);
        return 'ok';
      } catch (e) {
        return e;
      }
    };
    // The event names the frame to report, else two: another frame, then the one awaited.
    await ipc.listen('kadrel:go', async (frame) => {
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const frames = Array.isArray(frame) ? [frame] : [['s', 'g', 2], ['s', 'g', 3]];
      const results = [];
      for (const name of frames) results.push(await attempt(name));
      report({ results });
    });
    // The page draws nothing any more: it says so with a null frame.
    await ipc.listen('kadrel:clear', async () => report({ cleared: await attempt(null) }));
    // A picture of half as many rectangles as pixels: opaque pixels in a checkerboard of the size
    // given, then the paint report of the frame named.
    await ipc.listen('kadrel:checker', async ({ frame, width, height }) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      Object.assign(canvas.style, { position: 'absolute', left: '0', top: '0' });
      const context = canvas.getContext('2d');
      const image = context.createImageData(canvas.width, canvas.height);
      for (let y = 0; y < canvas.height; ++y) {
        for (let x = (y % 2); x < canvas.width; x += 2) image.data.set([200, 40, 30, 255], (y * canvas.width + x) * 4);
      }
      context.putImageData(image, 0, 0);
      document.body.replaceChildren(canvas);
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      report({ results: [await attempt(frame)] });
    });
    return report({ step: 'listening' });
  }
  if (which === 'repeat') {
    // "state" answers the test's current text; "hold" keeps the next "state" call unanswered
    // until "release" answers it with the text of its own time.
    const first = await ipc.invoke('state');
    const again = await ipc.invoke('state');
    const withArguments = await ipc.invoke('state', { fresh: true });
    const frozen = Object.isFrozen(first);
    await ipc.invoke('hold');
    const held = ipc.invoke('state');
    await ipc.invoke('change');
    const changed = await ipc.invoke('state');
    const changedAgain = await ipc.invoke('state');
    await ipc.invoke('release');
    const late = await held;
    return report({ first, sameObject: again === first, withArguments, withArgumentsNew: withArguments !== first,
                    frozen, changed, changedKept: changedAgain === changed, late, lateIsItsOwn: late === first });
  }
  if (which === 'navigation') {
    location.href = 'https://example.invalid/';
    setTimeout(() => report({ href: location.href }), 500);
    return null;
  }
  return report({ unknownCase: which });
};
run().catch((e) => report({ failed: String(e) }));
)JS";

// The screen's colours whatever its depth (24, 30 or 16 bits): a pixel of the screen's visual
// read channel by channel by its masks, widened to 8 bits, or made from 0xRRGGBB.
std::uint32_t rgb_by_masks(unsigned long pixel, unsigned long red, unsigned long green, unsigned long blue) {
  auto channel = [pixel](unsigned long mask) -> std::uint32_t {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long top = mask >> shift;
    return static_cast<std::uint32_t>((((pixel & mask) >> shift) * 255 + top / 2) / top);
  };
  return (channel(red) << 16) | (channel(green) << 8) | channel(blue);
}

std::uint32_t rgb_of(Display* display, unsigned long pixel) {
  const Visual* visual = DefaultVisual(display, DefaultScreen(display));
  return rgb_by_masks(pixel, visual->red_mask, visual->green_mask, visual->blue_mask);
}

unsigned long pixel_of(Display* display, std::uint32_t rgb) {
  const Visual* visual = DefaultVisual(display, DefaultScreen(display));
  auto channel = [](unsigned long mask, std::uint32_t value) -> unsigned long {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long top = mask >> shift;
    return ((value * top + 127) / 255) << shift;
  };
  return channel(visual->red_mask, (rgb >> 16) & 0xFF) | channel(visual->green_mask, (rgb >> 8) & 0xFF) |
         channel(visual->blue_mask, rgb & 0xFF);
}

// The same colour as far as the screen's depth tells colours apart (a 16-bit screen keeps 5 or 6
// bits of each channel).
bool same_colour(Display* display, std::uint32_t a, std::uint32_t b) {
  const Visual* visual = DefaultVisual(display, DefaultScreen(display));
  const int bits = std::min({std::popcount(visual->red_mask), std::popcount(visual->green_mask),
                             std::popcount(visual->blue_mask)});
  const int tolerance = bits >= 8 ? 0 : 256 >> bits;
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

// The overlay's trace (G_MESSAGES_DEBUG=kadrel-overlay), counted rather than printed: how many
// snapshots of its page were taken.
std::atomic<int> overlay_snapshots{0};

GLogWriterOutput count_overlay_trace(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0 || fields[i].value == nullptr) continue;  // texts only
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  if (domain != "kadrel-overlay") return g_log_writer_default(level, fields, count, data);
  // "snapshot of [frame]: taken WxH" (or the error): one snapshot the page's view gave.
  if (message.starts_with("snapshot of ") && message.find("]: ") != std::string_view::npos) ++overlay_snapshots;
  return G_LOG_WRITER_HANDLED;
}

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_setenv("G_MESSAGES_DEBUG", "kadrel-overlay", TRUE);
    g_log_set_writer_func(count_overlay_trace, nullptr, nullptr);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
    assets_ = new testing::TestAssets();
    assets_->add("/index.html", kPage);
    assets_->add("/probe.js", kProbe);
    shell_ = new GtkShell({&assets_->table(), std::string(context::kContentSecurityPolicy), std::nullopt});
  }

  void SetUp() override {
    reports_.clear();
    // The program's own bridge to the dispatcher, beside the probe page's own commands.
    BridgePolicy bridge = page_bridge(app_.app());
    bridge.invoke = [this, forward = bridge.invoke](PageCall call) {
      ++calls_;
      if (call.command == "report") {
        reports_.push_back(call.args.value("value", Json()));
        call.answer(true, "null");
        return;
      }
      if (call.command == "state" && holding_) {
        holding_ = false;
        held_ = [answer = call.answer, text = state_] { answer(true, text); };
        return;
      }
      if (call.command == "state") return call.answer(true, state_);
      if (call.command == "change") state_ = R"({"value":"second"})";
      if (call.command == "hold") holding_ = true;
      if (call.command == "release" && held_) std::exchange(held_, nullptr)();
      if (call.command == "change" || call.command == "hold" || call.command == "release") {
        return call.answer(true, "null");
      }
      forward(std::move(call));
    };
    bridge.may_listen = [](std::string_view set) { return set == "default" || set == "guidance"; };
    bridge.may_report_paint = [](std::string_view set) { return context::capability_may_report_paint(set); };
    shell_->set_bridge(bridge);
  }

  void TearDown() override {
    for (const char* label : {"main", "guidance-overlay"}) {
      if (shell_->window_exists(label)) (void)shell_->destroy(label);
    }
    spin(200ms, [] { return false; });
  }

  // The overlay's window with the painting probe page, 400 x 300 at (20, 30), its page ready.
  bool open_painted_overlay(const std::string& label) {
    reports_.clear();
    WindowDescription d;
    d.label = label;
    d.page = "index.html?case=painted";
    d.permission_set = "guidance";
    d.visible = false;
    d.unmanaged = true;
    d.transparent = true;
    if (!shell_->create_window(d) || !shell_->set_size(label, 400, 300) || !shell_->set_position(label, 20, 30)) {
      return false;
    }
    return spin(patient(30s), [&] { return !reports_.empty(); });
  }

  Json open_case(const std::string& label, const std::string& set, const std::string& which,
                 std::size_t reports = 1) {
    WindowDescription d;
    d.label = label;
    d.page = "index.html?case=" + which;
    d.title = label;
    d.permission_set = set;
    d.visible = true;
    EXPECT_TRUE(shell_->create_window(d));
    spin(patient(30s), [&] { return reports_.size() >= reports; });
    if (reports_.size() < reports) return Json("no report");
    return reports_.back();
  }

  static testing::TestAssets* assets_;
  static GtkShell* shell_;
  testing::TestApp app_;
  std::vector<Json> reports_;
  int calls_ = 0;
  std::string state_ = R"({"value":"first"})";
  bool holding_ = false;
  std::function<void()> held_;
};

testing::TestAssets* ShellTest::assets_ = nullptr;
GtkShell* ShellTest::shell_ = nullptr;

TEST_F(ShellTest, PolicyRefusesInlineScriptAndAcceptsInlineStyle) {
  Json report = open_case("main", "default", "policy");
  EXPECT_EQ(report.value("inlineRan", true), false) << report.dump();
  EXPECT_EQ(report.value("evalRan", true), false) << report.dump();
  EXPECT_EQ(report.value("color", ""), "rgb(1, 2, 3)") << report.dump();
  EXPECT_EQ(report.value("margin", ""), "7px") << report.dump();
}

TEST_F(ShellTest, CommandsGoThroughThePermissionCheckAndTheDispatcher) {
  Json report = open_case("main", "default", "command");
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["info"]["appVersion"], "0.3.0") << report.dump();
  EXPECT_EQ(report["info"]["environment"], "recette");
  EXPECT_EQ(report["refused"], "Command guidance_snapshot not allowed by ACL");
  EXPECT_EQ(report["unknown"], "Command kadrel_nothing not found");
  EXPECT_EQ(report["badArgs"],
            "invalid args `path` for command `kadrel_open_portal`: invalid type: integer `42`, expected a string");
}

TEST_F(ShellTest, UnchangedAnswersToCallsWithoutArgumentsAreGivenAgainAsTheValueTheyWere) {
  Json report = open_case("main", "default", "repeat");
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["first"], Json::parse(R"({"value":"first"})")) << report.dump();
  EXPECT_EQ(report["sameObject"], true) << report.dump();
  EXPECT_EQ(report["frozen"], true) << report.dump();
  // A call with arguments is answered whole, every time.
  EXPECT_EQ(report["withArguments"], Json::parse(R"({"value":"first"})")) << report.dump();
  EXPECT_EQ(report["withArgumentsNew"], true) << report.dump();
  EXPECT_EQ(report["changed"], Json::parse(R"({"value":"second"})")) << report.dump();
  EXPECT_EQ(report["changedKept"], true) << report.dump();
  // Answered after a newer answer came: still the answer of its own time.
  EXPECT_EQ(report["late"], Json::parse(R"({"value":"first"})")) << report.dump();
  EXPECT_EQ(report["lateIsItsOwn"], true) << report.dump();
}

TEST_F(ShellTest, OverlayWindowMayCallOnlyTheGuidanceSnapshot) {
  Json report = open_case("guidance-overlay", "guidance", "overlay");
  EXPECT_EQ(report["refused"], "Command kadrel_build_info not allowed by ACL") << report.dump();
  EXPECT_FALSE(report["frame"] == "unset");
}

TEST_F(ShellTest, MalformedMessagesAndAbsentFilesAreRefused) {
  Json report = open_case("main", "default", "malformed");
  EXPECT_EQ(report["missing"], "refused") << report.dump();
  EXPECT_EQ(calls_, 1);  // only the report itself reached the core
}

TEST_F(ShellTest, EventsReachOnlyAListeningPageAsJsonValues) {
  Json listening = open_case("main", "default", "events");
  EXPECT_EQ(listening["step"], "listening") << listening.dump();
  ASSERT_TRUE(shell_->emit("main", "kadrel:other", Json("ignoré")));
  ASSERT_TRUE(shell_->emit("main", "kadrel:navigate", Json("Paramètres </script> ' \"")));
  spin(patient(30s), [&] { return reports_.size() >= 2; });
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1]["payload"], "Paramètres </script> ' \"");
  EXPECT_FALSE(shell_->emit("absent", "kadrel:navigate", Json(nullptr)));
}

// An unmanaged window's page renders off screen; the screen shows a window of its own with the
// page's picture only on a report of the frame it waits for, at its place, letting every click
// through, and (without a compositor) shaped to the picture's opaque pixels in their own colour.
// The main window's reports are refused whatever they name.
TEST_F(ShellTest, PaintReportsShowOnlyTheOverlayAndOnlyForTheFrameAwaited) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  for (const auto& [label, set] : {std::pair{"guidance-overlay", "guidance"}, {"main", "default"}}) {
    reports_.clear();
    WindowDescription d;
    d.label = label;
    d.page = "index.html?case=painted";
    d.permission_set = set;
    d.visible = false;
    d.unmanaged = true;
    d.transparent = true;
    ASSERT_TRUE(shell_->create_window(d));
    ASSERT_TRUE(shell_->set_size(label, 400, 300));
    ASSERT_TRUE(shell_->set_position(label, 20, 30));
    spin(patient(30s), [&] { return !reports_.empty(); });
    ASSERT_EQ(reports_.size(), 1u) << label;
    ASSERT_TRUE(shell_->show_when_painted(label, Json::array({"s", "g", 3}), 60s));
    spin(500ms, [] { return false; });
    EXPECT_FALSE(shell_->mirror().get(label)->visible) << label << ": waits for its page";
    EXPECT_EQ(window_of_role(display, label), 0u) << label << ": nothing on screen";
    ASSERT_TRUE(shell_->emit(label, "kadrel:go", Json(nullptr)));
    spin(patient(30s), [&] { return reports_.size() >= 2; });
    ASSERT_EQ(reports_.size(), 2u) << label;
    const Json results = reports_[1]["results"];
    ASSERT_EQ(results.size(), 2u) << results.dump();
    if (std::string(label) == "main") {
      for (const auto& result : results) EXPECT_EQ(result, "Command plugin:window|painted not allowed by ACL");
      spin(300ms, [] { return false; });
      EXPECT_FALSE(shell_->mirror().get(label)->visible);
      continue;
    }
    EXPECT_EQ(results[0], "Rapport de dessin inattendu.") << "another frame";
    EXPECT_EQ(results[1], "ok");
    spin(patient(10s), [&] { return shell_->mirror().get(label)->visible; });
    ASSERT_TRUE(shell_->mirror().get(label)->visible);
    const ::Window shown = window_of_role(display, label);
    ASSERT_NE(shown, 0u);
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(display, shown, &attributes), 0);
    EXPECT_EQ((std::array<int, 4>{attributes.x, attributes.y, attributes.width, attributes.height}),
              (std::array{20, 30, 400, 300}))
        << "on its place once painted";
    EXPECT_TRUE(attributes.override_redirect);
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_TRUE(x_shape(display, shown, ShapeInput).empty()) << "every click goes through";
    if (!gdk_screen_is_composited(gdk_screen_get_default())) {
      EXPECT_EQ(x_shape(display, shown, ShapeBounding),
                (std::vector<std::array<int, 4>>{{0, 0, 20, 20}, {100, 100, 50, 40}}))
          << "the faint box is left out";
      XImage* image = XGetImage(display, DefaultRootWindow(display), 25, 35, 1, 1, AllPlanes, ZPixmap);
      ASSERT_NE(image, nullptr);
      EXPECT_PRED3(same_colour, display, rgb_of(display, XGetPixel(image, 0, 0)), 0xC8281Eu)
          << "the box in its own colour";
      XDestroyImage(image);
    }
    // Hidden, it leaves the screen and forgets the frame: a late report of it is refused.
    ASSERT_TRUE(shell_->hide(label));
    spin(patient(2s), [&] { return !shell_->mirror().get(label)->visible; });
    EXPECT_FALSE(shell_->mirror().get(label)->visible);
    EXPECT_TRUE(spin(patient(2s), [&] { return !viewable(display, shown); })) << "off the screen";
  }
}

// What takes the overlay's picture off the screen besides hide(): the page's report that it
// draws nothing, the frame's end reached before the picture, and the window destroyed while its
// picture is shown (after which the label is free for a new overlay).
TEST_F(ShellTest, ThePagesClearTheFramesEndAndADestroyTakeThePictureOffTheScreen) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const std::string label = "guidance-overlay";
  auto visible = [&] { return shell_->mirror().get(label) && shell_->mirror().get(label)->visible; };
  auto paint = [&](std::chrono::milliseconds valid_for) {
    const std::size_t before = reports_.size();
    if (!shell_->show_when_painted(label, Json::array({"s", "g", 3}), valid_for)) return false;
    if (!shell_->emit(label, "kadrel:go", Json(nullptr))) return false;
    return spin(patient(30s), [&] { return reports_.size() > before; });
  };
  ASSERT_TRUE(open_painted_overlay(label));
  ASSERT_TRUE(paint(60s));
  ASSERT_TRUE(spin(patient(10s), visible)) << "on screen once painted";
  const ::Window shown = window_of_role(display, label);
  ASSERT_NE(shown, 0u);

  // The page draws nothing any more: the screen follows at once.
  const std::size_t before = reports_.size();
  ASSERT_TRUE(shell_->emit(label, "kadrel:clear", Json(nullptr)));
  ASSERT_TRUE(spin(patient(30s), [&] { return reports_.size() > before; }));
  EXPECT_EQ(reports_.back()["cleared"], "ok");
  EXPECT_TRUE(spin(patient(2s), [&] { return !visible(); })) << "the picture left the screen";
  EXPECT_TRUE(spin(patient(2s), [&] { return !viewable(display, shown); })) << "its window too";

  // A frame whose end comes before its picture never reaches the screen.
  ASSERT_TRUE(paint(0ms));
  spin(1s, [] { return false; });
  EXPECT_FALSE(visible()) << "a picture after its frame's end";

  // A frame that ends while the UI thread is held (a busy machine, a long dispatch): its picture
  // leaves the screen at the frame's end all the same, and the mirror follows once the UI thread
  // is free again.
  {
    const auto life = patient(4s);
    const auto end = std::chrono::steady_clock::now() + life;
    ASSERT_TRUE(paint(life));
    ASSERT_TRUE(spin(patient(10s), visible));
    const ::Window ending = window_of_role(display, label);
    ASSERT_NE(ending, 0u);
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "on screen only after its frame's end";
    std::this_thread::sleep_until(end);
    // The test's thread is the UI thread: nothing of GTK runs while it waits here.
    const auto limit = std::chrono::steady_clock::now() + patient(10s);
    while (viewable(display, ending) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(viewable(display, ending)) << "the picture outlived its frame while the UI thread was held";
    EXPECT_TRUE(spin(patient(5s), [&] { return !visible(); })) << "the mirror follows";
  }

  // Destroyed while its picture is on screen: gone from the screen and from the mirror, and a
  // new overlay can be built under its label.
  ASSERT_TRUE(paint(60s));
  ASSERT_TRUE(spin(patient(10s), visible));
  ASSERT_TRUE(shell_->destroy(label));
  EXPECT_FALSE(shell_->window_exists(label)) << "no window is left under the label";
  spin(300ms, [] { return false; });
  EXPECT_FALSE(shell_->window_exists(label));
  EXPECT_EQ(window_of_role(display, label), 0u) << "nothing of it on screen";
  ASSERT_TRUE(open_painted_overlay(label)) << "built again";
  ASSERT_TRUE(paint(60s));
  EXPECT_TRUE(spin(patient(10s), visible)) << "and shown again";
}

// A window over the whole screen in one colour, beneath everything the tests put on screen: what
// the screen shows wherever the overlay paints nothing.
class Backdrop {
 public:
  static constexpr unsigned long kColour = 0x3060A0;
  explicit Backdrop(Display* display) : display_(display) {
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixel_of(display, kColour);
    window_ = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
                            static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(display, window_);
    XSync(display, False);
  }
  ~Backdrop() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }
  Backdrop(const Backdrop&) = delete;
  Backdrop& operator=(const Backdrop&) = delete;
  ::Window id() const { return window_; }

 private:
  Display* display_;
  ::Window window_ = 0;
};

std::uint32_t screen_pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0xFFFFFFFF;
  const std::uint32_t pixel = rgb_of(display, XGetPixel(image, 0, 0));
  XDestroyImage(image);
  return pixel;
}

// Where a window stands and its depth (0 when it is gone).
std::array<int, 5> placed(Display* display, ::Window window) {
  GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
  gdk_x11_display_error_trap_push(gdk);
  XWindowAttributes attributes{};
  const bool found = XGetWindowAttributes(display, window, &attributes) != 0;
  gdk_x11_display_error_trap_pop_ignored(gdk);
  if (!found) return {0, 0, 0, 0, 0};
  return {attributes.x, attributes.y, attributes.width, attributes.height, attributes.depth};
}

// A compositor on the test's display for as long as it lives.
class Compositor {
 public:
  explicit Compositor(const std::vector<std::string>& command) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    process_ = std::make_unique<kadrel::testing::Process>(command, env, folder_.path() / "compositor.log");
  }
  // Asked to end, not waited for.
  void terminate() { process_->terminate(); }
  void stop() { process_.reset(); }

 private:
  kadrel::testing::TempDir folder_;
  std::unique_ptr<kadrel::testing::Process> process_;
};

bool composited() { return gdk_screen_is_composited(gdk_screen_get_default()); }

// The screen at a few points, read again and again by a thread and an XCB connection of the
// test's own while the UI thread runs GTK (or is held), beside what that connection is told of
// the root's children (created, mapped, destroyed) and of the owner of the compositing
// selection. Each sample carries the serial of the request that read it and each event the
// serial of the last request of the connection the server had processed when it made the event:
// a sample whose serial is above an event's was read after that event.
class ScreenWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sample {
    std::uint32_t serial = 0;
    Clock::time_point at;
    std::vector<std::uint32_t> rgb;  // 0xRRGGBB at each point
  };
  struct Event {
    std::uint32_t serial = 0;
    Clock::time_point at;
    int type = 0;               // XCB_CREATE_NOTIFY, XCB_MAP_NOTIFY, XCB_DESTROY_NOTIFY, kOwner
    std::uint32_t window = 0;   // the window, or the selection's new owner (0: none)
    int depth = 0;              // of a window mapped, read when its map is heard (0: gone by then)
  };
  static constexpr int kOwner = 1000;

  explicit ScreenWatch(std::vector<std::pair<int, int>> points) : points_(std::move(points)) {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    screen_ = xcb_setup_roots_iterator(setup).data;
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
      if (f.data->depth == screen_->root_depth) bits_ = f.data->bits_per_pixel;
    }
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
      for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen_->root_visual) masks_ = {v.data->red_mask, v.data->green_mask, v.data->blue_mask};
      }
    }
    const std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &events);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    if (xfixes != nullptr && xfixes->present) {
      free(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0), nullptr));
      const std::string name = "_NET_WM_CM_S0";
      xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
          connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
      if (atom != nullptr) {
        xcb_xfixes_select_selection_input(connection_, screen_->root, atom->atom,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        selection_event_ = xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
      }
      free(atom);
    }
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    thread_ = std::thread([this] { run(); });
  }
  ~ScreenWatch() {
    stop();
    xcb_disconnect(connection_);
  }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  bool watching() const { return thread_.joinable(); }
  // Stops reading; what was read stays.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // `look(samples, events)` on what was read so far, while the watch goes on.
  template <typename Look>
  auto read(Look look) const {
    std::lock_guard<std::mutex> held(mutex_);
    return look(samples_, events_);
  }

 private:
  void run() {
    // On any core, whichever the test was pinned to beside busy processes: the screen is read at
    // its own pace, not the program's.
    cpu_set_t every{};
    CPU_ZERO(&every);
    for (unsigned cpu = 0; cpu < std::thread::hardware_concurrency() && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
    (void)pthread_setaffinity_np(pthread_self(), sizeof every, &every);
    while (!stopping_ && !xcb_connection_has_error(connection_)) {
      Sample sample;
      std::vector<xcb_get_image_cookie_t> asked;
      for (const auto& [x, y] : points_) {
        asked.push_back(xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(x),
                                      static_cast<std::int16_t>(y), 1, 1, ~0u));
      }
      sample.serial = asked.front().sequence;
      for (const auto& cookie : asked) {
        xcb_get_image_reply_t* image = xcb_get_image_reply(connection_, cookie, nullptr);
        sample.rgb.push_back(image != nullptr ? rgb(xcb_get_image_data(image)) : 0xFFFFFFFFu);
        free(image);
      }
      sample.at = Clock::now();
      std::vector<Event> heard_now;
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if (auto e = heard(event)) heard_now.push_back(*e);
        free(event);
      }
      std::lock_guard<std::mutex> held(mutex_);
      samples_.push_back(std::move(sample));
      events_.insert(events_.end(), heard_now.begin(), heard_now.end());
    }
  }
  std::optional<Event> heard(const xcb_generic_event_t* event) {
    Event e;
    e.serial = event->full_sequence;
    e.at = Clock::now();
    const int type = event->response_type & 0x7F;
    if (type == XCB_CREATE_NOTIFY) {
      e.window = reinterpret_cast<const xcb_create_notify_event_t*>(event)->window;
    } else if (type == XCB_MAP_NOTIFY) {
      e.window = reinterpret_cast<const xcb_map_notify_event_t*>(event)->window;
      xcb_get_geometry_reply_t* geometry =
          xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, e.window), nullptr);
      e.depth = geometry != nullptr ? geometry->depth : 0;
      free(geometry);
    } else if (type == XCB_DESTROY_NOTIFY) {
      e.window = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
    } else if (selection_event_ >= 0 && type == selection_event_) {
      const auto* notice = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
      e.window = notice->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ? notice->owner : 0;
      e.type = kOwner;
    } else {
      return std::nullopt;
    }
    if (e.type == 0) e.type = type;
    return e;
  }
  std::uint32_t rgb(const std::uint8_t* data) const {
    std::uint32_t pixel = 0;
    for (int i = bits_ / 8 - 1; i >= 0; --i) pixel = (pixel << 8) | data[i];  // the server's order is the machine's
    return rgb_by_masks(pixel, masks_[0], masks_[1], masks_[2]);
  }

  std::vector<std::pair<int, int>> points_;
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  int bits_ = 32;
  std::array<std::uint32_t, 3> masks_{};
  int selection_event_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::vector<Event> events_;
  std::thread thread_;
};

// A compositor that starts or stops while a picture is on screen, and while another frame is
// awaited: the picture on screen is made again for the new kind of screen at its own place, the
// frame awaited still comes at its place once painted, and wherever the picture paints nothing the
// screen shows what it shows far from the overlay (a compositor that is not painting yet may show
// the whole screen otherwise for a moment, never the overlay's rectangle alone). As a compositor
// starts, the picture never shows its solid box black nor its faint box near-black: its opaque
// items alone at worst, until the compositor blends the windows. As one stops, the
// overlay's thread puts the opaque version of the picture with its alpha in its place before
// anything else, whether the UI thread is held or free (and then makes the picture again for the
// screen without compositing): the first window mapped after the compositing selection lost its
// owner is that version, made before the loss, and the faint box is never near-black once it is
// mapped. The screen is read by a watch of the test's own (ScreenWatch), which also hears the
// root's windows and the selection's owner. How long the faint box showed near-black before the
// opaque version was mapped is printed: the figure the README gives.
TEST_F(ShellTest, ACompositorThatComesOrGoesKeepsThePictureAtItsPlaceAndTheFrameAwaited) {
  std::vector<std::vector<std::string>> compositors;
  for (const std::vector<std::string>& command : {std::vector<std::string>{"/usr/bin/xcompmgr"},
                                                  {"/usr/bin/picom", "--backend", "xrender", "--config", "/dev/null"}}) {
    if (::access(command.front().c_str(), X_OK) == 0) {
      compositors.push_back(command);
    } else {
      std::cerr << command.front() << " is not installed: not tried\n";
      RecordProperty("not_installed", command.front());
    }
  }
  if (compositors.empty()) GTEST_SKIP() << "no compositor is installed (xcompmgr, picom)";
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const std::string label = "guidance-overlay";
  const int depth = DefaultDepth(display, DefaultScreen(display));
  // The points the watch reads, in order: far from the overlay (first and last: a sample whose two
  // agree was read while the screen stood still around it); the page's solid box and the middle of
  // its faint box (30% opaque) on either of the overlay's places; points where the page paints
  // nothing, on either place.
  enum Point { kFar, kBoxA, kBoxB, kFaintA, kFaintB, kBare };
  const std::vector<std::pair<int, int>> bare = {{300, 250}, {120, 250}, {35, 300}, {700, 600}, {540, 640}, {880, 690}};
  std::vector<std::pair<int, int>> points = {{1200, 120}, {25, 35}, {505, 405}, {235, 55}, {715, 425}};
  points.insert(points.end(), bare.begin(), bare.end());
  points.push_back(points.front());
  const std::size_t far_again = points.size() - 1;
  // A compositor that is not painting yet may show the whole screen black for a moment.
  auto bright = [](std::uint32_t p) { return std::max({p >> 16, (p >> 8) & 0xFF, p & 0xFF}) >= 0x48; };
  auto steady = [&](const ScreenWatch::Sample& s) { return s.rgb[kFar] == s.rgb[far_again]; };
  auto backdrop_far = [&](const ScreenWatch::Sample& s) { return steady(s) && same_colour(display, s.rgb[kFar], Backdrop::kColour); };
  auto dark_at = [&](const ScreenWatch::Sample& s, Point faint) { return steady(s) && bright(s.rgb[kFar]) && !bright(s.rgb[faint]); };
  using Clock = ScreenWatch::Clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  for (const auto& command : compositors) {
    SCOPED_TRACE(command.front());
    ASSERT_FALSE(composited()) << "the display starts without a compositor";
    Backdrop backdrop(display);
    ASSERT_TRUE(open_painted_overlay(label));
    auto overlay = [&] { return window_of_role(display, label); };
    // The page's solid box at (0, 0) of the overlay, in its own colour once on screen.
    auto box_at = [&](int x, int y) { return same_colour(display, screen_pixel(display, x + 5, y + 5), 0xC8281Eu); };
    auto report = [&](int sequence) {
      const std::size_t before = reports_.size();
      if (!shell_->emit(label, "kadrel:go", Json::array({"s", "g", sequence}))) return false;
      return spin(patient(30s), [&] { return reports_.size() > before; }) && reports_.back()["results"][0] == "ok";
    };
    // The screen watched from before `act` until `settled` holds (the UI thread runs meanwhile,
    // unless held), then a little longer.
    auto watched = [&](const std::function<void()>& act, bool hold_ui,
                       const std::function<bool(const ScreenWatch&)>& settled) {
      auto watch = std::make_unique<ScreenWatch>(points);
      EXPECT_TRUE(watch->watching()) << "the watch's connection";
      spin(50ms, [] { return false; });
      act();
      const auto limit = Clock::now() + patient(10s);
      while (!settled(*watch) && Clock::now() < limit) {
        if (hold_ui) std::this_thread::sleep_for(2ms);
        else spin(2ms, [] { return false; });
      }
      if (hold_ui) std::this_thread::sleep_for(300ms);
      else spin(300ms, [] { return false; });
      watch->stop();
      return watch;
    };
    // What the screen showed: nothing but the desktop where the page paints nothing, the solid box
    // of the picture never black while the desktop shows, its faint box never near-black (from
    // `from` on).
    auto judge = [&](const ScreenWatch& watch, const char* change, Point box, Point faint, std::uint32_t from = 0) {
      SCOPED_TRACE(change);
      watch.read([&](const auto& samples, const auto& events) {
        long wrong = 0, blacked = 0, dark = 0;
        std::string seen;
        // What the watch heard last before a sample, for the message.
        auto note = [&](const ScreenWatch::Sample& sample, std::size_t point) {
          const ScreenWatch::Event* last = nullptr;
          for (const auto& event : events) {
            if (event.serial < sample.serial) last = &event;
          }
          char text[200];
          std::snprintf(text, sizeof text, " %06x at (%d,%d) %.1f ms after the start of the watch, %.1f ms after event %d of 0x%x;",
                        sample.rgb[point], points[point].first, points[point].second, ms(sample.at - samples.front().at),
                        last != nullptr ? ms(sample.at - last->at) : -1.0, last != nullptr ? last->type : 0,
                        last != nullptr ? last->window : 0);
          seen += text;
        };
        for (const ScreenWatch::Sample& sample : samples) {
          if (!steady(sample)) continue;
          for (std::size_t i = kBare; i < kBare + bare.size(); ++i) {
            if (sample.rgb[i] != sample.rgb[kFar] && ++wrong <= 3) note(sample, i);
          }
          if (backdrop_far(sample) && !bright(sample.rgb[box]) && ++blacked <= 3) note(sample, box);
          if (sample.serial > from && dark_at(sample, faint) && ++dark <= 3) note(sample, faint);
        }
        EXPECT_EQ(wrong, 0) << "samples where the overlay's rectangle showed otherwise than the screen far away:" << seen;
        EXPECT_EQ(blacked, 0) << "samples where the picture's solid box showed black:" << seen;
        EXPECT_EQ(dark, 0) << "samples where the faint box showed near-black:" << seen;
        return 0;
      });
    };
    // A compositor that stops: the first window mapped after the selection lost its owner is the
    // opaque version of the picture, made before, and the faint box is never near-black after it.
    auto stopped = [&](Compositor& running, bool hold_ui, const char* change) {
      SCOPED_TRACE(change);
      const ::Window translucent = overlay();
      ASSERT_EQ(placed(display, translucent)[4], 32) << "the picture with its alpha on screen";
      ::Window opaque = 0;  // the window mapped first after the compositor went away
      struct Found {
        std::optional<std::size_t> loss, map;
        std::size_t after = 0;  // samples read after the map
      };
      auto find = [](const std::vector<ScreenWatch::Sample>& samples, const std::vector<ScreenWatch::Event>& events) {
        Found found;
        for (std::size_t i = 0; i < events.size() && !found.map; ++i) {
          if (!found.loss && events[i].type == ScreenWatch::kOwner && events[i].window == 0) found.loss = i;
          else if (found.loss && events[i].type == XCB_MAP_NOTIFY) found.map = i;
        }
        if (found.map) {
          const std::uint32_t serial = events[*found.map].serial;
          found.after = static_cast<std::size_t>(
              std::count_if(samples.begin(), samples.end(), [&](const auto& s) { return s.serial > serial; }));
        }
        return found;
      };
      const auto watch = watched([&] { running.terminate(); }, hold_ui, [&](const ScreenWatch& w) {
        return w.read([&](const auto& samples, const auto& events) { return find(samples, events).after >= 20; });
      });
      running.stop();
      watch->read([&](const auto& samples, const auto& events) {
        const Found found = find(samples, events);
        EXPECT_TRUE(found.loss) << "the compositing selection never lost its owner";
        EXPECT_TRUE(found.map) << "no window was mapped after the compositor went away";
        if (!found.loss || !found.map) return 0;
        const ScreenWatch::Event& map = events[*found.map];
        // A picture on its way may make a window of its own meanwhile; it is never shown.
        for (std::size_t i = *found.loss; i < *found.map; ++i) {
          EXPECT_FALSE(events[i].type == XCB_CREATE_NOTIFY && events[i].window == map.window)
              << "window 0x" << std::hex << map.window << " made after the compositor went away, then mapped first";
        }
        EXPECT_EQ(map.depth, depth) << "the window mapped first is the opaque version (0: gone at once)";
        opaque = map.window;
        // How long the faint box showed near-black: from the first such sample to the first one
        // read after the map.
        std::optional<Clock::time_point> first_dark, replaced;
        std::size_t dark_before = 0;
        for (const ScreenWatch::Sample& sample : samples) {
          if (sample.serial > map.serial) {
            if (!replaced) replaced = sample.at;
          } else if (dark_at(sample, kFaintA)) {
            ++dark_before;
            if (!first_dark) first_dark = sample.at;
          }
        }
        std::cout << change << ": the faint box near-black for " << (first_dark && replaced ? ms(*replaced - *first_dark) : 0.0)
                  << " ms before the opaque version was mapped (" << dark_before << " samples)\n";
        RecordProperty(command.front().substr(command.front().rfind('/') + 1) + (hold_ui ? "_held" : "_free") +
                           "_stop_near_black_ms",
                       std::to_string(first_dark && replaced ? ms(*replaced - *first_dark) : 0.0));
        return 0;
      });
      // Never near-black once the opaque version was mapped, the rest as ever.
      const std::uint32_t mapped = watch->read([&](const auto& samples, const auto& events) {
        const Found found = find(samples, events);
        return found.map ? events[*found.map].serial : ~0u;
      });
      judge(*watch, change, kBoxA, kFaintA, mapped);
      EXPECT_TRUE(spin(patient(20s), [] { return !composited(); })) << "the compositor stopped";
      EXPECT_TRUE(spin(patient(10s), [&] { return placed(display, overlay()) == std::array<int, 5>{20, 30, 400, 300, depth}; }))
          << "the opaque version at the picture's own place";
      EXPECT_EQ(overlay(), opaque) << "the opaque version mapped first stays: nothing made again in its place";
      EXPECT_EQ(placed(display, translucent)[4], 0) << "the window with its alpha is gone";
    };
    // A compositor that starts: the picture made again with its alpha at `x`, `y`.
    auto started = [&](std::unique_ptr<Compositor>& compositor, int x, int y, Point box, Point faint, const char* change) {
      SCOPED_TRACE(change);
      const auto watch = watched([&] { compositor = std::make_unique<Compositor>(command); }, false, [&](const ScreenWatch&) {
        return composited() && placed(display, overlay()) == std::array<int, 5>{x, y, 400, 300, 32};
      });
      EXPECT_TRUE(composited()) << "the compositor started";
      EXPECT_EQ(placed(display, overlay()), (std::array<int, 5>{x, y, 400, 300, 32}))
          << "made again for the compositing screen at its own place";
      judge(*watch, change, box, faint);
    };

    ASSERT_TRUE(shell_->show_when_painted(label, Json::array({"s", "g", 1}), 60s));
    ASSERT_TRUE(report(1));
    ASSERT_TRUE(spin(patient(10s), [&] { return box_at(20, 30); })) << "the first picture on screen";
    EXPECT_EQ(placed(display, overlay())[4], depth) << "made for a screen without compositing";

    // A compositor starts while the picture is shown: made again with its alpha, where it was.
    std::unique_ptr<Compositor> compositor;
    started(compositor, 20, 30, kBoxA, kFaintA, "the compositor started mid-frame");

    // A newer frame is awaited elsewhere when the compositor stops, the UI thread held: the picture
    // on screen stays where it was, and the frame awaited still comes at its place.
    ASSERT_TRUE(shell_->set_position(label, 500, 400));
    ASSERT_TRUE(shell_->show_when_painted(label, Json::array({"s", "g", 2}), 60s));
    stopped(*compositor, true, "the compositor stopped mid-await, the UI thread held");
    EXPECT_TRUE(box_at(20, 30));
    ASSERT_TRUE(report(2));
    EXPECT_TRUE(spin(patient(10s), [&] { return box_at(500, 400) && !box_at(20, 30); })) << "the frame awaited, at its place";

    // A compositor starts while another frame is awaited, then stops while that one is shown and
    // the UI thread is free.
    ASSERT_TRUE(shell_->set_position(label, 20, 30));
    ASSERT_TRUE(shell_->show_when_painted(label, Json::array({"s", "g", 3}), 60s));
    started(compositor, 500, 400, kBoxB, kFaintB, "the compositor started mid-await");
    ASSERT_TRUE(report(3));
    EXPECT_TRUE(spin(patient(10s), [&] { return box_at(20, 30) && !box_at(500, 400); })) << "the frame awaited, at its place";
    stopped(*compositor, false, "the compositor stopped mid-frame, the UI thread free");
    EXPECT_TRUE(box_at(20, 30));
    ASSERT_TRUE(shell_->destroy(label));
    spin(300ms, [] { return false; });
  }
}

// Every place the X server has for a client taken by connections of the test's own, until they
// are given back.
class ServerFull {
 public:
  ServerFull() = default;
  ~ServerFull() { release(SIZE_MAX); }
  ServerFull(const ServerFull&) = delete;
  ServerFull& operator=(const ServerFull&) = delete;
  // True once the server refused one more (within 2000).
  bool fill() {
    while (clients_.size() < 2000) {
      Display* client = XOpenDisplay(nullptr);
      if (client == nullptr) return true;
      clients_.push_back(client);
    }
    return false;
  }
  void release(std::size_t count) {
    for (; count > 0 && !clients_.empty(); --count) {
      XCloseDisplay(clients_.back());
      clients_.pop_back();
    }
  }

 private:
  std::vector<Display*> clients_;
};

// A raise asked while the overlay's second connection (its take-downs' and raises') could not be
// made, the X server having room for one client only, which the overlay's own connection took:
// the window goes back on top all the same, once the overlay thread can send it, as a take-down.
TEST_F(ShellTest, ARaiseWithoutTheSecondConnectionWaitsForAConnection) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 30);
  cairo_t* cr = cairo_create(shot);
  cairo_set_source_rgb(cr, 0.8, 0.2, 0.1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(shot);
  std::atomic<int> finished{0};
  std::atomic<bool> shown{false};
  ScreenLink::Options options = kadrel::testing::link_options(
      DisplayString(display), "raised", "Raised", "raised-test", 40 * 30 * 4);
  options.latest->store(1);
  options.done = [&](std::unique_ptr<Job> job) {
    shown = job->shown;
    ++finished;
  };
  ServerFull clients;
  ASSERT_TRUE(clients.fill()) << "the server takes no more clients";
  clients.release(1);
  XSync(display, False);
  std::this_thread::sleep_for(200ms);  // the server has seen that client go
  {
    ScreenLink link(options);
    auto job = std::make_unique<Job>();
    job->serial = 1;
    job->shot = cairo_surface_reference(shot);
    job->pixels = cairo_image_surface_get_data(shot);
    job->width = 40;
    job->height = 30;
    job->stride = cairo_image_surface_get_stride(shot);
    job->place = Place{100, 100, 40, 30};
    job->deadline = std::chrono::steady_clock::now() + 600s;
    link.submit(std::move(job));
    const auto limit = std::chrono::steady_clock::now() + patient(10s);
    while (finished == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(shown) << "the picture on screen through the overlay's own connection";
    ASSERT_NE(link.window(), 0u);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const ::Window raised = XCreateWindow(display, DefaultRootWindow(display), 90, 90, 100, 100, 0, CopyFromParent,
                                          InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, raised);
    XSync(display, False);
    ASSERT_EQ(topmost(display), raised);
    link.raise();
    EXPECT_TRUE(spin(patient(5s), [&] { return topmost(display) == link.window(); })) << "back on top";
    XDestroyWindow(display, raised);
    XSync(display, False);
  }
  cairo_surface_destroy(shot);
}

// The overlay's own X connection closed under it (the server killed it, as its limits or an
// administrator may): the next picture makes a new one. While the server takes no new client, a
// picture awaited is refused, and its snapshot is not taken again and again; once it takes one
// again, the next frame is on screen.
TEST_F(ShellTest, TheOverlaysClosedConnectionIsMadeAgainAndARefusedPictureIsNotRetakenInALoop) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const std::string label = "guidance-overlay";
  auto visible = [&] { return shell_->mirror().get(label) && shell_->mirror().get(label)->visible; };
  auto paint = [&](int sequence) {
    const std::size_t before = reports_.size();
    if (!shell_->show_when_painted(label, Json::array({"s", "g", sequence}), 60s)) return false;
    if (!shell_->emit(label, "kadrel:go", Json::array({"s", "g", sequence}))) return false;
    return spin(patient(30s), [&] { return reports_.size() > before; }) && reports_.back()["results"][0] == "ok";
  };
  ASSERT_TRUE(open_painted_overlay(label));
  ASSERT_TRUE(paint(1));
  ASSERT_TRUE(spin(patient(10s), visible));
  const ::Window first = window_of_role(display, label);
  ASSERT_NE(first, 0u);

  // Every place for a client taken, then the overlay's connection killed: its window goes with it.
  ServerFull clients;
  ASSERT_TRUE(clients.fill()) << "the server takes no more clients";
  XKillClient(display, first);
  XSync(display, False);
  ASSERT_TRUE(spin(patient(5s), [&] { return !viewable(display, first); })) << "killed with its connection";
  spin(200ms, [] { return false; });
  (void)clients.fill();  // the place it left

  const int snapshots = overlay_snapshots.load();
  ASSERT_TRUE(paint(2)) << "the page's report is taken";
  spin(patient(2s), [] { return false; });
  EXPECT_LE(overlay_snapshots.load() - snapshots, 2) << "a refused picture's snapshot taken again and again";
  EXPECT_EQ(window_of_role(display, label), 0u) << "nothing on screen without a connection";
  EXPECT_FALSE(visible());

  clients.release(SIZE_MAX);
  ASSERT_TRUE(paint(3));
  EXPECT_TRUE(spin(patient(10s), visible)) << "on screen through a new connection";
  EXPECT_NE(window_of_role(display, label), 0u);
}

// A picture whose shape holds tens of thousands of rectangles (a checkerboard of single pixels),
// more than an X server surely keeps from a list of them: it comes on screen whole, and the
// connection stays for the next picture.
TEST_F(ShellTest, AShapeOfTensOfThousandsOfRectanglesComesOnScreenWhole) {
  if (gdk_screen_is_composited(gdk_screen_get_default())) GTEST_SKIP() << "shaped to opaque pixels without compositing";
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const std::string label = "guidance-overlay";
  // 20000 rectangles: each map of a shape so broken up costs the X server about a second, and
  // ten times as many a minute or more.
  constexpr int kWidth = 200;
  constexpr int kHeight = 200;
  auto visible = [&] { return shell_->mirror().get(label) && shell_->mirror().get(label)->visible; };
  ASSERT_TRUE(open_painted_overlay(label));
  ASSERT_TRUE(shell_->set_size(label, kWidth, kHeight));
  ASSERT_TRUE(shell_->set_position(label, 0, 0));
  ASSERT_TRUE(shell_->show_when_painted(label, Json::array({"s", "g", 1}), 60s));
  std::size_t before = reports_.size();
  ASSERT_TRUE(shell_->emit(label, "kadrel:checker",
                           Json{{"frame", Json::array({"s", "g", 1})}, {"width", kWidth}, {"height", kHeight}}));
  ASSERT_TRUE(spin(patient(60s), [&] { return reports_.size() > before; }));
  ASSERT_EQ(reports_.back()["results"][0], "ok");
  ASSERT_TRUE(spin(patient(60s), visible)) << "on screen";
  const ::Window shown = window_of_role(display, label);
  ASSERT_NE(shown, 0u);
  // Its shape, read back: exactly the checkerboard's opaque pixels.
  int count = 0;
  int ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, shown, ShapeBounding, &count, &ordering);
  std::vector<bool> in(static_cast<std::size_t>(kWidth) * kHeight, false);
  bool outside = false;
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rectangles[i];
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) outside = true;
        else in[static_cast<std::size_t>(y) * kWidth + x] = true;
      }
    }
  }
  if (rectangles != nullptr) XFree(rectangles);
  EXPECT_EQ(count, kWidth * kHeight / 2) << "one rectangle a pixel";
  EXPECT_FALSE(outside);
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) wrong += in[static_cast<std::size_t>(y) * kWidth + x] != ((x + y) % 2 == 0);
  }
  EXPECT_EQ(wrong, 0) << "pixels of the shape not the picture's";
  Backdrop backdrop(display);
  XRaiseWindow(display, shown);
  XSync(display, False);
  for (const auto& [px, py] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 1}, {64, 31}, {199, 198}, {199, 199}}) {
    const bool opaque = (px + py) % 2 == 0;
    EXPECT_PRED3(same_colour, display, screen_pixel(display, px, py), opaque ? 0xC8281Eu : Backdrop::kColour)
        << px << "," << py;
  }

  // The connection holds: the next frame comes on screen in a window of its own.
  ASSERT_TRUE(shell_->set_size(label, 400, 300));
  ASSERT_TRUE(shell_->show_when_painted(label, Json::array({"s", "g", 2}), 60s));
  before = reports_.size();
  ASSERT_TRUE(shell_->emit(label, "kadrel:go", Json::array({"s", "g", 2})));
  ASSERT_TRUE(spin(patient(60s), [&] { return reports_.size() > before; }));
  EXPECT_TRUE(spin(patient(30s), [&] {
    // Windows come and go meanwhile: one gone as it is read is no error of the test.
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    const ::Window now = window_of_role(display, label);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return now != 0 && now != shown && viewable(display, now);
  })) << "the next picture on screen";
}

// Another window that insists on being on top: the overlay goes back above it at once, at most
// 20 times a second, then once a second later, never in a loop.
TEST_F(ShellTest, TheOverlayGoesBackOnTopAtMostTwentyTimesASecond) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const std::string label = "guidance-overlay";
  ASSERT_TRUE(open_painted_overlay(label));
  ASSERT_TRUE(shell_->show_when_painted(label, Json::array({"s", "g", 1}), 60s));
  const std::size_t before = reports_.size();
  ASSERT_TRUE(shell_->emit(label, "kadrel:go", Json::array({"s", "g", 1})));
  ASSERT_TRUE(spin(patient(30s), [&] { return reports_.size() > before; }));
  ASSERT_TRUE(spin(patient(10s), [&] { return shell_->mirror().get(label)->visible; }));
  const ::Window overlay = window_of_role(display, label);
  ASSERT_NE(overlay, 0u);

  // The insisting window, on a connection of its own, raised every 10 ms for a second.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x208020;
  const ::Window insisting = XCreateWindow(other, DefaultRootWindow(other), 50, 50, 200, 200, 0, CopyFromParent,
                                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(other, insisting);
  XSync(other, False);
  // Every restack of the overlay, as any client sees it.
  Display* watcher = XOpenDisplay(nullptr);
  ASSERT_NE(watcher, nullptr);
  XSelectInput(watcher, DefaultRootWindow(watcher), SubstructureNotifyMask);
  XSync(watcher, False);
  int raises = 0;
  auto count = [&] {
    while (XPending(watcher) > 0) {
      XEvent event;
      XNextEvent(watcher, &event);
      if (event.type == ConfigureNotify && event.xconfigure.window == overlay) ++raises;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1s) {
    XRaiseWindow(other, insisting);
    XSync(other, False);
    spin(10ms, [] { return false; });
    count();
  }
  const int within_a_second = raises;
  spin(300ms, [] { return false; });
  count();
  EXPECT_GE(within_a_second, 5) << "the overlay went back on top";
  // 20 in the first second, the one a second later, and one more where a new second began.
  EXPECT_LE(raises, 22) << "at most 20 raises a second";
  // Then once more a second later: on top again, and no more.
  EXPECT_TRUE(spin(patient(3s), [&] { return topmost(watcher) == overlay; })) << "on top once more, a second later";
  spin(1500ms, [] { return false; });
  count();
  EXPECT_LE(raises, 23) << "no raise in a loop";
  XDestroyWindow(other, insisting);
  XCloseDisplay(other);
  XCloseDisplay(watcher);
}

TEST_F(ShellTest, ApplicationWindowsStayOnTheApplicationsPages) {
  Json report = open_case("main", "default", "navigation");
  EXPECT_TRUE(report.value("href", "").starts_with("kadrel://app/")) << report.dump();
}

TEST_F(ShellTest, MirrorFollowsShowHideAndDestroy) {
  WindowDescription d;
  d.label = "main";
  d.page = "index.html?case=none";
  d.visible = false;
  ASSERT_TRUE(shell_->create_window(d));
  EXPECT_FALSE(shell_->create_window(d));  // one window per label
  ASSERT_TRUE(shell_->mirror().get("main"));
  EXPECT_FALSE(shell_->mirror().get("main")->visible);
  ASSERT_TRUE(shell_->show("main"));
  spin(patient(30s), [&] { return shell_->mirror().get("main")->visible; });
  EXPECT_TRUE(shell_->mirror().get("main")->visible);
  // From a worker: posted, answered at once.
  std::thread([&] { EXPECT_TRUE(shell_->hide("main")); }).join();
  spin(patient(30s), [&] { return !shell_->mirror().get("main")->visible; });
  EXPECT_FALSE(shell_->mirror().get("main")->visible);
  ASSERT_TRUE(shell_->destroy("main"));
  EXPECT_FALSE(shell_->window_exists("main"));
  EXPECT_FALSE(shell_->show("main"));
  auto screens = shell_->monitors();
  ASSERT_TRUE(screens);
  EXPECT_GT(screens->front().width, 0u);
}

TEST_F(ShellTest, CloseRequestGoesToTheWindowsHandler) {
  WindowDescription d;
  d.label = "main";
  d.page = "index.html?case=none";
  int asked = 0;
  d.on_close_requested = [&] { ++asked; };
  ASSERT_TRUE(shell_->create_window(d));
  // The window's own GDK window, once it is realized.
  auto realized = []() -> GdkWindow* {
    GdkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      const char* role = gtk_window_get_role(GTK_WINDOW(item->data));
      if (role != nullptr && std::string(role) == "main") found = gtk_widget_get_window(GTK_WIDGET(item->data));
    }
    g_list_free(toplevels);
    return found;
  };
  spin(patient(30s), [&] { return realized() != nullptr; });
  ASSERT_NE(realized(), nullptr);
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(realized()));
  gtk_main_do_event(event);
  gdk_event_free(event);
  spin(patient(30s), [&] { return asked > 0; });
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(shell_->window_exists("main"));  // kept: the handler decides
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
