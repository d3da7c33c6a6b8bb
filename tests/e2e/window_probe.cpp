// Reports what the X server knows of the top-level window of the given title, on one line:
//   window_probe "<title>"  ->  "VIEWABLE <0|1> INPUT_RECTS <n> DRAWN <n> SIZE <w>x<h>"
// DRAWN counts the pixels of the window's image that differ from its most common pixel (the
// empty background), so a drawn pointer or frame gives a positive count and a blank window 0.
// INPUT_RECTS is the number of rectangles of the window's input shape (0: clicks go through).
// Exit 1 when no such window exists.
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cstdio>
#include <map>

#include "support/x_windows.hpp"

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

long drawn_pixels(Display* display, Window window, const XWindowAttributes& attributes) {
  if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0) return 0;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  std::map<unsigned long, long> counts;
  for (int y = 0; y < attributes.height; y += 2) {
    for (int x = 0; x < attributes.width; x += 2) ++counts[XGetPixel(image, x, y)];
  }
  XDestroyImage(image);
  long total = 0;
  long most = 0;
  for (const auto& [pixel, count] : counts) {
    total += count;
    if (count > most) most = count;
  }
  return total - most;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  XSetErrorHandler(ignore_errors);
  const auto window = kadrel::testing::x_find_top_level(display, argv[1]);
  XWindowAttributes attributes{};
  if (!window || XGetWindowAttributes(display, *window, &attributes) == 0) {
    XCloseDisplay(display);
    return 1;
  }
  int rectangles = 0;
  int ordering = 0;
  XRectangle* shape = XShapeGetRectangles(display, *window, ShapeInput, &rectangles, &ordering);
  if (shape != nullptr) XFree(shape);
  std::printf("VIEWABLE %d INPUT_RECTS %d DRAWN %ld SIZE %dx%d\n", attributes.map_state == IsViewable ? 1 : 0,
              rectangles, drawn_pixels(display, *window, attributes), attributes.width, attributes.height);
  XCloseDisplay(display);
  return 0;
}
