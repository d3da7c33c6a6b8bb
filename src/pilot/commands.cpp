#include "pilot/commands.hpp"

#include "app/app.hpp"
#include "pilot/account.hpp"
#include "pilot/scenario.hpp"

namespace kadrel::pilot {

Task<Reply> kadrel_pilot_action(App& app, std::string action) {
  co_return co_await pilot_action(app, std::move(action), refresh_and_check_connected);
}

}  // namespace kadrel::pilot
