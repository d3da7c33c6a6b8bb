#include "auth/services.hpp"

#include <chrono>
#include <cstdio>

#include "auth/profile.hpp"
#include "auth/session_file.hpp"
#include "auth/texts.hpp"
#include "app/app.hpp"

namespace kadrel::auth {

void restore_saved_session(App& app) {
  if (auto report = restore_saved_session_report(app)) {
    const std::string line = std::string(texts::kRestorePrefix) + *report + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

Task<void> auth_refresh_loop(App& app) {
  for (;;) {
    try {
      (void)co_await refresh_profile(app);
    } catch (...) {
      // One failed pass never ends the loop.
    }
    co_await sleep_for(std::chrono::seconds(45));
  }
}

}  // namespace kadrel::auth
