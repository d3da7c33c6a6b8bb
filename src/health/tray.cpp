#include "health/tray.hpp"

#include "health/neighbours.hpp"
#include "health/texts.hpp"
#include "health/toast.hpp"
#include "app/app.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::health {

platform::TrayDescription tray_description() {
  platform::TrayDescription description;
  description.id = texts::kTrayId;
  description.tooltip = texts::kProductTitle;
  description.menu_on_left_click = false;
  auto item = [](std::string_view id, std::string label, bool enabled) {
    return platform::TrayMenuItem{std::string(id), std::move(label), enabled, false};
  };
  const platform::TrayMenuItem separator{"", "", true, true};
  description.menu = {
      item("title", std::string(texts::kProductTitle), false),
      separator,
      item("open", std::string(texts::kMenuOpenPrefix) + std::string(texts::kProductTitle), true),
      item("notifications", std::string(texts::kMenuNotifications), true),
      item("assistance", std::string(texts::kMenuAssistance), true),
      item("updates", std::string(texts::kMenuUpdates), true),
      item("preferences", std::string(texts::kMenuPreferences), true),
      separator,
      item("quit", std::string(texts::kMenuQuit), true),
  };
  return description;
}

bool build_tray(App& app, std::chrono::milliseconds patience, std::function<void(bool shown)> answer) {
  auto tell = [answer](bool shown) {
    if (answer) answer(shown);
  };
  Status built = fail("no tray");
  if (app.platform.tray != nullptr) {
    built = app.platform.tray->build(
        tray_description(), [&app](std::string id) { on_tray_menu_event(app, id); },
        [&app] { on_tray_icon_click(app); });
  }
  if (!built) {
    technical::record_diagnostic(app, texts::kEventTray, texts::kOutcomeFailed);
    tell(false);
    return false;
  }
  app.platform.tray->watch_shown(texts::kTrayId, patience, [&app, tell](bool shown) {
    if (!shown) {
      technical::record_diagnostic(app, texts::kEventTray, texts::kOutcomeFailed);
      tell(false);
      return;
    }
    technical::record_diagnostic(app, texts::kEventTray, texts::kOutcomeReady);
    if (auto status = app.health.status.lock()) (*status)->trayAvailable = true;
    tell(true);
  });
  return true;
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == "open") {
    (void)navigate_to_section(app, texts::kSectionHome);
  } else if (id == "notifications") {
    (void)navigate_to_section(app, texts::kSectionNotifications);
  } else if (id == "assistance") {
    (void)navigate_to_section(app, texts::kSectionAssistance);
  } else if (id == "preferences") {
    (void)navigate_to_section(app, texts::kSectionSettings);
  } else if (id == "updates") {
    (void)navigate_to_section(app, texts::kSectionSettings);
    app.hooks.start_update_check();
  } else if (id == "quit") {
    app.hooks.stop_remote_activity();
    if (app.platform.shell != nullptr) app.platform.shell->exit(0);
  }
}

void on_tray_icon_click(App& app) { (void)navigate_to_section(app, texts::kSectionHome); }

std::string tray_tooltip_text(bool assistance_in_progress) {
  std::string text(texts::kProductTitle);
  if (assistance_in_progress) text += texts::kTrayAssistanceSuffix;
  return text;
}

void refresh_tray_tooltip(App& app) {
  auto* tray = app.platform.tray;
  if (tray == nullptr || !tray->exists(texts::kTrayId)) return;
  (void)tray->set_tooltip(texts::kTrayId, tray_tooltip_text(remote_session_in_progress(app)));
}

}  // namespace kadrel::health
