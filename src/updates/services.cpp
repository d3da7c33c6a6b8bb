#include "updates/services.hpp"

#include <exception>

#include "app/app.hpp"
#include "updates/scheduler.hpp"

namespace kadrel::updates {

Task<void> update_scheduler(App& app) {
  co_await sleep_for(kSchedulerTick);
  SchedulerMemory memory;
  const CheckRunner check = [](App& a) { return run_update_check_dropping_result(a); };
  for (;;) {
    try {
      co_await scheduler_pass(app, memory, check);
    } catch (const std::exception&) {
      // A pass that failed is tried again at the next tick.
    }
    co_await sleep_for(kSchedulerTick);
  }
}

void start_update_check(App& app) { app.runtime.spawn(run_update_check_dropping_result(app)); }

void install_update_hooks(App& app) {
  app.hooks.start_update_check = [&app] { start_update_check(app); };
}

}  // namespace kadrel::updates
