// Reports what the X server knows of the top-level window of the given title, on one line:
//   window_probe "<title>"  ->  "VIEWABLE <0|1> INPUT_RECTS <n> DRAWN <n> SIZE <w>x<h>"
// DRAWN counts the pixels of the window's image that differ from its most common pixel (the
// empty background), so a drawn pointer or frame gives a positive count and a blank window 0.
// INPUT_RECTS is the number of rectangles of the window's input shape (0: clicks go through).
// Exit 1 when no such window exists.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

std::string name_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* value = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &value) ==
          Success &&
      value != nullptr) {
    name.assign(reinterpret_cast<char*>(value), items);
    XFree(value);
  }
  return name;
}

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
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int code = 1;
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && code != 0; ++i) {
      if (name_of(display, children[i]) != argv[1]) continue;
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
      int rectangles = 0;
      int ordering = 0;
      XRectangle* shape = XShapeGetRectangles(display, children[i], ShapeInput, &rectangles, &ordering);
      if (shape != nullptr) XFree(shape);
      std::printf("VIEWABLE %d INPUT_RECTS %d DRAWN %ld SIZE %dx%d\n", attributes.map_state == IsViewable ? 1 : 0,
                  rectangles, drawn_pixels(display, children[i], attributes), attributes.width, attributes.height);
      code = 0;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return code;
}
