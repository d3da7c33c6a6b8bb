#include "pilot/commands.hpp"

#include "lib/app.hpp"
#include "lib/not_ready.hpp"

namespace kadrel::pilot {

Task<Reply> kadrel_pilot_action(App&, std::string) { co_return fail(kNotAvailableYet); }

}  // namespace kadrel::pilot
