#include "health/commands.hpp"

#include "health/preferences.hpp"
#include "health/toast.hpp"
#include "app/app.hpp"
#include "pilot/account.hpp"

namespace kadrel::health {

Reply kadrel_notification_open(App& app, std::string id) {
  auto opened = open_notice(app, id);
  if (!opened) return fail(opened.error());
  return Json(nullptr);
}

Reply kadrel_preferences(App& app) { return preferences_reply(app); }

Task<Reply> kadrel_set_preferences(App& app, Json preferences) {
  co_return co_await set_preferences(app, std::move(preferences), pilot::refresh_and_check_connected);
}

}  // namespace kadrel::health
