#pragma once
// The start-up restore: its rules as plain functions (the restore itself is in services.hpp).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/health_records.hpp"

namespace kadrel::health {

inline constexpr std::uint64_t kHealthLeadMs = 60'000;
inline constexpr std::uint64_t kHealthMaxAgeMs = 86'400'000;

// Launch at login on the first start: off when the marker's trimmed text is "0" or when
// "--no-autostart" is among the arguments.
bool first_start_autostart(const std::filesystem::path& folder, const std::vector<std::string>& args);
// A restored notice is kept when its section is known and its title at most 200 bytes.
bool is_valid_notice(const Notice& notice);
Center filter_restored_center(Center center, std::uint64_t now_ms);
bool is_fresh_health(const DeviceHealth& health, std::uint64_t now_ms);

}  // namespace kadrel::health
