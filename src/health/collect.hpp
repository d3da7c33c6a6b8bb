#pragma once
// Health collection from the facts of the computer, and the staging replacement of its volumes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "app/health_records.hpp"
#include "platform/facilities.hpp"

namespace kadrel::health {

inline constexpr std::size_t kDeviceNameCharacters = 100;

// One fresh record, or the sentence of the first fact it cannot do without. Blocking: run it on
// the blocking pool.
Result<DeviceHealth> collect_device_health(platform::SystemFacts& facts, std::uint64_t now_ms);

// free / total as a percentage with at most two decimals (halves away from zero).
double free_percent(std::uint64_t free, std::uint64_t total);
// The first `count` Unicode scalar values of a text made valid UTF-8.
std::string first_characters(std::string_view text, std::size_t count);
// Under the two storage scenarios the volumes become one fixed "Z:" volume.
void apply_pilot_replacement(DeviceHealth& health, const std::optional<std::string>& scenario);

}  // namespace kadrel::health
