#include "health/toast.hpp"

#include "health/centre.hpp"
#include "health/neighbours.hpp"
#include "health/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::health {

void raise_toast(App& app, const std::string& id, const std::string& title, const std::string& message) {
  Status shown = fail("no notifier");
  if (app.platform.notifier != nullptr) {
    platform::Toast toast;
    // Three lines: the product, the notice's title, its message. Toast texts are plain text;
    // the notifier escapes them for the notification server's markup.
    toast.title = texts::kProductTitle;
    toast.body = title + "\n" + message;
    shown = app.platform.notifier->show(toast, [&app, id] { on_toast_activated(app, id); });
  }
  technical::record_diagnostic(app, texts::kEventNotification,
                               shown ? texts::kOutcomeApiAccepted : texts::kOutcomeFailed);
  auto status = app.health.status.lock();
  if (!status) return;
  if (shown) {
    (*status)->notificationError.reset();
  } else {
    (*status)->notificationError = texts::kToastsUnavailable;
  }
}

void on_toast_activated(App& app, const std::string& id) {
  technical::record_diagnostic(app, texts::kEventNotificationClick, texts::kOutcomeNavigationOnly);
  (void)open_notice(app, id);
}

Status open_notice(App& app, std::string_view id) {
  const auto user = current_account_user_id(app);
  std::string section;
  {
    auto center = app.health.center.lock();
    if (!center) return fail(texts::kNotificationsUnavailable);
    Notice* found = nullptr;
    for (auto& notice : (*center)->entries) {
      if (notice.id == id && is_visible(notice, user)) {
        found = &notice;
        break;
      }
    }
    if (found == nullptr) return fail(texts::kNoticeNotFound);
    found->read = true;
    section = found->section;
    if (auto saved = save_notification_centre(app, **center); !saved) return saved;
  }
  return navigate_to_section(app, section);
}

Status navigate_to_section(App& app, std::string_view section) {
  if (!is_section(section)) return fail(texts::kBadSection);
  auto* shell = app.platform.shell;
  if (shell == nullptr || !main_window_exists(app)) {
    // No window, no page to tell: nothing more to do.
    return ok();
  }
  if (!shell->show(kMainWindowLabel)) return fail(texts::kWindowUnavailable);
  (void)shell->unminimize(kMainWindowLabel);
  (void)shell->focus(kMainWindowLabel);
  if (!shell->emit(kMainWindowLabel, texts::kNavigateEvent, Json(std::string(section)))) {
    return fail(texts::kNavigationUnavailable);
  }
  return ok();
}

}  // namespace kadrel::health
