#pragma once
// The notification centre: the one notice path, the presets, the purge of back-end notices,
// the centre file and the notices visible to the signed-in user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "app/health_records.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

inline constexpr std::size_t kMaxNotices = 50;
inline constexpr std::size_t kMaxCooldownKeys = 256;
inline constexpr std::size_t kMaxKeyBytes = 160;
inline constexpr std::size_t kMaxTitleBytes = 200;
inline constexpr std::size_t kMaxMessageBytes = 2000;
inline constexpr std::uint64_t kCooldownKeyLifetimeMs = 604'800'000;

bool is_section(std::string_view name);
// The preference switch that gates the toasts of a category; none for an unknown category.
std::optional<bool> category_switch(const Preferences& preferences, std::string_view category);

// Adds a notice when it passes every check; every refusal is silent.
void post_notice(App& app, const NoticeRequest& request);
void post_preset_notice(App& app, std::string_view kind, std::string_view key,
                        std::uint64_t cooldown_seconds);
void purge_backend_notices(App& app);
// Writes the centre to "kadrel-notifications.json"; called with the centre lock held. When
// the file would exceed the state-file limit, the oldest notices and then the oldest keys are
// dropped from the centre first, so the newest notice is always written.
Status save_notification_centre(App& app, Center& center);

// A notice is visible when it is local, or when it belongs to the given user.
bool is_visible(const Notice& notice, const std::optional<std::string>& user_id);
// The reply of `kadrel_notifications`: the visible notices, newest first.
Result<Json> visible_notices_json(App& app);

}  // namespace kadrel::health
