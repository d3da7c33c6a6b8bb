#include "guidance/commands.hpp"

#include "lib/app.hpp"
#include "lib/not_ready.hpp"

namespace kadrel::guidance {

Reply guidance_snapshot(App&) { return fail(kNotAvailableYet); }

}  // namespace kadrel::guidance
