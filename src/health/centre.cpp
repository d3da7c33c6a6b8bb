#include "health/centre.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "health/neighbours.hpp"
#include "health/texts.hpp"
#include "health/toast.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::health {
namespace {

// Every code point at least U+0020 and outside U+007F..U+009F, in well-formed UTF-8.
bool is_notice_text(std::string_view text) {
  return is_valid_utf8(text) && !has_control_characters(text);
}

std::uint64_t age_ms(std::uint64_t now, std::uint64_t at) { return at > now ? 0 : now - at; }

std::uint64_t seconds_to_ms(std::uint64_t seconds) {
  constexpr std::uint64_t kLargest = UINT64_MAX / 1000;
  return seconds > kLargest ? UINT64_MAX : seconds * 1000;
}

}  // namespace

bool is_section(std::string_view name) {
  return std::find(texts::kSections.begin(), texts::kSections.end(), name) != texts::kSections.end();
}

std::optional<bool> category_switch(const Preferences& p, std::string_view category) {
  if (category == texts::kCategoryHealth) return p.healthNotifications;
  if (category == texts::kCategoryUpdate) return p.updateNotifications;
  if (category == texts::kCategoryAssistance) return p.assistanceNotifications;
  if (category == texts::kCategoryInformation) return p.informationNotifications;
  return std::nullopt;
}

void post_notice(App& app, const NoticeRequest& request) {
  if (request.key.size() > kMaxKeyBytes || !is_valid_utf8(request.key)) return;
  if (request.title.empty() || request.title.size() > kMaxTitleBytes) return;
  if (request.message.size() > kMaxMessageBytes) return;
  if (!is_notice_text(request.title) || !is_notice_text(request.message)) return;
  if (!is_section(request.section)) return;

  std::optional<std::string> owner;
  if (request.backendId) {
    if (!is_valid_utf8(*request.backendId)) return;
    owner = current_account_user_id(app);
    if (!owner) return;
  }
  const std::uint64_t now = now_unix_ms(app.clock);

  Preferences gates;
  {
    auto preferences = app.health.preferences.lock();
    if (!preferences) return;
    gates = **preferences;
  }
  if (request.category == texts::kCategoryHealth && request.section == texts::kSectionBackups &&
      now < gates.backupReminderSnoozedUntilMs) {
    return;
  }

  Notice notice;
  {
    auto center = app.health.center.lock();
    if (!center) return;
    auto& cooldowns = (*center)->cooldowns;
    if (auto found = cooldowns.find(request.key); found != cooldowns.end()) {
      if (age_ms(now, found->second) < seconds_to_ms(request.cooldownSeconds)) return;
    }
    std::erase_if(cooldowns, [now](const auto& entry) {
      return age_ms(now, entry.second) >= kCooldownKeyLifetimeMs;
    });
    if (cooldowns.size() >= kMaxCooldownKeys) return;
    // The id comes from the kernel's random source; without it there is no notice.
    auto id = uuid_v4();
    if (!id) return;
    cooldowns[request.key] = now;

    notice.id = std::move(*id);
    notice.title = request.title;
    notice.message = request.message;
    notice.section = request.section;
    notice.backendId = request.backendId;
    notice.ownerUserId = owner;
    notice.createdAtMs = now;
    auto& entries = (*center)->entries;
    entries.insert(entries.begin(), notice);
    if (entries.size() > kMaxNotices) entries.resize(kMaxNotices);
    if (!save_notification_centre(app, **center)) return;
  }

  const auto gate = category_switch(gates, request.category);
  if (gate && *gate && gates.notificationsEnabled) {
    raise_toast(app, notice.id, notice.title, notice.message);
  }
}

void post_preset_notice(App& app, std::string_view kind, std::string_view key,
                        std::uint64_t cooldown_seconds) {
  if (key.size() > kMaxKeyBytes) return;
  for (const auto& preset : texts::kPresets) {
    if (preset.code != kind) continue;
    NoticeRequest request;
    request.title = preset.title;
    request.section = preset.section;
    request.category = preset.category;
    request.key = key;
    request.cooldownSeconds = cooldown_seconds;
    post_notice(app, request);
    return;
  }
}

void purge_backend_notices(App& app) {
  auto center = app.health.center.lock();
  if (!center) return;
  std::erase_if((*center)->entries, [](const Notice& notice) { return notice.backendId.has_value(); });
  std::erase_if((*center)->cooldowns, [](const auto& entry) {
    return entry.first.starts_with(texts::kBackendKeyPrefix);
  });
  (void)save_notification_centre(app, **center);
}

Status save_notification_centre(App& app, const Center& center) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return fail(folder.error());
  auto bytes = dump_json(center_json(center));
  if (!bytes) return fail(texts::kSaveImpossible);
  return write_state_bytes(*folder / texts::kNotificationsFile, *bytes);
}

bool is_visible(const Notice& notice, const std::optional<std::string>& user_id) {
  if (!notice.backendId) return true;
  return user_id && notice.ownerUserId && *notice.ownerUserId == *user_id;
}

Result<Json> visible_notices_json(App& app) {
  const auto user = current_account_user_id(app);
  std::vector<Notice> visible;
  {
    auto center = app.health.center.lock();
    if (!center) return fail(texts::kNotificationsUnavailable);
    for (const auto& notice : (*center)->entries) {
      if (is_visible(notice, user)) visible.push_back(notice);
    }
  }
  return write_notices_json(visible);
}

}  // namespace kadrel::health
