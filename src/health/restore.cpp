#include <algorithm>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "health/centre.hpp"
#include "health/preferences.hpp"
#include "health/restore.hpp"
#include "health/services.hpp"
#include "health/set_aside.hpp"
#include "health/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::health {
namespace {

std::uint64_t age_ms(std::uint64_t now, std::uint64_t at) { return at > now ? 0 : now - at; }

// A state file read whole when its size is at most the limit; none when it is absent, too
// large or unreadable.
std::optional<std::string> read_state_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kStateFileLimit) return std::nullopt;
  auto bytes = read_file_capped(path, kStateFileLimit);
  if (!bytes) return std::nullopt;
  return std::string(as_text(*bytes));
}

}  // namespace

bool first_start_autostart(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  // The marker is left by the installer and only "0" matters: a page of text is plenty.
  auto marker = read_file_capped(folder / texts::kFirstStartMarker, 4096);
  if (marker) {
    const std::string_view text = as_text(*marker);
    if (is_valid_utf8(text) && trim(text) == "0") return false;
  }
  return std::find(args.begin(), args.end(), texts::kNoAutostartSwitch) == args.end();
}

bool is_valid_notice(const Notice& notice) {
  return is_section(notice.section) && notice.title.size() <= kMaxTitleBytes;
}

Center filter_restored_center(Center center, std::uint64_t now_ms) {
  std::erase_if(center.entries, [](const Notice& notice) { return !is_valid_notice(notice); });
  if (center.entries.size() > kMaxNotices) center.entries.resize(kMaxNotices);
  std::erase_if(center.cooldowns, [now_ms](const auto& entry) {
    return entry.first.size() > kMaxKeyBytes || entry.second > now_ms ||
           age_ms(now_ms, entry.second) >= kCooldownKeyLifetimeMs;
  });
  if (center.cooldowns.size() > kMaxCooldownKeys) center.cooldowns.clear();
  return center;
}

bool is_fresh_health(const DeviceHealth& health, std::uint64_t now_ms) {
  return health.schemaVersion == 1 && health.collectedAtMs <= now_ms + kHealthLeadMs &&
         age_ms(now_ms, health.collectedAtMs) < kHealthMaxAgeMs;
}

namespace {

// Replaces the preferences from their file, or saves and applies the first-start ones.
std::optional<std::string> restore_preferences(App& app, const std::filesystem::path& folder) {
  const auto preferences_path = folder / texts::kPreferencesFile;
  std::error_code error;
  const bool exists = std::filesystem::exists(preferences_path, error) || error;
  if (exists) {
    auto text = read_state_file(preferences_path);
    if (!text) return texts::kPreferencesUnreadable;
    auto read = read_preferences_text(*text);
    if (!read) return texts::kPreferencesUnreadable;
    if (auto valid = validate_preferences(*read, now_unix_ms(app.clock)); !valid) return valid.error();
    auto held = app.health.preferences.lock();
    if (!held) return texts::kPreferencesUnavailable;
    **held = *read;
  } else {
    Preferences first;
    first.autostart = first_start_autostart(folder, app.args);
    if (auto saved = save_preferences(preferences_path, first, app.platform.autostart,
                                      now_unix_ms(app.clock));
        !saved) {
      return saved.error();
    }
    auto held = app.health.preferences.lock();
    if (!held) return texts::kPreferencesUnavailable;
    **held = first;
  }
  return std::nullopt;
}

std::optional<std::string> restore_health_cache(App& app, const std::filesystem::path& folder) {
  if (auto text = read_state_file(folder / texts::kHealthFile)) {
    auto health = read_device_health(*text);
    if (health && is_fresh_health(*health, now_unix_ms(app.clock))) {
      auto status = app.health.status.lock();
      if (!status) return texts::kStateUnavailable;
      (*status)->health = std::move(*health);
    }
  }
  return std::nullopt;
}

// The centre from its file. A file that is there but cannot be read as a centre is set aside
// before anything can write a new one over it. So is a copy of one from which notices or
// cooldowns were left out, since the next save writes the centre without them; that file stays
// in place until then, so a crash before the save loses nothing either.
std::optional<std::string> restore_centre(App& app, const std::filesystem::path& folder) {
  const auto path = folder / texts::kNotificationsFile;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  std::optional<CenterRead> read;
  if (auto text = read_state_file(path)) {
    if (auto centre = read_center_counting(*text)) read = std::move(*centre);
  }
  if (!read) {
    (void)set_aside_damaged(path, now_unix_ms(app.clock));
    return std::nullopt;
  }
  const std::size_t notices_read = read->center.entries.size();
  Center kept = filter_restored_center(std::move(read->center), now_unix_ms(app.clock));
  if (read->left_out > 0 || kept.entries.size() < notices_read) {
    (void)set_aside_damaged(path, now_unix_ms(app.clock), SetAside::KeepOriginal);
  }
  auto held = app.health.center.lock();
  if (!held) return texts::kNotificationsUnavailable;
  **held = std::move(kept);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> restore_local_state(App& app) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return folder.error();

  // The health cache is read only after good preferences; the notices are read in every case,
  // so that a bad preferences file never costs them. The first failure is the answer.
  auto failure = restore_preferences(app, *folder);
  if (!failure) failure = restore_health_cache(app, *folder);
  auto centre_failure = restore_centre(app, *folder);
  return failure ? failure : centre_failure;
}

}  // namespace kadrel::health
