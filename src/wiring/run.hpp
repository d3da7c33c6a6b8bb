#pragma once
// The whole start-up of the program: the facilities, the nine states, the application context
// built on its own thread, the main window, the setup step and the event loop. Never returns:
// the process ends with the code the loop was asked to end with.
#include "platform/linux/gtk_shell.hpp"

namespace kadrel {

struct App;

[[noreturn]] void run();

// What the shell does with the pages' messages: commands go through the permission check to the
// dispatcher, listening and paint reports follow the window's capability, and the links that
// ask for a new window open in the system browser within the opener's scope.
platform::linux_desktop::BridgePolicy page_bridge(App& app);

}  // namespace kadrel
