#include "platform/linux/notifier.hpp"

#include <libnotify/notify.h>

#include "platform/linux/ui_thread.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

void on_action(NotifyNotification*, char*, gpointer data) {
  auto* click = static_cast<std::function<void()>*>(data);
  if (!*click) return;
  // Delivered by libnotify on the main context; keep it on the UI thread in any case.
  auto fn = *click;
  run_on_ui([fn] {
    try {
      fn();
    } catch (...) {
    }
  });
}

void free_click(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void on_closed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

}  // namespace

std::string escape_markup(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  g_free(escaped);
  return out;
}

LibnotifyNotifier::LibnotifyNotifier(std::string app_name, std::string icon_file)
    : icon_file_(std::move(icon_file)) {
  ready_ = notify_is_initted() || notify_init(app_name.c_str());
}

LibnotifyNotifier::~LibnotifyNotifier() = default;

Status LibnotifyNotifier::show(const Toast& toast, std::function<void()> on_click) {
  if (!ready_) return fail(kNotificationFailed, "service indisponible");
  const std::string title = escape_markup(toast.title);
  const std::string body = escape_markup(toast.body);
  NotifyNotification* notification =
      notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                              icon_file_.empty() ? nullptr : icon_file_.c_str());
  if (notification == nullptr) return fail(kNotificationFailed);
  if (on_click) {
    auto* click = new std::function<void()>(std::move(on_click));
    notify_notification_add_action(notification, "default", kNotificationOpen, on_action, click, free_click);
  }
  // The notification lives until the server closes it, so that its action still works.
  g_signal_connect(notification, "closed", G_CALLBACK(on_closed), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    std::string cause = error != nullptr ? error->message : "";
    g_clear_error(&error);
    g_signal_handlers_disconnect_by_func(notification, reinterpret_cast<gpointer>(on_closed), nullptr);
    g_object_unref(notification);
    return cause.empty() ? fail(kNotificationFailed) : fail(kNotificationFailed, cause);
  }
  return ok();
}

}  // namespace kadrel::platform::linux_desktop
