#pragma once
// The whole start-up of the program: the facilities, the nine states, the application context
// built on its own thread, the main window, the setup step and the event loop. Never returns:
// the process ends with the code the loop was asked to end with.
namespace kadrel {

[[noreturn]] void run();

}  // namespace kadrel
