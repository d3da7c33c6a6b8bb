#include "engine/services.hpp"

#include "lib/app.hpp"

namespace kadrel::engine {

Status restore_local_stop(App&) { return ok(); }
void stop_remote_activity(App&) {}
Task<void> run_remote_engine(App&) { co_return; }

}  // namespace kadrel::engine
