#include "guidance/services.hpp"

#include "guidance/overlay.hpp"
#include "guidance/texts.hpp"
#include "app/app.hpp"

namespace kadrel::guidance {

Task<void> watch_guidance_monitor(App& app) {
  co_await run_periodic([&app]() -> Task<std::chrono::steady_clock::duration> {
    check_guidance_monitor(app);
    co_return texts::kWatchPeriod;
  });
}

}  // namespace kadrel::guidance
