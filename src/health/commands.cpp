#include "health/commands.hpp"

#include "lib/app.hpp"
#include "lib/not_ready.hpp"

namespace kadrel::health {

Reply kadrel_notification_open(App&, std::string) { return fail(kNotAvailableYet); }
Reply kadrel_preferences(App&) { return fail(kNotAvailableYet); }
Task<Reply> kadrel_set_preferences(App&, Json) { co_return fail(kNotAvailableYet); }

}  // namespace kadrel::health
