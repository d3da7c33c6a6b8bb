#include "engine/services.hpp"

// stop_remote_activity and restore_local_stop live with the capture policy (policy.cpp), and
// run_remote_engine with the loop (engine_loop.cpp).
