// Sends what a title bar's close button sends (WM_DELETE_WINDOW) to the top-level X window of
// the given title: close_window "<title>". Exit 1 when no such window exists.
#include "support/x_windows.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const auto window = kadrel::testing::x_find_top_level(display, argv[1]);
  if (window) kadrel::testing::x_request_close(display, *window);
  XCloseDisplay(display);
  return window ? 0 : 1;
}
