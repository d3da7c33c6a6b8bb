#include "lib/builtin_commands.hpp"

#include "lib/app.hpp"
#include "lib/not_ready.hpp"

namespace kadrel {

Reply kadrel_build_info(App&) { return fail(kNotAvailableYet); }
Reply kadrel_computer_info(App&) { return fail(kNotAvailableYet); }
Reply kadrel_health_snapshot(App&) { return fail(kNotAvailableYet); }
Reply kadrel_notifications(App&) { return fail(kNotAvailableYet); }
Reply kadrel_open_portal(App&, const std::string&) { return fail(kNotAvailableYet); }
Reply kadrel_test_notification(App&) { return fail(kNotAvailableYet); }
Reply kadrel_quit(App&) { return fail(kNotAvailableYet); }

}  // namespace kadrel
