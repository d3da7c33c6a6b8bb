#pragma once
// The GTK main loop's thread: requests from other threads are queued to it, never awaited,
// except where a caller says so (window creation).
#include <functional>
#include <thread>

namespace kadrel::platform::linux_desktop {

// Records the calling thread as the UI thread (the one that runs the GTK loop).
void adopt_ui_thread();
bool on_ui_thread();

// Runs the function on the UI thread: at once when already there, else queued to the default
// main context without waiting.
void run_on_ui(std::function<void()> fn);
// Always queued, even from the UI thread (runs at the next turn of the loop).
void post_to_ui(std::function<void()> fn);

}  // namespace kadrel::platform::linux_desktop
