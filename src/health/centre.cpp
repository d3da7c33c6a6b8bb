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

// Removes the key of the oldest post (the first in byte order among equal times).
void forget_oldest_key(std::map<std::string, std::uint64_t>& cooldowns) {
  auto oldest = std::min_element(cooldowns.begin(), cooldowns.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  if (oldest != cooldowns.end()) cooldowns.erase(oldest);
}

// The centre's compact JSON, after dropping the oldest notices, then the keys of the oldest
// posts, until it fits the state-file limit. The newest notice and the newest key always stay:
// each is far smaller than the limit on its own. Fails only when a text cannot be written as JSON.
Result<std::string> fitted_centre_bytes(Center& center) {
  for (;;) {
    auto bytes = dump_json(center_json(center));
    if (!bytes) return fail(texts::kSaveImpossible);
    if (bytes->size() <= kStateFileLimit) return bytes;
    if (center.entries.size() > 1) {
      center.entries.pop_back();
    } else if (center.cooldowns.size() > 1) {
      forget_oldest_key(center.cooldowns);
    } else {
      return bytes;  // the state write refuses it with its own sentence
    }
  }
}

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
    // The id comes from the kernel's random source; without it there is no notice.
    auto id = uuid_v4();
    if (!id) return;
    // A full set of keys makes room by forgetting the oldest, never by refusing the notice.
    if (!cooldowns.contains(request.key)) {
      while (cooldowns.size() >= kMaxCooldownKeys) forget_oldest_key(cooldowns);
    }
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

Status save_notification_centre(App& app, Center& center) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return fail(folder.error());
  auto bytes = fitted_centre_bytes(center);
  if (!bytes) return fail(bytes.error());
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
