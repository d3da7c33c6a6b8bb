#pragma once
// The overlay page's one command.
#include "app/command_call.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::guidance {

Reply guidance_snapshot(App& app);

}  // namespace kadrel::guidance
