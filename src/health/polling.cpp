#include "health/polling.hpp"

#include <algorithm>

#include "health/centre.hpp"
#include "health/neighbours.hpp"
#include "health/services.hpp"
#include "health/texts.hpp"
#include "health/time_limit.hpp"
#include "health/tray.hpp"
#include "app/app.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::health {
namespace {

const std::string* text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

std::uint32_t poll_wait_ticks(bool fetched, std::uint32_t failures) {
  if (fetched) return 9;
  return (45u << std::min<std::uint32_t>(failures, 4)) / kPollTickSeconds;
}

namespace {

Task<Result<Json>> fetch_notifications(App& app, std::chrono::milliseconds limit) {
  auto start = [&app](std::shared_ptr<http::Cancellation> cancellation) {
    return backend_resource(app, std::string(texts::kResourceNotifications), std::nullopt, std::move(cancellation));
  };
  auto fetched = co_await within_time_limit(app.runtime, std::move(start), limit);
  if (!fetched) co_return fail(texts::kPollExpired);
  co_return std::move(*fetched);
}

Task<Status> report_notification_read(App& app, std::string id, std::chrono::milliseconds limit) {
  Json body = Json::object();
  body["notificationId"] = id;
  auto start = [&app, &body](std::shared_ptr<http::Cancellation> cancellation) {
    return backend_resource(app, std::string(texts::kResourceNotificationsRead), body, std::move(cancellation));
  };
  auto sent = co_await within_time_limit(app.runtime, std::move(start), limit);
  if (!sent || !*sent) co_return fail(texts::kPollExpired);
  co_return ok();
}

}  // namespace

PollDeps default_poll_deps(std::chrono::milliseconds limit) {
  PollDeps deps;
  deps.fetch = [limit](App& app) { return fetch_notifications(app, limit); };
  deps.report_read = [limit](App& app, const std::string& id) { return report_notification_read(app, id, limit); };
  return deps;
}

void post_backend_notifications(App& app, const Json& reply) {
  if (!reply.is_object()) return;
  auto list = reply.find("notifications");
  if (list == reply.end() || !list->is_array() || list->empty() ||
      list->size() > kMaxPolledNotifications) {
    return;
  }
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    const Json& item = *it;
    if (!item.is_object()) continue;
    auto read_at = item.find("readAt");
    if (read_at == item.end() || !read_at->is_null()) continue;
    const auto* id = text_member(item, "id");
    const auto* title = text_member(item, "title");
    const auto* message = text_member(item, "message");
    const auto* section = text_member(item, "section");
    const auto* type = text_member(item, "type");
    if (!id || !title || !message || !section || !type) continue;
    if (id->empty() || id->size() > kMaxBackendIdBytes) continue;
    NoticeRequest request;
    request.title = *title;
    request.message = *message;
    request.section = *section;
    request.category = *type;
    request.key = std::string(texts::kBackendKeyPrefix) + *id;
    request.cooldownSeconds = kBackendNoticeCooldown;
    request.backendId = *id;
    post_notice(app, request);
  }
}

Task<bool> poll_cycle(App& app, PollState& state, const PollDeps& deps) {
  const auto user = current_account_user_id(app);
  auto fetched = co_await deps.fetch(app);
  if (!fetched) {
    if (state.failureCount != UINT32_MAX) ++state.failureCount;
  } else {
    const auto now_user = current_account_user_id(app);
    if (user && now_user && *now_user == *user) {
      post_backend_notifications(app, *fetched);
      state.failureCount = 0;
    }
  }

  std::vector<std::string> to_report;
  if (user) {
    if (auto center = app.health.center.lock()) {
      for (const auto& notice : (*center)->entries) {
        if (notice.backendId && notice.read && !notice.readSynced && notice.ownerUserId == user &&
            std::find(to_report.begin(), to_report.end(), *notice.backendId) == to_report.end()) {
          to_report.push_back(*notice.backendId);
        }
      }
    }
  }
  for (const auto& id : to_report) {
    if (current_account_user_id(app) != user) continue;
    auto reported = co_await deps.report_read(app, id);
    if (!reported) continue;
    if (current_account_user_id(app) != user) continue;
    if (auto center = app.health.center.lock()) {
      for (auto& notice : (*center)->entries) {
        if (notice.backendId == id) notice.readSynced = true;
      }
      (void)save_notification_centre(app, **center);
    }
  }

  technical::record_diagnostic(app, texts::kEventNotificationPoll,
                               fetched ? texts::kOutcomeOk : texts::kOutcomeRetry);
  co_return fetched.has_value();
}

Task<void> notification_poll_task(App& app) {
  PollState state;
  const PollDeps deps = default_poll_deps();
  for (;;) {
    const bool fetched = co_await poll_cycle(app, state, deps);
    const std::uint32_t ticks = poll_wait_ticks(fetched, state.failureCount);
    refresh_tray_tooltip(app);
    const bool was_connected = account_connected(app);
    for (std::uint32_t tick = 0; tick < ticks; ++tick) {
      co_await sleep_for(std::chrono::seconds(kPollTickSeconds));
      if (!was_connected && account_connected(app)) {
        state.failureCount = 0;
        break;
      }
    }
  }
}

}  // namespace kadrel::health
