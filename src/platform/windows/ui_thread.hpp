#pragma once
// The UI thread: the thread that runs the Win32 message loop. Requests from other threads are
// posted to a message-only window of that thread and run when its loop dispatches them.
#include <functional>

namespace kadrel::platform::windows_desktop {

// Records the calling thread as the UI thread and creates its message window. Call once, on
// the thread that runs the message loop, before any request is posted.
bool adopt_ui_thread();
bool on_ui_thread();

// Runs the function on the UI thread: at once when already there, else posted without waiting.
// Before a UI thread was adopted, nothing runs and false is returned.
bool run_on_ui(std::function<void()> fn);
// Always posted, even from the UI thread (runs at the next turn of the loop).
bool post_to_ui(std::function<void()> fn);

}  // namespace kadrel::platform::windows_desktop
