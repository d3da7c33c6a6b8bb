#include "wiring/window_events.hpp"

#include "auth/texts.hpp"
#include "guidance/overlay.hpp"
#include "guidance/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"
#include "technical/diagnostics.hpp"
#include "wiring/texts.hpp"

namespace kadrel {

CloseOutcome on_main_window_event(App& app, std::string_view label, WindowEvent event) {
  if (label != kMainWindowLabel || event != WindowEvent::CloseRequested) return CloseOutcome::Proceed;
  app.hooks.stop_remote_activity();
  guidance::clear_guidance_overlay(app);
  bool tray = false;
  {
    auto status = app.health.status.lock();
    if (!status) return CloseOutcome::Proceed;
    tray = (*status)->trayAvailable;
  }
  if (!tray) return CloseOutcome::Proceed;
  if (app.platform.shell != nullptr) (void)app.platform.shell->hide(kMainWindowLabel);
  app.hooks.post_preset_notice(texts::kBackgroundNoticeKind, texts::kBackgroundNoticeKey,
                               texts::kBackgroundNoticeCooldown);
  return CloseOutcome::Prevented;
}

void handle_main_close_request(App& app) {
  if (on_main_window_event(app, kMainWindowLabel, WindowEvent::CloseRequested) == CloseOutcome::Prevented) {
    return;
  }
  if (app.platform.shell == nullptr) return;
  (void)app.platform.shell->destroy(kMainWindowLabel);
  app.platform.shell->exit(0);
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  if (started_in_background(args)) return;
  if (!main_window_exists(app)) return;
  (void)app.platform.shell->show(kMainWindowLabel);
  (void)app.platform.shell->focus(kMainWindowLabel);
}

void record_page_recovery(App& app, std::string_view label, platform::PageRecovery recovery) {
  std::string_view event = texts::kEventWebProcess;
  if (label == kMainWindowLabel) {
    event = texts::kEventMainWebProcess;
  } else if (label == guidance::texts::kOverlayLabel) {
    event = texts::kEventGuidanceWebProcess;
  } else if (label.starts_with(auth::texts::kLoginLabelPrefix)) {
    event = texts::kEventLoginWebProcess;
  }
  technical::record_diagnostic(
      app, event, recovery == platform::PageRecovery::Reloaded ? texts::kOutcomeReloaded : texts::kOutcomeFailed);
}

}  // namespace kadrel
