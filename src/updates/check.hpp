#pragma once
// The one road to a new release: read the channel's manifest, judge the release it offers by the
// release rules, hold back during an assistance, download and verify the installer within its
// limits, and keep it as the prepared update. Nothing is installed here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "updates/download_limit.hpp"
#include "updates/state.hpp"
#include "updates/transport.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::updates {

struct CheckSettings {
  std::string public_key_base64;  // the verification key: the configured one in the program
  std::chrono::milliseconds manifest_timeout{20'000};
  std::chrono::milliseconds download_timeout = download_time_limit(kInstallerSizeLimit);
  std::uint64_t size_limit = kInstallerSizeLimit;
  std::shared_ptr<ChannelTransport> transport;  // none: HTTPS with the back end's trust
};

// The program's settings: the configured key, the time-outs and the limit above.
CheckSettings default_check_settings(const App& app);

// The channel address: the back-end origin, "/downloads/tuvik-kadrel/", the environment, "/".
std::string channel_address(const App& app);

// The snapshot after the check, or one French sentence. Exclusive with other checks and the
// installation through the busy flag: a check that finds it taken answers the current snapshot.
Task<Result<UpdateSnapshot>> run_update_check(App& app, CheckSettings settings);
Task<Result<UpdateSnapshot>> run_update_check(App& app);

}  // namespace kadrel::updates
