#include "updates/commands.hpp"

#include "lib/app.hpp"
#include "lib/not_ready.hpp"

namespace kadrel::updates {

Reply kadrel_update_snapshot(App&) { return fail(kNotAvailableYet); }
Reply kadrel_update_install(App&) { return fail(kNotAvailableYet); }
Task<Reply> kadrel_update_check(App&) { co_return fail(kNotAvailableYet); }

}  // namespace kadrel::updates
