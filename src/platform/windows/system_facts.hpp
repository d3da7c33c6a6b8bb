#pragma once
// Facts of this Windows computer: the names (the variables COMPUTERNAME and HOSTNAME), the
// version from ntdll's RtlGetVersion (not the manifest-bound GetVersionEx), memory from
// GlobalMemoryStatusEx, uptime from GetTickCount64, the architecture the program is built for,
// and the fixed drives with their sizes and labels.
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

// The fixed drives among `roots`, in their order (`is_fixed`: a root to a bool): measured with
// `measure` (a root to a Result<VolumeFacts>) where it can; one whose measure fails with a size
// of 0, which the collection counts as unavailable, as it does one whose figures are unusable.
template <class IsFixed, class Measure>
std::vector<VolumeFacts> measure_fixed_drives(const std::vector<std::wstring>& roots, IsFixed is_fixed,
                                              Measure measure) {
  std::vector<VolumeFacts> volumes;
  for (const auto& root : roots) {
    if (!is_fixed(root)) continue;
    Result<VolumeFacts> measured = measure(root);
    if (measured) {
      measured->fixed = true;
      volumes.push_back(std::move(*measured));
    } else {
      volumes.push_back(VolumeFacts{drive_id(root), "", 0, 0, true});
    }
  }
  return volumes;
}

// The value of an environment variable as UTF-8: nothing when it is unset, empty or not valid
// Unicode (an unpaired surrogate).
std::optional<std::string> environment_text(const wchar_t* name);

struct WindowsVersion {
  unsigned long major = 0;
  unsigned long minor = 0;
  unsigned long build = 0;
};
std::optional<WindowsVersion> windows_version();

class WindowsSystemFacts final : public SystemFacts {
 public:
  // The variable COMPUTERNAME when it is set to valid Unicode, else nothing (never the name
  // GetComputerNameW gives: the callers have fallbacks of their own).
  std::optional<std::string> computer_name() override;
  // The variable HOSTNAME, under the same condition.
  std::optional<std::string> host_name() override;
  std::string os_name() override;
  // Always "x86_64".
  std::string architecture() override;
  // "Windows <major>.<minor>.<build>".
  std::optional<std::string> os_version() override;
  std::uint32_t logical_processors() override;
  Result<std::uint64_t> uptime_seconds() override;
  Result<MemoryFacts> memory() override;
  std::string system_volume() override;
  Result<VolumeFacts> volume(std::string_view root) override;
  // Every fixed drive, those that cannot be measured with a size of 0 (measure_fixed_drives).
  Result<std::vector<VolumeFacts>> fixed_volumes() override;
};

}  // namespace kadrel::platform::windows_desktop
