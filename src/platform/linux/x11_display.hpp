#pragma once
// What the X11 back end of GDK gives beyond GDK itself: the choice of that back end on a Wayland
// session, and the stacking of the screen's top-level windows, so that a window no window
// manager manages stays above the others.
#include <functional>
#include <vector>

#include "platform/shell.hpp"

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

// Calls `restacked` on the UI thread with the X id of any top-level window of the default
// screen that is mapped, raised, lowered or moved in the stack. Once per process: a later call
// replaces the callback. Does nothing off X11.
void follow_x11_stacking(std::function<void(unsigned long window)> restacked);

// Sets the window's bounding shape on the X server itself: the window shows only over these
// rectangles (null: the whole window). GDK is not told, so it keeps drawing the whole window (its
// own shape handling leaves parts of a shaped window unpainted). Does nothing off X11.
void x11_set_bounding_shape(GdkWindow* window, const std::vector<PaintedRect>* rectangles);

}  // namespace kadrel::platform::linux_desktop
