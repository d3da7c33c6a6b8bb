#pragma once
// Facts of this Linux computer: the host's name and kernel, memory from /proc/meminfo, uptime
// from the boot clock, and the fixed volumes (local, non-removable block devices).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

// One line of /proc/self/mountinfo, as far as the volume list needs it.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the mounted part of the file system ("/" unless a bind mount)
  std::string mount_point;  // octal escapes decoded
  std::string fs_type;
};

std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Total and available memory in bytes from the text of /proc/meminfo.
std::optional<MemoryFacts> parse_meminfo(std::string_view text);
// The mounts that are fixed volumes, in mount order, one per device: a whole file system of a
// block device that the kernel reports as fixed (`is_fixed_device` decides from sysfs).
template <class IsFixed>
std::vector<MountEntry> select_fixed_mounts(const std::vector<MountEntry>& mounts, IsFixed is_fixed_device) {
  std::vector<MountEntry> kept;
  for (const auto& mount : mounts) {
    if (mount.major == 0 || mount.root != "/") continue;
    bool seen = false;
    for (const auto& other : kept) seen = seen || (other.major == mount.major && other.minor == mount.minor);
    if (seen || !is_fixed_device(mount.major, mount.minor)) continue;
    kept.push_back(mount);
  }
  return kept;
}

class LinuxSystemFacts final : public SystemFacts {
 public:
  std::optional<std::string> computer_name() override;
  std::string os_name() override;
  std::string architecture() override;
  std::optional<std::string> os_version() override;
  std::uint32_t logical_processors() override;
  Result<std::uint64_t> uptime_seconds() override;
  Result<MemoryFacts> memory() override;
  std::string system_volume() override;
  Result<VolumeFacts> volume(std::string_view root) override;
  Result<std::vector<VolumeFacts>> fixed_volumes() override;
};

}  // namespace kadrel::platform::linux_desktop
