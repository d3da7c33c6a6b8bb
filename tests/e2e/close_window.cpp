// Sends what a title bar's close button sends (WM_DELETE_WINDOW) to the top-level X window of
// the given title: close_window "<title>". Exit 1 when no such window exists.
#include <X11/Xlib.h>

#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int code = 1;
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      if (name_of(display, children[i]) != argv[1]) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, children[i], False, NoEventMask, &event);
      code = 0;
    }
    if (children != nullptr) XFree(children);
  }
  XFlush(display);
  XCloseDisplay(display);
  return code;
}
