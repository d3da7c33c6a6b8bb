#include "updates/commands.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "engine/runtime_state.hpp"
#include "app/app.hpp"
#include "technical/diagnostics.hpp"
#include "updates/check.hpp"
#include "updates/state.hpp"
#include "updates/texts.hpp"

namespace kadrel::updates {
namespace {

// Clears the busy flag when the installation attempt ends, after every lock it took.
class BusyRelease {
 public:
  explicit BusyRelease(App& app) : app_(app) {}
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  ~BusyRelease() { release_update_busy(app_); }

 private:
  App& app_;
};

Status hand_over(App& app, const PreparedUpdate& update) {
  if (app.platform.installer == nullptr) return fail("no installer launcher");
  try {
    return app.platform.installer->launch_and_exit(update.installer, update.file_name);
  } catch (const std::exception&) {
    return fail("installer launcher failed");
  }
}

}  // namespace

Reply kadrel_update_snapshot(App& app) {
  auto snapshot = update_snapshot(app);
  if (!snapshot) return fail(snapshot.error());
  return update_snapshot_json(*snapshot);
}

Reply kadrel_update_install(App& app) {
  if (!try_take_update_busy(app)) return fail(std::string(kAlreadyChecking));
  const BusyRelease release(app);  // destroyed last: after the runtime lock below

  // The runtime state stays locked through the hand-over, so no session starts meanwhile.
  auto runtime = app.remote.runtime.lock();
  if (!runtime) return fail(std::string(kAssistanceUnavailable));
  if ((*runtime)->session && engine::is_session_in_progress_status((*runtime)->session->status)) {
    return fail(std::string(kFinishAssistance));
  }

  std::optional<PreparedUpdate> taken;
  {
    auto fields = update_state(app).fields.lock();
    if (!fields) return fail(std::string(kUpdatesUnavailable));
    taken = std::exchange((*fields)->prepared, std::nullopt);
    if (!taken) return fail(std::string(kNoPreparedUpdate));
    (*fields)->status = std::string(kStatusInstalling);
  }

  technical::record_diagnostic(app, kEventUpdateInstall, kOutcomeUserAccepted);
  const Status launched = hand_over(app, *taken);
  taken.reset();  // a failed hand-over consumes the update: a new check must prepare one
  if (!launched) {
    set_update_status(app, kStatusError, kErrorInstallFailed);
    return fail(std::string(kInstallNotConfirmed));
  }
  return Json(nullptr);
}

Task<Reply> kadrel_update_check(App& app) {
  Result<UpdateSnapshot> snapshot = co_await run_update_check(app);
  if (!snapshot) co_return fail(snapshot.error());
  co_return update_snapshot_json(*snapshot);
}

}  // namespace kadrel::updates
