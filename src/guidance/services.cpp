#include "guidance/services.hpp"

#include "lib/app.hpp"

namespace kadrel::guidance {

Task<void> watch_guidance_monitor(App&) { co_return; }

}  // namespace kadrel::guidance
