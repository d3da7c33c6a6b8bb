#include "updates/services.hpp"

#include "lib/app.hpp"

namespace kadrel::updates {

Task<void> update_scheduler(App&) { co_return; }

}  // namespace kadrel::updates
