#include "pilot/account.hpp"

#include "lib/app.hpp"

namespace kadrel::pilot {

Task<Result<bool>> refresh_and_check_connected(App& app) {
  auto account = app.auth.account.lock();
  co_return account && (*account)->connected;
}

}  // namespace kadrel::pilot
