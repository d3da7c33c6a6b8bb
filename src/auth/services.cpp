#include "auth/services.hpp"

#include "lib/app.hpp"

namespace kadrel::auth {

void restore_saved_session(App&) {}
Task<void> auth_refresh_loop(App&) { co_return; }

}  // namespace kadrel::auth
