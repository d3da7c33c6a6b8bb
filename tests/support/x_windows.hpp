#pragma once
// Top-level X windows by title, for the tests and test programs that look at the real program's
// windows as a desktop would: the title, a search by title, and the close button's message.
// Header-only; the user links X11.
#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace kadrel::testing {

// While it lives, X errors are noted instead of ending the process: a window listed a moment
// ago may be gone by the time it is read (the program's windows come and go), which Xlib's
// default handler treats as fatal.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    previous_ = XSetErrorHandler(&XErrorTrap::note);
    noted() = false;
  }
  ~XErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Whether a request made under the trap failed (waits for the server's answers first).
  bool failed() {
    XSync(display_, False);
    return noted();
  }

 private:
  static bool& noted() {
    static bool value = false;
    return value;
  }
  static int note(Display*, XErrorEvent*) {
    noted() = true;
    return 0;
  }
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

// The window's _NET_WM_NAME (UTF-8), empty when it has none or is gone.
inline std::string x_window_title(Display* display, Window window) {
  XErrorTrap trap(display);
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

// The first child of the root window with that title.
inline std::optional<Window> x_find_top_level(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (x_window_title(display, children[i]) == title) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

// What a title bar's close button sends: WM_DELETE_WINDOW.
inline void x_request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace kadrel::testing
