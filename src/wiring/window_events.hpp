#pragma once
// The main window's close request and the second start of the program.
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace kadrel {

struct App;

enum class WindowEvent { CloseRequested, Other };
enum class CloseOutcome { Proceed, Prevented };

// Acts on a close request of the window "main" only: stops local assistance and clears the
// overlay, then keeps the window hidden when the tray exists (Prevented) or lets it close.
CloseOutcome on_main_window_event(App& app, std::string_view label, WindowEvent event);

// The shell's close handler of the main window: when the close goes on, the window is
// destroyed and the program ends with exit code 0, since nothing would let the user reach it
// again.
void handle_main_close_request(App& app);

// A second start: shows and focuses the main window, unless it was a launch at login.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// The shell loaded a window's page again after its web process ended, or stopped doing so: one
// journal entry, whose event names the window (the main window, the guidance overlay, a login
// window, another one).
void record_page_recovery(App& app, std::string_view label, platform::PageRecovery recovery);

}  // namespace kadrel
