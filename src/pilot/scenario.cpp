#include "pilot/scenario.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "pilot/texts.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::pilot {

std::optional<std::string> current_pilot_scenario(App& app) {
  auto current = app.pilot.current.lock();
  if (!current) return std::nullopt;
  if (!(*current)->scenario) return std::nullopt;
  if (now_unix_ms(app.clock) >= (*current)->expiresAtMs) {
    (*current)->scenario.reset();
    app.health.revision.fetch_add(1);
    return std::nullopt;
  }
  return (*current)->scenario;
}

Task<Reply> pilot_action(App& app, std::string action, AccountCheck check) {
  const bool scenario = std::find(texts::kScenarios.begin(), texts::kScenarios.end(), action) !=
                        texts::kScenarios.end();
  if (!scenario && action != texts::kStop && action != texts::kToast) co_return fail(texts::kBadAction);

  if (action != texts::kStop) {
    auto connected = co_await check(app);
    if (!connected) co_return fail(connected.error());
    if (!*connected) co_return fail(texts::kNeedPilotAccount);
  }
  if (action == texts::kToast) {
    health::NoticeRequest notice;
    notice.title = texts::kToastTitle;
    notice.section = texts::kToastSection;
    notice.category = texts::kToastCategory;
    notice.key = texts::kToastKey;
    notice.cooldownSeconds = texts::kToastCooldownSeconds;
    app.hooks.post_notice(notice);
    co_return Json(nullptr);
  }
  if (action == texts::kDeviceOffline) {
    bool synchronised = false;
    {
      auto status = app.health.status.lock();
      if (!status) co_return fail(texts::kHealthUnavailable);
      synchronised = (*status)->connected;
    }
    if (!synchronised) co_return fail(texts::kSynchroniseFirst);
    app.hooks.stop_remote_activity();
  }

  const std::uint64_t now = now_unix_ms(app.clock);
  {
    auto current = app.pilot.current.lock();
    if (!current) co_return fail(texts::kSimulatorUnavailable);
    if (action == texts::kStop) {
      (*current)->scenario.reset();
    } else {
      (*current)->scenario = action;
      (*current)->expiresAtMs = now + texts::kScenarioLifetimeMs;
    }
  }
  app.health.revision.fetch_add(1);
  technical::record_diagnostic(app, texts::kEventPilot, texts::kOutcomeChanged);
  co_return Json(nullptr);
}

}  // namespace kadrel::pilot
