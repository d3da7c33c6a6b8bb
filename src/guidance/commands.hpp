#pragma once
// The overlay page's one command.
#include "lib/command_call.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::guidance {

Reply guidance_snapshot(App& app);

}  // namespace kadrel::guidance
