#pragma once
// What the X11 back end of GDK gives beyond GDK itself: the choice of that back end on a Wayland
// session, and the stacking of the screen's top-level windows, so that a window no window
// manager manages stays above the others.
#include <functional>
typedef struct _GdkWindow GdkWindow;

namespace kadrel::platform::linux_desktop {

// Before GTK starts: on a Wayland session that offers an X display (XWayland), GTK is told to
// use its X11 back end, where windows keep the place and stacking the program gives them. An
// explicit GDK_BACKEND is left as it is. Answers true when the X11 back end was chosen.
bool prefer_x11_backend();

// True when GDK runs on an X11 display.
bool x11_display();

// The X id of a GDK window, 0 off X11.
unsigned long x11_window_id(GdkWindow* window);

// A change in the stacking of the default screen's top-level windows.
struct StackChange {
  unsigned long window = 0;  // the window mapped, raised, lowered or moved in the stack
  unsigned long above = 0;   // for a restack: the sibling just below it now (0: at the bottom)
  bool mapped = false;       // mapped, or placed on top of every other
};

// Calls `restacked` on the UI thread for every such change. Once per process: a later call
// replaces the callback. Does nothing off X11.
void follow_x11_stacking(std::function<void(const StackChange&)> restacked);

}  // namespace kadrel::platform::linux_desktop
