#include "health/preferences.hpp"

#include "base/files.hpp"
#include "health/set_aside.hpp"
#include "health/texts.hpp"
#include "app/app.hpp"
#include "app/command_call.hpp"
#include "app/core.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::health {
namespace {

// A record the body cannot read answers the bridge's own argument error.
constexpr std::string_view kCommand = "kadrel_set_preferences";
constexpr std::string_view kArgument = "preferences";

}  // namespace

Status validate_preferences(const Preferences& p, std::uint64_t now_ms) {
  const std::uint64_t snooze_limit =
      now_ms > UINT64_MAX - kMaxSnoozeLeadMs ? UINT64_MAX : now_ms + kMaxSnoozeLeadMs;
  if (p.version != 1 || p.collectionIntervalSeconds < kMinCollectionInterval ||
      p.collectionIntervalSeconds > kMaxCollectionInterval ||
      p.backupReminderSnoozedUntilMs > snooze_limit) {
    return fail(texts::kPreferencesInvalid);
  }
  return ok();
}

Result<bool> read_autostart(platform::Autostart* service) {
  if (service == nullptr) return fail(texts::kAutostartUnreadable);
  auto enabled = service->is_enabled();
  if (!enabled) return fail(texts::kAutostartUnreadable);
  return *enabled;
}

Status apply_autostart(platform::Autostart* service, bool enabled) {
  if (service == nullptr) return fail(texts::kAutostartNotApplied);
  auto done = enabled ? service->enable() : service->disable();
  if (!done) return fail(texts::kAutostartNotApplied);
  return ok();
}

Status keep_unusable_preferences(const std::filesystem::path& path, std::uint64_t now_ms) {
  // Only a regular file holds anything to keep: a link standing there is replaced, never
  // followed, and its target is left as it is.
  std::error_code error;
  if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::regular) return ok();
  if (auto bytes = read_file_capped(path, kStateFileLimit)) {
    auto read = read_preferences_text(as_text(*bytes));
    if (read && validate_preferences(*read, now_ms)) return ok();
  } else if (bytes.error().kind == ReadError::Missing) {
    return ok();
  }
  if (!set_aside_damaged(path, now_ms, SetAside::KeepOriginal)) return fail(kStateNotSaved);
  return ok();
}

Status save_preferences(const std::filesystem::path& path, const Preferences& preferences,
                        platform::Autostart* service, std::uint64_t now_ms) {
  if (auto valid = validate_preferences(preferences, now_ms); !valid) return valid;
  if (auto kept = keep_unusable_preferences(path, now_ms); !kept) return kept;
  auto previous = read_autostart(service);
  if (!previous) return fail(previous.error());
  if (auto applied = apply_autostart(service, preferences.autostart); !applied) return applied;
  auto bytes = dump_json(preferences_json(preferences));
  Status written = bytes ? write_state_bytes(path, *bytes) : Status(fail(texts::kSaveImpossible));
  if (!written) {
    (void)apply_autostart(service, *previous);
    return written;
  }
  return ok();
}

bool change_needs_account(const Preferences& stored, const Preferences& wanted) {
  return (wanted.healthSharingEnabled && !stored.healthSharingEnabled) ||
         wanted.collectionIntervalSeconds != stored.collectionIntervalSeconds ||
         wanted.backupReminderSnoozedUntilMs != stored.backupReminderSnoozedUntilMs;
}

Reply preferences_reply(App& app) {
  Preferences copy;
  {
    auto preferences = app.health.preferences.lock();
    if (!preferences) return fail(texts::kPreferencesUnavailable);
    copy = **preferences;
  }
  auto live = read_autostart(app.platform.autostart);
  if (!live) return fail(live.error());
  copy.autostart = *live;
  return preferences_json(copy);
}

Task<Reply> set_preferences(App& app, Json argument, AccountCheck check) {
  auto wanted = read_preferences(argument);
  if (!wanted) co_return fail(argument_error(kCommand, kArgument, wanted.error()));
  if (auto valid = validate_preferences(*wanted, now_unix_ms(app.clock)); !valid) {
    co_return fail(valid.error());
  }
  Preferences stored;
  {
    auto preferences = app.health.preferences.lock();
    if (!preferences) co_return fail(texts::kPreferencesUnavailable);
    stored = **preferences;
  }
  if (change_needs_account(stored, *wanted)) {
    auto connected = co_await check(app);
    if (!connected) co_return fail(connected.error());
    if (!*connected) co_return fail(texts::kPreferencesNeedAccount);
  }
  {
    auto preferences = app.health.preferences.lock();
    if (!preferences) co_return fail(texts::kPreferencesUnavailable);
    auto folder = ensure_app_data_dir(app);
    if (!folder) co_return fail(folder.error());
    auto saved = save_preferences(*folder / texts::kPreferencesFile, *wanted, app.platform.autostart,
                                  now_unix_ms(app.clock));
    if (!saved) co_return fail(saved.error());
    **preferences = *wanted;
    technical::record_diagnostic(app, texts::kEventAutostart,
                                 wanted->autostart ? texts::kOutcomeEnabled : texts::kOutcomeDisabled);
    app.health.revision.fetch_add(1);
  }
  co_return preferences_json(*wanted);
}

}  // namespace kadrel::health
