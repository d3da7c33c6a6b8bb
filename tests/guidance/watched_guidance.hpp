#pragma once
// The guidance overlay watched as a user would, through the frames a back end really sends, on
// whatever desktop runs: the program's real shell, page and monitor watch, a desktop window
// beneath, the screen watch beside the program. A first frame sent once and never renewed,
// cleared at its expiry; a second frame with other items once the overlay was hidden; a third
// frame in its place while it is shown; a window raised above the overlay; the user's local
// stop. Then the settled pictures in a second pass, the checks of what the overlay is (the whole
// monitor, unmanaged, click-through, never focused, only what the page paints, a long message
// whole), and every sample the watch took held against the pictures allowed at its time.
// Header-only, with overlay_scene.hpp and screen_watch.hpp; the test links GoogleTest.
#include <gtest/gtest.h>

#include "guidance/overlay_scene.hpp"
#include "guidance/screen_watch.hpp"

#include <algorithm>

namespace kadrel::guidance::scene {

using namespace std::chrono_literals;

// The inner corners of a message box as the page laid it out (past its border and rounding).
inline std::vector<std::pair<int, int>> inner_corners(const Json& box) {
  const int left = static_cast<int>(box["left"].get<double>()) + 8;
  const int top = static_cast<int>(box["top"].get<double>()) + 8;
  const int right = static_cast<int>(box["right"].get<double>()) - 9;
  const int bottom = static_cast<int>(box["bottom"].get<double>()) - 9;
  return {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
}

inline constexpr std::uint32_t kBoxColour = 0xF5F9FF;  // a message box's background

// The box of the message the page draws, or null when it draws none.
inline const char* const kMessageBox =
    "JSON.stringify(((m) => m === null ? null : (({left, top, right, bottom}) => ({left, top, right, bottom}))"
    "(m.getBoundingClientRect()))(document.querySelector('.guide-message')))";

// What the page draws for `items`, read while a frame of them lives: the message's box and, when
// asked, the page's own alpha. A frame may end before it is read on a busy machine (its life is
// 5 s), so each try draws the items again in a newer frame. Nullopt when no try could read them.
struct PageDrawing {
  Json box;
  std::vector<std::uint8_t> alpha;
  int width = 0;
  int height = 0;
};

inline std::optional<PageDrawing> page_drawing(Program& program, std::uint64_t& sequence,
                                               const std::vector<GuideItem>& items, bool with_alpha) {
  auto message_box = [&] {
    const Json box = Json::parse(program.evaluate(kMessageBox), nullptr, false);
    return box.is_object() ? std::optional<Json>(box) : std::nullopt;
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!program.renew(++sequence, items)) continue;
    auto box = message_box();
    if (!box) continue;
    PageDrawing drawing{*box, {}, 0, 0};
    if (with_alpha) {
      drawing.alpha = program.page_alpha(drawing.width, drawing.height);
      // Still drawn once the snapshot came back, so the snapshot was of the drawing.
      if (drawing.alpha.empty() || !message_box()) continue;
    }
    return drawing;
  }
  return std::nullopt;
}

inline XWindow input_focus(Display* display) {
  XWindow focused = 0;
  int revert = 0;
  XGetInputFocus(display, &focused, &revert);
  return focused;
}

// The first frame's items, and two later frames with other items.
inline std::vector<GuideItem> first_items() {
  return {
      GuideItem{"halo", GuideItemKind::Halo, 0.3, 0.4, {}, {}, {}, {}},
      GuideItem{"pointer", GuideItemKind::Pointer, 0.6, 0.3, {}, {}, {}, {}},
      GuideItem{"arrow", GuideItemKind::Arrow, 0.1, 0.1, 0.25, 0.3, {}, {}},
      GuideItem{"message", GuideItemKind::Message, 0.1, 0.62, {}, {}, std::string("Cliquez sur Démarrer."), {}},
  };
}
inline std::vector<GuideItem> second_items() {
  return {
      GuideItem{"zone", GuideItemKind::Rectangle, 0.55, 0.55, 0.8, 0.7, {}, {}},
      GuideItem{"click", GuideItemKind::VisualClick, 0.7, 0.2, {}, {}, {}, {}},
      GuideItem{"step", GuideItemKind::Step, 0.05, 0.45, {}, {}, std::string("Puis cliquez ici."), std::uint8_t{2}},
  };
}

// Where two pictures differ: how many pixels, within which rectangle.
inline std::string differences(const Picture& a, const Picture& b) {
  if (a.pixels.size() != b.pixels.size()) return " pictures of different sizes";
  long count = 0;
  int left = a.width, top = a.height, right = -1, bottom = -1;
  for (int y = 0; y < a.height; ++y) {
    for (int px = 0; px < a.width; ++px) {
      if (a.at(px, y) == b.at(px, y)) continue;
      ++count;
      left = std::min(left, px);
      right = std::max(right, px);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  return " " + std::to_string(count) + " pixels within (" + std::to_string(left) + "," + std::to_string(top) + ")-(" +
         std::to_string(right) + "," + std::to_string(bottom) + ")";
}

struct WatchedDesktop {
  std::string name;              // the case, in messages and picture files
  bool window_manager = false;   // the focus is asked through the window manager
  bool slow = false;             // the program pinned to one core beside busy processes
  bool compositor_watch = false; // the screen is read from the Wayland compositor (weston)
  bool composited = false;       // a compositor paints the screen (weston's included)
  bool clicks = true;            // clicks sent through XTest reach the X windows
  bool focus = true;             // a window can be given the keyboard focus (a seat has a keyboard)
  int beneath_height_less = 0;   // the desktop window leaves that much of the monitor's bottom free
  // The window manager's own checks, once a frame is on screen: the overlay's X window and the
  // desktop window beneath.
  std::function<void(Display*, XWindow, XWindow)> desktop_checks;
};

// How far a pixel on screen may be from its reference in each channel and still be it: weston
// shades a window's shadow a few levels lighter or darker as it gains or loses the activation,
// which a second program or the overlay may move (5 at most seen).
inline int shading_of(const WatchedDesktop& desktop) { return desktop.compositor_watch ? 8 : 2; }

// Busy processes beside the slowed program on its core.
inline constexpr int kBusyProcesses = 3;

// The program's side of one pass: the program, its main window open (which comes above the
// desktop window: that one is raised again and given the focus).
struct ProgramPass {
  kadrel::testing::TempDir data;
  kadrel::testing::FixedPaths paths{data.path()};
  Program program{paths};
};

// Raises the window and gives it the focus. Without a keyboard (a headless weston) the window
// manager neither raises nor activates a window that asks: it is mapped again instead.
inline bool give_focus(Display* x, DesktopWindow& window, const WatchedDesktop& desktop) {
  if (!desktop.focus) {
    const XRect place = x_geometry(x, window.id());
    auto viewable = [&] {
      XWindowAttributes attributes{};
      return XGetWindowAttributes(x, window.id(), &attributes) != 0 && attributes.map_state == IsViewable;
    };
    XUnmapWindow(x, window.id());
    XSync(x, False);
    spin(patient(5s), [&] { return !viewable(); });
    spin(200ms, [] { return false; });
    XMapRaised(x, window.id());
    XSync(x, False);
    if (!spin(patient(10s), viewable)) return false;
    // A compositor may place a window mapped again elsewhere (a busy weston cascades it): it
    // goes back where it was.
    auto in_place = [&] {
      const XRect now = x_geometry(x, window.id());
      return now.x == place.x && now.y == place.y && now.width == place.width && now.height == place.height;
    };
    if (!in_place()) {
      XMoveResizeWindow(x, window.id(), place.x, place.y, static_cast<unsigned>(place.width),
                        static_cast<unsigned>(place.height));
      XSync(x, False);
      if (!spin(patient(10s), in_place)) return false;
    }
  }
  XRaiseWindow(x, window.id());
  XFlush(x);
  window.take_focus(desktop.window_manager);
  return spin(patient(10s), [&] {
    if (!desktop.focus) return true;
    if (input_focus(x) == window.id()) return true;
    window.take_focus(desktop.window_manager);
    spin(200ms, [] { return false; });
    return input_focus(x) == window.id();
  });
}

// The pictures allowed, from a first program: the desktop alone and each frame of the sequence
// settled, with the raised window and without it. Then the checks of what the settled overlay
// shows. Empty pictures when a step failed (its failure is recorded).
struct SettledPictures {
  std::pair<int, Picture> desk;
  Picture desk_raised;
  Picture first;
  Picture second;
  Picture third;
  Picture third_raised;
};

inline void settle_pictures(const WatchedDesktop& desktop, DesktopWindow& beneath, ScreenWatch& watch,
                            Program& program, SettledPictures& out) {
  Display* x = gdk_x_display();
  const platform::Monitor monitor = program.monitor();
  const int width = static_cast<int>(monitor.width);
  const int height = static_cast<int>(monitor.height);
  std::uint64_t sequence = 100;
  const auto desk = watched_desktop(watch);
  ASSERT_TRUE(desk) << "the desktop stays the same; the watch: " << watch.complaints();
  out.desk = *desk;

  const int shading = shading_of(desktop);
  out.first = settled_frame(program, watch, sequence, first_items(), *desk, shading);
  ASSERT_FALSE(out.first.pixels.empty()) << "the first frame settled";
  out.second = settled_frame(program, watch, sequence, second_items(), *desk, shading);
  ASSERT_FALSE(out.second.pixels.empty()) << "the second frame settled";
  const auto second_drawing = page_drawing(program, sequence, second_items(), false);
  ASSERT_TRUE(second_drawing) << "the page draws the second frame's message";
  const std::vector<std::pair<int, int>> step_corners = inner_corners(second_drawing->box);
  out.third = settled_frame(program, watch, sequence, guide_items(five_hundred_characters()), *desk, shading);
  ASSERT_FALSE(out.third.pixels.empty()) << "the third frame settled";
  const Picture& after = out.third;
  const Picture& before = desk->second;
  write_ppm(after, std::filesystem::path(KADREL_PICTURE_FOLDER) / ("overlay-" + desktop.name + ".ppm"));

  // What changed on screen is what the page paints, and no more; the page paints something.
  const auto third_drawing = page_drawing(program, sequence, guide_items(five_hundred_characters()), true);
  ASSERT_TRUE(third_drawing) << "the page draws the third frame's message";
  const Json& box = third_drawing->box;
  const std::vector<std::pair<int, int>> corners = inner_corners(box);
  const std::vector<std::uint8_t>& alpha = third_drawing->alpha;
  ASSERT_EQ(third_drawing->width, width);
  ASSERT_EQ(third_drawing->height, height);
  // The page's own rendering and the screen's may smooth an edge differently: a pixel within two of
  // one the page paints counts as painted.
  std::vector<std::uint8_t> near(alpha.size(), 0);
  for (int y = 0; y < height; ++y) {
    for (int px = 0; px < width; ++px) {
      if (alpha[static_cast<std::size_t>(y) * width + px] == 0) continue;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int nx = px + dx;
          const int ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < width && ny < height) near[static_cast<std::size_t>(ny) * width + nx] = 1;
        }
      }
    }
  }
  long changed = 0;
  long outside = 0;
  std::string where;
  for (int y = 0; y < height; ++y) {
    for (int px = 0; px < width; ++px) {
      if (before.at(px, y) == after.at(px, y)) continue;
      ++changed;
      if (near[static_cast<std::size_t>(y) * width + px] != 0) continue;
      if (++outside <= 5) {
        char text[64];
        std::snprintf(text, sizeof text, " (%d,%d) %06x->%06x", px, y, before.at(px, y), after.at(px, y));
        where += text;
      }
    }
  }
  EXPECT_GT(changed, 5'000);
  EXPECT_EQ(outside, 0) << "pixels changed where the page paints nothing:" << where;

  // The long message at the bottom right is whole on screen: the box's background shows at each
  // of its inner corners.
  EXPECT_GE(box["left"].get<double>(), 0);
  EXPECT_GE(box["top"].get<double>(), 0);
  EXPECT_LE(box["right"].get<double>(), width);
  EXPECT_LE(box["bottom"].get<double>(), height);
  for (const auto& [px, py] : corners) EXPECT_EQ(after.at(px, py), kBoxColour) << "message box at " << px << "," << py;
  // The second frame's message elsewhere, drawn whole at its place, nothing where the long one is.
  for (const auto& [px, py] : step_corners) {
    EXPECT_EQ(out.second.at(px, py), kBoxColour) << "the second frame's box at " << px << "," << py;
  }
  const auto [old_x, old_y] = corners[3];
  EXPECT_EQ(out.second.at(old_x, old_y), before.at(old_x, old_y)) << "nothing where the long message is";

  // A click on a drawn item (the halo's ring) goes to the window beneath.
  const int ring_x = static_cast<int>(0.3 * width) + 32;
  const int ring_y = static_cast<int>(0.4 * height);
  EXPECT_NE(before.at(ring_x, ring_y), after.at(ring_x, ring_y)) << "the ring is drawn there";
  if (desktop.clicks) {
    EXPECT_TRUE(beneath.click_reaches(ring_x, ring_y));
    // And so does one where nothing is drawn (inside the window).
    const XRect client = x_geometry(x, beneath.id());
    EXPECT_TRUE(beneath.click_reaches(client.x + 50, client.y + client.height / 2));
  }
  clear_guidance_overlay(program.app());
  std::map<int, bool> desk_pictures;
  auto on_desk = [&](int id) {
    if (id == desk->first) return true;
    auto it = desk_pictures.find(id);
    if (it == desk_pictures.end()) it = desk_pictures.emplace(id, like_desktop(watch.picture(id), desk->second, shading)).first;
    return it->second;
  };
  watch.steady(300ms, 5s, on_desk);

  // Last, with the window the sequence raises above the overlay.
  {
    DesktopWindow later(100, 100, 500, 300, "Plus tard", true, 0x2050D0, 0xE0C020);
    ASSERT_TRUE(later.open());
    later.take_focus(desktop.window_manager);
    const auto raised = watch.steady(500ms, 15s, [&](int id) { return !on_desk(id); });
    ASSERT_TRUE(raised) << "the raised window on screen";
    out.desk_raised = watch.picture(*raised);
    out.third_raised = settled_frame(program, watch, sequence, guide_items(five_hundred_characters()),
                                     {*raised, out.desk_raised}, shading);
    ASSERT_FALSE(out.third_raised.pixels.empty()) << "the third frame settled over the raised window";
    clear_guidance_overlay(program.app());
  }
}

// One run of the watched sequence by a new program, from the desktop alone to the local stop,
// judged: `verdict` gets the program's faults (each also a failure of the test) and why the
// samples could not judge the run whole, `times` what the judge measured. `settled` is this run's
// own copy of the first program's pictures. A step that fails fails the test.
inline void watched_run(const WatchedDesktop& desktop, const platform::Monitor& monitor, DesktopWindow& beneath,
                        ScreenWatch& w, int core, SettledPictures settled, int run, Verdict& verdict,
                        WatchTimes& times) {
  Display* x = gdk_x_display();
  ProgramPass pass;
  Program& program = pass.program;
  ASSERT_TRUE(program.authorised());
  ASSERT_TRUE(program.open_main_window(60s)) << "the main window and its page";
  ASSERT_TRUE(give_focus(x, beneath, desktop)) << "the desktop window has the focus";
  // The desktop as the second program leaves it. Where it differs from the first program's (a
  // compositor may place the new main window elsewhere, beneath the desktop window's shadow),
  // the settled pictures take its pixels, provided no frame paints there. Where a frame paints
  // it may not differ: on a loaded machine the new main window may still stand above the desktop
  // window, which is then given the focus again and the desktop read again (three times at most).
  const std::vector<Picture*> pictures{&settled.desk_raised, &settled.first, &settled.second, &settled.third,
                                     &settled.third_raised};
  auto conflicts_with = [&](const Picture& now) {
    long conflicts = 0;
    for (const Picture* picture : pictures) {
      for (std::size_t i = 0; i < picture->pixels.size(); ++i) {
        const std::uint32_t before = settled.desk.second.pixels[i];
        conflicts += before != now.pixels[i] && picture->pixels[i] != before;
      }
    }
    return conflicts;
  };
  std::optional<std::pair<int, Picture>> desk_now;
  long conflicts = 0;
  for (int attempt = 1;; ++attempt) {
    desk_now = watched_desktop(w);
    ASSERT_TRUE(desk_now) << "the desktop stays the same; the watch: " << w.complaints();
    conflicts = conflicts_with(desk_now->second);
    if (conflicts == 0 || attempt == 3) break;
    std::cerr << desktop.name << ": the desktop with the second program differs from the first's where a frame paints:"
              << differences(settled.desk.second, desk_now->second) << "; the desktop window takes the focus again\n";
    ASSERT_TRUE(give_focus(x, beneath, desktop)) << "the desktop window has the focus";
  }
  if (conflicts > 0) {
    write_ppm(desk_now->second, std::filesystem::path(KADREL_PICTURE_FOLDER) / ("watch-" + desktop.name + "-desktop-again.ppm"));
    FAIL() << "the desktop with the second program differs from the first's where a frame paints:"
           << differences(settled.desk.second, desk_now->second) << ", " << conflicts << " pixels of the settled pictures";
  }
  if (desk_now->second != settled.desk.second) {
    for (Picture* picture : pictures) {
      for (std::size_t i = 0; i < picture->pixels.size(); ++i) {
        if (picture->pixels[i] == settled.desk.second.pixels[i]) picture->pixels[i] = desk_now->second.pixels[i];
      }
    }
    std::cerr << desktop.name << ": the desktop with the second program differs from the first's where no frame paints:"
              << differences(settled.desk.second, desk_now->second) << "\n";
  }
  const int desk_id = desk_now->first;
  const Picture& desk = desk_now->second;
  program.watch_monitor();
  std::optional<SlowMachine> slow;
  if (desktop.slow) {
    slow.emplace(core, kBusyProcesses);
    ASSERT_EQ(SlowMachine::cores_now(), 1);
  }
  const int width = static_cast<int>(monitor.width);
  const int height = static_cast<int>(monitor.height);
  // The desktop shaded within the judge's levels is still the desktop, for the waits below as
  // for the judge.
  const int shading = shading_of(desktop);
  std::map<int, bool> desk_pictures;
  auto desk_picture = [&](int id) {
    if (id == desk_id) return true;
    auto it = desk_pictures.find(id);
    if (it == desk_pictures.end()) it = desk_pictures.emplace(id, like_desktop(w.picture(id), desk, shading)).first;
    return it->second;
  };
  // A frame drawn as it should be looks so: no black, none of the page's background.
  std::map<int, bool> clean_pictures;
  auto drawn = [&](int id) {
    if (desk_picture(id)) return false;
    auto it = clean_pictures.find(id);
    if (it == clean_pictures.end()) it = clean_pictures.emplace(id, clean(w.picture(id), desk)).first;
    return it->second;
  };
  auto until = [](std::uint64_t at_ms) {
    return std::chrono::milliseconds(std::max<std::int64_t>(0, static_cast<std::int64_t>(at_ms) - real_now_ms()));
  };
  // The engine prepares the overlay as soon as the session may receive guidance, which comes
  // before the technician's first frame (the consent, the heartbeat that tells of it): the
  // frames below find its page ready, however long a busy machine takes to load it.
  program.session_started();
  ASSERT_TRUE(spin(patient(60s), [&] { return program.shell().page_listens("guidance-overlay", "tuvik-guidance"); }))
      << "the overlay's page ready";
  spin(500ms, [] { return false; });

  WatchPlan plan;
  plan.case_name = desktop.name;
  plan.picture_folder = KADREL_PICTURE_FOLDER;
  plan.from = real_now_us();
  if (desktop.slow) plan.expiry_margin = 2'500'000;
  plan.shading = shading;
  if (desktop.composited || desktop.compositor_watch) plan.compositor_grace = 8'000'000;
  // Weston shows the overlay's end within a frame or two of its own on a quiet machine (under
  // 100 ms measured, from the expiry or the local stop): a window's last picture left in its
  // surface after the X window went (XWayland destroys the surface only a second later) shows
  // as a frame late at its end and a local stop late.
  if (desktop.compositor_watch && !desktop.slow) {
    plan.expiry_margin = 500'000;
    plan.stop_bound = 500'000;
    plan.compositor_grace = 250'000;
  }
  // The program's part of a frame's end: the X server has the overlay off its screen as soon as a
  // bare X screen shows it.
  plan.take_down_bound = plan.expiry_margin;
  auto send = [&](std::uint64_t sequence, const std::vector<GuideItem>& items, const std::string& frame_name,
                  const std::string& event) -> GuideFrame {
    program.keep_session_fresh();
    const std::int64_t at = real_now_us();
    GuideFrame frame = program.frame(sequence, items);
    plan.events.push_back({event, at});
    plan.frames.push_back({frame_name, at, static_cast<std::int64_t>(frame.expiresAtMs) * 1000, nullptr, nullptr});
    const kadrel::Status synced = program.sync(frame);
    EXPECT_TRUE(synced) << frame_name << ": " << synced.error();
    return frame;
  };

  // Where the overlay stands, as every X client sees it, once a frame is on screen: the whole
  // monitor, panel included, by a window no window manager manages or lists, that lets every
  // click through and takes no focus.
  bool placement_checked = false;
  auto check_placement = [&] {
    placement_checked = true;
    const XWindow overlay = program.overlay_xid();
    ASSERT_NE(overlay, 0u) << "a window whose role is guidance-overlay";
    const XRect placed = x_geometry(x, overlay);
    EXPECT_EQ(placed.x, monitor.x);
    EXPECT_EQ(placed.y, monitor.y);
    EXPECT_EQ(placed.width, width);
    EXPECT_EQ(placed.height, height);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, overlay, &attributes);
    EXPECT_TRUE(attributes.override_redirect);
    EXPECT_EQ(x_input_area(x, overlay), 0) << "every click goes through";
    if (desktop.desktop_checks) desktop.desktop_checks(x, overlay, beneath.id());
    if (desktop.focus) {
      EXPECT_EQ(input_focus(x), beneath.id()) << "the focused window keeps the focus";
    }
  };

  // The sequence a back end sends. The first frame, once, never renewed: on screen within its
  // life, then cleared at its expiry.
  const GuideFrame first = send(1, first_items(), "the first frame", "the first frame was sent");
  const auto first_shown = w.steady(200ms, until(first.expiresAtMs), drawn);
  if (first_shown) check_placement();
  w.steady(300ms, until(first.expiresAtMs + 10'000),
           [&](int id) { return real_now_ms() > static_cast<std::int64_t>(first.expiresAtMs) && desk_picture(id); });
  EXPECT_TRUE(spin(patient(10s), [&] { return !program.overlay_on_screen(); })) << "the first frame cleared at its expiry";

  // A frame with other items once the overlay was hidden.
  const GuideFrame second = send(2, second_items(), "the second frame", "the second frame was sent");
  const auto second_shown = w.steady(200ms, until(second.expiresAtMs), drawn);
  if (!placement_checked) check_placement();

  // A third frame in its place while it is shown.
  const GuideFrame third =
      send(3, guide_items(five_hundred_characters()), "the third frame", "the third frame was sent");
  w.steady(200ms, until(third.expiresAtMs), [&](int id) { return drawn(id) && (!second_shown || id != *second_shown); });

  // The real-time priority of the watch (and of the display server it reads) is never given to
  // the program (this process), its web process nor anything else it started: none of them has
  // a real-time main thread (as a process started at a priority, or inheriting one, would), and
  // no thread of theirs has the watch's policy. (WebKit raises a few threads of its own, its
  // message queues, to SCHED_RR where the system lets it, as it asks a desktop's RealtimeKit:
  // the program's own doing.) And what runs at a real-time priority keeps off the slowed
  // program's core.
  {
    std::set<pid_t> equipment = w.raised_servers();
    equipment.insert(w.pid());
    const Priorities seen = priorities_besides(equipment);
    std::string processes;
    for (const auto& process : seen.processes) processes += " " + process + ";";
    for (const RealTimeThread& thread : seen.real_time) {
      EXPECT_FALSE(thread.main) << "a process started at a real-time priority: " << thread.text();
      EXPECT_NE(thread.policy, SCHED_FIFO) << "the watch's policy given to " << thread.text();
    }
    EXPECT_TRUE(std::ranges::any_of(seen.processes, [](const std::string& p) { return p.starts_with("WebKitWebProc"); }))
        << "the web process is among those looked at:" << processes;
    if (desktop.slow) {
      cpu_set_t set;
      CPU_ZERO(&set);
      ASSERT_EQ(sched_getaffinity(w.pid(), sizeof set, &set), 0) << "the watch's cores";
      EXPECT_FALSE(CPU_ISSET(core, &set)) << "the watch keeps off the slowed program's core " << core;
      for (const pid_t server : w.raised_servers()) {
        ASSERT_EQ(sched_getaffinity(server, sizeof set, &set), 0) << "the display server's cores";
        EXPECT_FALSE(CPU_ISSET(core, &set)) << "the display server " << server << " keeps off the slowed program's core " << core;
      }
    }
  }

  // A window raised above the overlay, over some of the frame's items: covered again.
  plan.raised = real_now_us();
  plan.events.push_back({"a window was raised above the overlay", plan.raised});
  DesktopWindow later(100, 100, 500, 300, "Plus tard", true, 0x2050D0, 0xE0C020);
  ASSERT_TRUE(later.open());
  later.take_focus(desktop.window_manager);
  // On screen once X has it viewable: a window manager first puts it in a frame of its own,
  // placed and stacked before it is mapped (a busy one takes a while between the two), and the
  // overlay above a window not yet mapped covers nothing. Then the overlay above it.
  const bool viewable = spin(patient(10s), [&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x, x_top_level(x, later.id()), &attributes) != 0 && attributes.map_state == IsViewable;
  });
  ASSERT_TRUE(viewable) << "the raised window mapped";
  plan.raised_viewable = real_now_us();
  // Where it stands on screen: as X says, or anywhere when the compositor places the X windows.
  plan.raised_window = desktop.compositor_watch ? XRect{0, 0, width, height} : x_geometry(x, x_top_level(x, later.id()));
  // The screen's answer, however long a busy machine takes to give it: the window covered again
  // on screen, as the judge holds it, or the frame's end, after which nothing covers it (the
  // judge then finds it never covered, or that the window came on screen with no frame left to
  // cover it). Where the X stacking order had the overlay above it first is noted for the
  // judge's messages; a compositor may not have painted it yet.
  Likeness cover_likeness(shading);
  cover_likeness.add(&settled.third_raised, &settled.desk_raised);
  std::map<int, bool> cover_pictures;
  auto covered = [&](int id) {
    auto it = cover_pictures.find(id);
    if (it == cover_pictures.end()) it = cover_pictures.emplace(id, cover_likeness.same(w.picture(id), &settled.third_raised)).first;
    return it->second;
  };
  const std::int64_t third_end = static_cast<std::int64_t>(third.expiresAtMs) * 1000;
  std::size_t looked_at = 0;
  spin(until(third.expiresAtMs) + patient(2s), [&] {
    if (plan.restacked == 0) {
      const int raised = x_stack_index(x, x_top_level(x, later.id()));
      if (raised >= 0 && x_stack_index(x, program.overlay_xid()) > raised) plan.restacked = real_now_us();
    }
    const auto& samples = w.read();
    for (; looked_at < samples.size(); ++looked_at) {
      const Sample& sample = samples[looked_at];
      if (sample.before >= plan.raised && sample.before < third_end && covered(sample.picture)) return true;
    }
    return !samples.empty() && samples.back().before >= third_end;
  });

  // The user's local stop: the guidance leaves the screen and does not come back.
  plan.stopped = real_now_us();
  plan.events.push_back({"the local stop", plan.stopped});
  EXPECT_TRUE(program.local_stop());
  EXPECT_TRUE(spin(patient(5s), [&] { return !program.overlay_on_screen(); }));
  // When X has the overlay's window off the screen: the program's part, which a compositor then
  // paints.
  const bool unmapped = spin(patient(5s), [&] {
    const XWindow overlay = program.overlay_xid();
    if (overlay == 0) return true;
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, overlay, &attributes);
    return attributes.map_state != IsViewable;
  });
  EXPECT_TRUE(unmapped) << "the overlay's window is unmapped";
  if (unmapped) plan.unmapped = real_now_us();
  spin(until(third.expiresAtMs + 500), [] { return false; });
  plan.until = real_now_us();
  if (slow) slow->end();
  // The samples up to the end in (the watch goes on for the next run).
  spin(patient(2s), [&] { return !w.read().empty() && w.read().back().before > plan.until; });

  // Every picture the watch saw, against those allowed when it was on screen.
  plan.desktop = &desk;
  plan.desktop_raised = &settled.desk_raised;
  plan.frames[0].settled = &settled.first;
  plan.frames[1].settled = &settled.second;
  plan.frames[2].settled = &settled.third;
  plan.frames[2].settled_raised = &settled.third_raised;
  plan.overlay_in_x = w.mapped_spans("guidance-overlay");
  plan.server_stalls = w.server_stalls();
  Judge judge(plan, w.read(), [&w](int id) { return w.picture(id); });
  std::string notes;
  verdict = judge.judge(notes);
  times = judge.times();
  std::cerr << desktop.name << ", run " << run << ":\n" << notes;
  for (const auto& fault : verdict.faults) ADD_FAILURE() << desktop.name << ": " << fault;
  if (!verdict.faults.empty()) {
    // The allowed pictures beside the faulty ones.
    const std::filesystem::path folder(KADREL_PICTURE_FOLDER);
    write_ppm(desk, folder / ("watch-" + desktop.name + "-desktop.ppm"));
    write_ppm(settled.desk_raised, folder / ("watch-" + desktop.name + "-desktop-raised.ppm"));
    write_ppm(settled.first, folder / ("watch-" + desktop.name + "-first.ppm"));
    write_ppm(settled.second, folder / ("watch-" + desktop.name + "-second.ppm"));
    write_ppm(settled.third, folder / ("watch-" + desktop.name + "-third.ppm"));
    write_ppm(settled.third_raised, folder / ("watch-" + desktop.name + "-third-raised.ppm"));
  }
}

// Sequences run at most for one case: a run whose samples could not judge it whole is run again.
inline constexpr int kWatchedRuns = 3;

// What a case's runs came to.
struct WatchedRuns {
  int runs = 0;                           // sequences run
  std::vector<std::string> inconclusive;  // why each run not judged whole was not
  std::optional<WatchTimes> times;        // what the judge measured of the run it judged
  bool unsampled = false;                 // no run could be judged whole
};

// The watched sequence on this desktop: a first program settles the pictures allowed, then a
// second one, new, runs the sequence, so that its first frame is the first its overlay shows.
// A watch that missed some of the screen, a screen that caught up late after a stall of the
// machine, or a window manager that put the raised window on screen only after the frame's end,
// makes a run inconclusive, never a pass nor a fault of the program: the sequence runs again
// with a new program, `kWatchedRuns` times at most, until one run is judged whole; a fault seen
// in any run fails at once. A case none of whose runs could be judged is skipped with each
// run's reason, and every inconclusive run is a property of the test in its XML. `result`,
// when given, gets what the runs came to (the benchmark's figures).
inline void watch_guidance(const WatchedDesktop& desktop, WatchedRuns* result = nullptr) {
  WatchedRuns unused;
  WatchedRuns& out = result != nullptr ? *result : unused;
  Display* x = gdk_x_display();
  platform::Monitor monitor;
  std::unique_ptr<DesktopWindow> beneath;
  // The watch runs beside the program, never on the slowed program's core.
  const int core = SlowMachine::last_core();
  std::unique_ptr<ScreenWatch> watch;
  SettledPictures settled;

  {
    auto pass = std::make_unique<ProgramPass>();
    Program& program = pass->program;
    ASSERT_TRUE(program.authorised());
    EXPECT_TRUE(program.shell().places_windows());
    ASSERT_TRUE(program.open_main_window(60s)) << "the main window and its page";
    monitor = program.monitor();
    ASSERT_GT(monitor.width, 0u);
    // The desktop beneath: a striped window over the screen, which has the focus. Nothing on the
    // desktop changes by itself (the panel has no clock).
    beneath = std::make_unique<DesktopWindow>(0, 0, static_cast<int>(monitor.width),
                                              static_cast<int>(monitor.height) - desktop.beneath_height_less, "Bureau", true);
    ASSERT_TRUE(beneath->open());
    ASSERT_TRUE(spin(patient(10s), [&] {
      XWindowAttributes attributes{};
      return XGetWindowAttributes(x, beneath->id(), &attributes) != 0 && attributes.map_state == IsViewable;
    }));
    ASSERT_TRUE(give_focus(x, *beneath, desktop)) << "the desktop window has the focus";
    program.watch_monitor();
    watch = std::make_unique<ScreenWatch>(desktop.slow ? core : -1, desktop.compositor_watch);
    ASSERT_TRUE(watch->running(10s)) << "the screen watch: " << watch->complaints();
    std::cerr << desktop.name << ": the watch samples at "
              << (watch->real_time() ? "a real-time priority" : "the normal priority (a real-time one was refused)")
              << ", display servers raised beside it: " << watch->raised_servers().size() << "\n";
    settle_pictures(desktop, *beneath, *watch, program, settled);
    if (::testing::Test::HasFatalFailure()) return;
  }

  for (int run = 1; run <= kWatchedRuns; ++run) {
    out.runs = run;
    Verdict verdict;
    WatchTimes times;
    watched_run(desktop, monitor, *beneath, *watch, core, settled, run, verdict, times);
    if (::testing::Test::HasFatalFailure()) return;
    // Faults were seen (and reported), or the run was judged whole.
    if (!verdict.faults.empty() || verdict.inconclusive.empty()) {
      if (!verdict.inconclusive.empty()) std::cerr << desktop.name << ": besides, " << verdict.inconclusive << "\n";
      out.times = times;
      return;
    }
    out.inconclusive.push_back(verdict.inconclusive);
    std::cerr << desktop.name << ": run " << run << " of " << kWatchedRuns << " could not be judged whole: "
              << verdict.inconclusive << "\n";
    // In the test's XML, so that a run on a loaded machine shows in CI.
    ::testing::Test::RecordProperty("inconclusive_run_" + std::to_string(run), verdict.inconclusive);
    // A step failed: the case fails as it is.
    if (::testing::Test::HasFailure()) return;
    if (watch->ended()) FAIL() << desktop.name << ": the screen watch ended: " << watch->complaints();
  }
  // The machine never let a run be judged whole: neither a pass nor a fault of the program.
  out.unsampled = true;
  std::string reasons;
  for (std::size_t i = 0; i < out.inconclusive.size(); ++i) {
    reasons += "\n  run " + std::to_string(i + 1) + ": " + out.inconclusive[i];
  }
  GTEST_SKIP() << desktop.name << ": none of the " << kWatchedRuns
               << " runs of the sequence could be judged whole, so nothing was judged; each run:" << reasons;
}

}  // namespace kadrel::guidance::scene
