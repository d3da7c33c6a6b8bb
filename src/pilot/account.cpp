#include "pilot/account.hpp"

#include "auth/profile.hpp"
#include "app/app.hpp"

namespace kadrel::pilot {

Task<Result<bool>> refresh_and_check_connected(App& app) {
  auto snapshot = co_await auth::refresh_profile(app);
  if (!snapshot) co_return fail(snapshot.error());
  co_return snapshot->connected;
}

}  // namespace kadrel::pilot
