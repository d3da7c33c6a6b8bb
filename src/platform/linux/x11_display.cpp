#include "platform/linux/x11_display.hpp"

#include <cstdlib>
#include <string_view>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace kadrel::platform::linux_desktop {
namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::function<void(const StackChange&)>& stacking_callback() {
  static std::function<void(const StackChange&)> callback;
  return callback;
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* event = static_cast<XEvent*>(native);
  Display* display = event->xany.display;
  if (display == nullptr) return GDK_FILTER_CONTINUE;
  const ::Window root = DefaultRootWindow(display);
  StackChange change;
  switch (event->type) {
    case MapNotify:
      if (event->xmap.event == root) change = {event->xmap.window, 0, true};
      break;
    case ConfigureNotify:
      if (event->xconfigure.event == root) change = {event->xconfigure.window, event->xconfigure.above, false};
      break;
    case CirculateNotify:
      if (event->xcirculate.event == root) {
        change = {event->xcirculate.window, 0, event->xcirculate.place == PlaceOnTop};
      }
      break;
    default:
      break;
  }
  if (change.window != 0 && stacking_callback()) stacking_callback()(change);
  return GDK_FILTER_CONTINUE;
}

}  // namespace

bool prefer_x11_backend() {
  if (set("GDK_BACKEND")) return false;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const bool wayland = set("WAYLAND_DISPLAY") || (session != nullptr && std::string_view(session) == "wayland");
  if (!wayland || !set("DISPLAY")) return false;
  gdk_set_allowed_backends("x11");
  return true;
}

bool x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

unsigned long x11_window_id(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return GDK_WINDOW_XID(window);
}

void follow_x11_stacking(std::function<void(const StackChange&)> restacked) {
  static bool installed = false;
  stacking_callback() = std::move(restacked);
  if (installed || !x11_display()) return;
  installed = true;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const ::Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XSelectInput(display, root, attributes.your_event_mask | SubstructureNotifyMask);
  gdk_window_add_filter(nullptr, on_x_event, nullptr);
}

}  // namespace kadrel::platform::linux_desktop
