#include "wiring/setup.hpp"

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "auth/services.hpp"
#include "auth/texts.hpp"
#include "base/files.hpp"
#include "engine/services.hpp"
#include "engine/texts.hpp"
#include "guidance/services.hpp"
#include "health/services.hpp"
#include "health/tray.hpp"
#include "health/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"
#include "wiring/texts.hpp"
#include "technical/diagnostics.hpp"
#include "updates/services.hpp"

namespace kadrel {
namespace {

// Removes what writes interrupted by a crash left in the data folder: the temporaries of every
// file the program writes there through a sibling (sealed copies of secrets among them), and of
// the tray image, which lives there when the user has no private runtime folder. Then those of
// launch at login and of the protection key, in their folders outside the data folder.
void remove_leftover_temporaries(App& app) {
  if (auto folder = ensure_app_data_dir(app)) {
    const std::string tray_image = std::string(health::texts::kTrayId) + "-tray.png";
    const std::array<std::string_view, 9> written{
        auth::texts::kSessionFile,         engine::texts::kKeyFile,        engine::texts::kEnrollmentFile,
        engine::texts::kLocalStopFile,     engine::texts::kDeviceIdFile,   health::texts::kPreferencesFile,
        health::texts::kHealthFile,        health::texts::kNotificationsFile, tray_image};
    remove_interrupted_writes(*folder, written);
  }
  if (app.platform.autostart != nullptr) app.platform.autostart->remove_interrupted_writes();
  if (app.platform.protection != nullptr) app.platform.protection->remove_interrupted_writes();
}

// A login start's main window waits for the tray's first answer: hidden when the desktop shows
// the icon during the step, left hidden when it does so after the step (a second start may
// have shown it meanwhile, which stays), shown when the desktop has not within the patience or
// the icon could not be built, once the step is done. Later answers (a panel that comes after
// that) leave the window as it is.
struct LoginWindow {
  bool background = false;
  bool answered = false;
  bool step_done = false;
};

void on_first_tray_answer(App& app, LoginWindow& window, bool shown) {
  if (std::exchange(window.answered, true)) return;
  if (!window.background || !main_window_exists(app)) return;
  if (shown && !window.step_done) {
    if (!app.platform.shell->hide(kMainWindowLabel)) {
      technical::record_diagnostic(app, texts::kEventTray, texts::kOutcomeFailed);
    }
  } else if (!shown && window.step_done) {
    (void)app.platform.shell->show(kMainWindowLabel);
  }
}

}  // namespace

Status setup_application(App& app, std::ostream& errors) {
  // 1. Only the staging build's own identifier, so its files stay apart from any other build.
  if (!app.config.identifier.starts_with(app.config.stagingIdentifier)) {
    return fail(std::string(texts::kIdentifierRefused));
  }

  // Before anything reads or writes the data folder (this instance holds the single-instance
  // lock, so no other one is writing there).
  remove_leftover_temporaries(app);

  // 2. Preferences, health cache and notification centre.
  if (auto failure = health::restore_local_state(app)) {
    if (auto preferences = app.health.preferences.lock()) (*preferences)->healthSharingEnabled = false;
    errors << texts::kPreferencesLine << *failure << '\n';
    errors.flush();
  }

  // 3. Tray icon and menu (journal TRAY READY once the desktop shows it, FAILED when it cannot
  // be built or is not shown in time; trayAvailable from READY on, whenever it comes).
  auto window = std::make_shared<LoginWindow>();
  window->background = started_in_background(app);
  health::build_tray(app, health::kTrayPatience,
                     [&app, window](bool shown) { on_first_tray_answer(app, *window, shown); });

  // 4. Health runtime.
  app.runtime.spawn(health::health_runtime(app));

  // 5. Saved session; its problems end as one standard error line of its own.
  auth::restore_saved_session(app);

  // 6. The session refresh starts after the saved session is back.
  app.runtime.spawn(updates::update_scheduler(app));
  app.runtime.spawn(health::notification_poll_task(app));
  app.runtime.spawn(guidance::watch_guidance_monitor(app));
  app.runtime.spawn(auth::auth_refresh_loop(app));

  // 7. Locally stopped session: its failure ends the start.
  if (auto restored = engine::restore_local_stop(app); !restored) return fail(restored.error());

  // 8. The engine's first heartbeat already knows the stopped session.
  app.runtime.spawn(engine::run_remote_engine(app));

  // 9. Main window, unless started at login with a working tray, or with one the desktop has
  // not answered for yet (its answer decides).
  window->step_done = true;
  if (window->background && !window->answered) return ok();
  bool tray = false;
  if (auto status = app.health.status.lock()) tray = (*status)->trayAvailable;
  if (window->background && tray) return ok();
  if (main_window_exists(app)) (void)app.platform.shell->show(kMainWindowLabel);
  return ok();
}

}  // namespace kadrel
