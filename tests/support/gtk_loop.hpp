#pragma once
// The GTK loop of a test that drives real windows: run it until something holds, and find a
// window by its role. Header-only (Linux).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <gtk/gtk.h>

namespace kadrel::testing {

// The bound of a wait for what must come (a page loaded, a picture on screen, a window mapped),
// given as it would be on a quiet machine: such a wait ends as soon as the thing comes, and its
// bound only stops a test whose thing never comes, so it leaves room for a machine whose every
// core is busy with several other processes, where everything takes several times longer.
constexpr std::chrono::milliseconds patient(std::chrono::milliseconds quiet) { return quiet * 4; }

// Runs the GTK loop until `done` holds (true) or the limit passes (false); what is pending at
// the limit is still handled before `done` is read a last time.
inline bool spin(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return done();
}

// The last toplevel window with this role, or none.
inline GtkWindow* toplevel(std::string_view role) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    const char* r = gtk_window_get_role(GTK_WINDOW(item->data));
    if (r != nullptr && role == r) found = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  return found;
}

}  // namespace kadrel::testing
