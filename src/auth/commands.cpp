#include "auth/commands.hpp"

#include "lib/app.hpp"
#include "lib/not_ready.hpp"

namespace kadrel::auth {

Reply kadrel_auth_snapshot(App&) { return fail(kNotAvailableYet); }
Task<Reply> kadrel_api(App&, std::string, std::optional<Json>) { co_return fail(kNotAvailableYet); }
Task<Reply> kadrel_associate(App&, std::string) { co_return fail(kNotAvailableYet); }
Task<Reply> kadrel_begin_login(App&) { co_return fail(kNotAvailableYet); }
Task<Reply> kadrel_logout(App&) { co_return fail(kNotAvailableYet); }
Task<Reply> kadrel_refresh(App&) { co_return fail(kNotAvailableYet); }

}  // namespace kadrel::auth
