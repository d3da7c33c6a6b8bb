#include "guidance/services.hpp"

#include "guidance/overlay.hpp"
#include "guidance/texts.hpp"
#include "app/app.hpp"

namespace kadrel::guidance {

Task<void> watch_guidance_monitor(App& app) {
  // Its 100 ms period runs only while a frame is stored: with none, a check would find nothing,
  // so the watch waits, holding no timer, until the next frame is stored.
  for (;;) {
    if (!app.guidance.frameStored.load(std::memory_order_acquire)) {
      co_await app.guidance.frameStoredWakeup.wait();
      continue;
    }
    check_guidance_monitor(app);
    co_await sleep_for(texts::kWatchPeriod);
  }
}

}  // namespace kadrel::guidance
