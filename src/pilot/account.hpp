#pragma once
// The account check of the pilot actions and of the preference save.
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::pilot {

// Refreshes the profile; the account's `connected` flag afterwards, or the refresh's sentence.
Task<Result<bool>> refresh_and_check_connected(App& app);

}  // namespace kadrel::pilot
