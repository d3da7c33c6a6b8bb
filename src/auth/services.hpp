#pragma once
// What the setup step and other folders call of this folder.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::auth {

// Puts the saved session back at start; never fails the start (one standard error line).
void restore_saved_session(App& app);
// Background task: refreshes the profile at once, then 45 s after each refresh.
Task<void> auth_refresh_loop(App& app);

}  // namespace kadrel::auth
