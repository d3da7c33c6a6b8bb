#pragma once
// What the screen shows of a window the program places and stacks alone (the guidance overlay).
// Its page renders in an offscreen window that no screen ever shows. Once the page reports that
// it has painted the frame awaited, WebKit's snapshot of the page (transparent where it paints
// nothing) is taken, made ready for the screen away from the UI thread, and handed to a plain
// override-redirect X window with no web view, which shows exactly that image, cut down by its
// bounding shape to the pixels the page paints: with their alpha where the screen composites,
// else only the opaque ones, whole. A new picture replaces image, shape and place in one step
// under a server grab, so the screen shows the desktop alone, the picture before, or the new
// one, never a mix; withdrawing unmaps the window and drops the image.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace kadrel::platform::linux_desktop {

inline constexpr const char* kPaintReportUnexpected = "Rapport de dessin inattendu.";

class PresentedWindow {
 public:
  struct Options {
    std::string title;  // the on-screen window's title
    std::string role;   // its WM_WINDOW_ROLE (the window's label)
    // Called on the UI thread whenever the window comes on screen or leaves it, and once the
    // screen turns out to be one that can show none of its pictures.
    std::function<void()> on_screen_changed;
  };
  // `view` is the page's view in its offscreen window; it must outlive this object.
  PresentedWindow(WebKitWebView* view, Options options);
  ~PresentedWindow();
  PresentedWindow(const PresentedWindow&) = delete;
  PresentedWindow& operator=(const PresentedWindow&) = delete;

  // Where the next picture goes and its size, in the screen's pixels. The picture on screen stays
  // where it is.
  void move_to(std::int32_t x, std::int32_t y);
  void size_to(std::uint32_t width, std::uint32_t height);
  // The frame whose paint report brings the next picture; the picture on screen, if any, stays
  // until then. The frame's picture never reaches the screen from `until` on, nor once a
  // withdrawal was asked after withdrawals() counted `epoch`.
  void await(Json frame, std::chrono::steady_clock::time_point until, std::uint64_t epoch);
  // The page painted `frame`: when it is the frame awaited, its snapshot is taken and shown. A
  // null frame: the page draws nothing now, and the screen follows (the frame awaited stays).
  Status painted(const Json& frame);
  // Off the screen: the window is unmapped, its image dropped, the frame awaited forgotten.
  void withdraw();
  // The page is loaded and listens: what puts the first picture on screen is made ready now.
  void page_ready();
  // The page's web process ended: the snapshot being taken and the frame awaited are dropped
  // (the page that comes back reads the frame anew); the picture on screen stays.
  void page_lost();
  bool on_screen() const;
  // The X server can show no picture of the window (no SHAPE extension, or no visual whose
  // pixels it writes), as found once its link to the server was made: no snapshot is taken.
  bool screen_unusable() const;
  // The X id of the on-screen window, 0 before its first picture.
  unsigned long xid() const;
  // Another top-level window was mapped (`above` 0) or restacked just above `above`: the window
  // goes back on top when that window may cover it, at most 20 times a second.
  void restacked(unsigned long window, unsigned long above, bool mapped);
  // Counted by any thread that asks for a withdrawal, before the request reaches the UI thread,
  // so that a picture finished meanwhile is not shown in between.
  const std::shared_ptr<std::atomic<std::uint64_t>>& withdrawals() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kadrel::platform::linux_desktop
