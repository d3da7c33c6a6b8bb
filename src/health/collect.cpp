#include "health/collect.hpp"

#include <optional>

#include "health/texts.hpp"

namespace kadrel::health {
namespace {
__extension__ typedef unsigned __int128 Wide;
}

double free_percent(std::uint64_t free, std::uint64_t total) {
  if (total == 0) return 0;
  // round(free * 10000 / total), halves away from zero, in exact integer arithmetic.
  const Wide scaled = static_cast<Wide>(free) * 20000 + total;
  const Wide hundredths = scaled / (static_cast<Wide>(total) * 2);
  return static_cast<double>(hundredths) / 100.0;
}

std::string first_characters(std::string_view text, std::size_t count) {
  const std::string valid = make_valid_utf8(text);
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < valid.size() && characters < count) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++characters;
  }
  return valid.substr(0, i);
}

Result<DeviceHealth> collect_device_health(platform::SystemFacts& facts, std::uint64_t now_ms) {
  auto memory = facts.memory();
  if (!memory) return fail(texts::kMemoryUnavailable);
  auto version = facts.os_version();
  if (!version) return fail(texts::kVersionUnavailable);
  auto uptime = facts.uptime_seconds();
  if (!uptime) return fail(texts::kUptimeUnavailable);
  auto volumes = facts.fixed_volumes();
  if (!volumes) return fail(texts::kVolumesUnavailable);

  DeviceHealth health;
  health.schemaVersion = 1;
  for (const auto& found : *volumes) {
    if (!found.fixed) continue;
    if (found.total == 0 || found.free > found.total) {
      ++health.unavailableVolumes;
      continue;
    }
    Volume volume;
    volume.id = make_valid_utf8(found.id);
    volume.kind = texts::kVolumeKindFixed;
    volume.totalBytes = found.total;
    volume.freeBytes = found.free;
    volume.freePercent = free_percent(found.free, found.total);
    health.volumes.push_back(std::move(volume));
  }
  // The computer's name, else the host name, else the fixed text.
  std::optional<std::string> name = facts.computer_name();
  if (!name || name->empty()) name = facts.host_name();
  health.deviceName = first_characters(name && !name->empty() ? *name : std::string(texts::kUnknownDevice),
                                       kDeviceNameCharacters);
  health.windowsVersion = make_valid_utf8(*version);
  health.architecture = make_valid_utf8(facts.architecture());
  health.uptimeSeconds = *uptime;
  health.memoryTotalBytes = memory->total;
  health.memoryAvailableBytes = memory->available;
  health.collectedAtMs = now_ms;
  health.backupConfigured = false;
  health.backupStatus = texts::kBackupNotConfigured;
  health.protectionStatus = texts::kProtectionUnknown;
  return health;
}

void apply_pilot_replacement(DeviceHealth& health, const std::optional<std::string>& scenario) {
  if (!scenario) return;
  constexpr std::uint64_t kTotal = 536'870'912'000;
  std::uint64_t free = 0;
  if (*scenario == "STORAGE_WARNING") {
    free = 42'949'672'960;
  } else if (*scenario == "STORAGE_CRITICAL") {
    free = 8'589'934'592;
  } else {
    return;
  }
  health.volumes = {Volume{"Z:", std::string(texts::kVolumeKindFixed), kTotal, free, free_percent(free, kTotal)}};
  health.unavailableVolumes = 0;
}

}  // namespace kadrel::health
