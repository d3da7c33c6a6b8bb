#pragma once
// Facts of this Windows computer: the version from ntdll's RtlGetVersion (not the manifest-bound
// GetVersionEx), memory from GlobalMemoryStatusEx, uptime from GetTickCount64, the native
// architecture, and the fixed drives with their sizes and labels.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/facilities.hpp"

namespace kadrel::platform::windows_desktop {

inline constexpr const char* kMemoryUnavailable = "Mémoire indisponible.";
inline constexpr const char* kVersionUnavailable = "Version Windows indisponible.";
inline constexpr const char* kVolumesUnavailable = "Liste des volumes indisponible.";

// The drive roots of a GetLogicalDriveStringsW answer, in order, empty pieces skipped.
std::vector<std::wstring> split_drive_strings(std::wstring_view units);
// A drive root as an id: every trailing backslash removed ("C:\" gives "C:").
std::string drive_id(std::wstring_view root);

struct WindowsVersion {
  unsigned long major = 0;
  unsigned long minor = 0;
  unsigned long build = 0;
};
std::optional<WindowsVersion> windows_version();

class WindowsSystemFacts final : public SystemFacts {
 public:
  std::optional<std::string> computer_name() override;
  std::string os_name() override;
  std::string architecture() override;
  // "Windows <major>.<minor>.<build>".
  std::optional<std::string> os_version() override;
  std::uint32_t logical_processors() override;
  Result<std::uint64_t> uptime_seconds() override;
  Result<MemoryFacts> memory() override;
  std::string system_volume() override;
  Result<VolumeFacts> volume(std::string_view root) override;
  // The fixed drives that can be measured (a total above zero, free space within it).
  Result<std::vector<VolumeFacts>> fixed_volumes() override;
};

}  // namespace kadrel::platform::windows_desktop
