#pragma once
// What the screen shows of a window the program places and stacks alone (the guidance overlay).
// Its page renders in an offscreen window that no screen ever shows. Once the page reports that
// it has painted the frame awaited, WebKit's snapshot of the page (transparent where it paints
// nothing) is taken and handed to a plain override-redirect X window with no web view, which
// shows exactly that image: with its alpha where the screen composites, else cut down to the
// image's opaque pixels by its bounding shape. A new picture replaces image, shape and place in
// one step under a server grab, so the screen shows the desktop alone, the picture before, or
// the new one, never a mix; withdrawing unmaps the window and drops the image.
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
typedef struct _cairo_surface cairo_surface_t;

namespace kadrel::platform::linux_desktop {

// A rectangle of a window, in its pixels from its top-left corner.
struct PaintedRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PaintedRect&) const = default;
};

inline constexpr const char* kPaintReportUnexpected = "Rapport de dessin inattendu.";

// A picture for a screen without compositing, where a window's pixel is either shown whole or
// not at all: a pixel at least half opaque is kept at full opacity with its own colour (not
// darkened by its alpha), any other pixel is left out of `shape`. `pixels` are 0xFFRRGGBB for
// kept pixels and 0 elsewhere; `shape` covers exactly the kept ones, in bands of rows with equal
// spans, each band's rectangles left to right (X's YXBanded order).
struct OpaquePicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::vector<PaintedRect> shape;
};
// From premultiplied 0xAARRGGBB pixels (cairo's ARGB32), rows `stride` bytes apart.
OpaquePicture opaque_picture(const unsigned char* data, int width, int height, int stride);

class PresentedWindow {
 public:
  struct Options {
    std::string title;  // the on-screen window's title
    std::string role;   // its WM_WINDOW_ROLE (the window's label)
    // Called on the UI thread whenever the window comes on screen or leaves it.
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
  // until then.
  void await(Json frame);
  // The page painted `frame`: when it is the frame awaited, its snapshot is taken and shown.
  Status painted(const Json& frame);
  // Off the screen: the window is unmapped, its image dropped, the frame awaited forgotten.
  void withdraw();
  // The page's web process ended: no report of the frame awaited will come, so that frame is
  // forgotten and a snapshot being taken dropped. The picture on screen stays until withdrawn.
  void page_lost();
  bool on_screen() const;
  // The X id of the on-screen window, 0 before its first picture.
  unsigned long xid() const;
  // Another top-level window was mapped (`above` 0) or restacked just above `above`: the window
  // goes back on top when that window may cover it, at most 20 times a second.
  void restacked(unsigned long window, unsigned long above, bool mapped);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kadrel::platform::linux_desktop
