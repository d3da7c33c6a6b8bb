#pragma once
// Preferences: validation, the save with launch at login, and the two page commands.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "app/health_records.hpp"
#include "app/command_call.hpp"
#include "platform/facilities.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

inline constexpr std::uint64_t kMinCollectionInterval = 60;
inline constexpr std::uint64_t kMaxCollectionInterval = 3600;
inline constexpr std::uint64_t kMaxSnoozeLeadMs = 2'678'400'000;

Status validate_preferences(const Preferences& preferences, std::uint64_t now_ms);
Result<bool> read_autostart(platform::Autostart* service);
Status apply_autostart(platform::Autostart* service, bool enabled);
// Keeps a copy ("<name>.damaged-<ms>") of a preferences file that cannot be used (unreadable,
// too large, not preferences, or preferences that fail validation) before anything replaces
// it; the file itself stays. Fails with "État local non enregistré." when no copy can be made.
Status keep_unusable_preferences(const std::filesystem::path& path, std::uint64_t now_ms);
// Validates, keeps a copy of an unusable file, applies launch at login, writes the file; puts
// launch at login back when the file cannot be written.
Status save_preferences(const std::filesystem::path& path, const Preferences& preferences,
                        platform::Autostart* service, std::uint64_t now_ms);

// Whether a change from the stored record needs a connected account.
bool change_needs_account(const Preferences& stored, const Preferences& wanted);

// Awaits a profile refresh and answers the account's `connected` flag, or the refresh's
// sentence.
using AccountCheck = std::function<Task<Result<bool>>(App&)>;

Reply preferences_reply(App& app);
Task<Reply> set_preferences(App& app, Json preferences, AccountCheck check);

}  // namespace kadrel::health
