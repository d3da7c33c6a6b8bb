#pragma once
// Page commands of the updates.
#include "base/runtime.hpp"
#include "app/command_call.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::updates {

Reply kadrel_update_snapshot(App& app);
Reply kadrel_update_install(App& app);
Task<Reply> kadrel_update_check(App& app);

}  // namespace kadrel::updates
