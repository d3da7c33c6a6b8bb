#include "platform/windows/system_facts.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

std::vector<std::wstring> split_drive_strings(std::wstring_view units) {
  std::vector<std::wstring> roots;
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = units.find(L'\0', start);
    if (end == std::wstring_view::npos) end = units.size();
    if (end > start) roots.emplace_back(units.substr(start, end - start));
    start = end + 1;
  }
  return roots;
}

std::string drive_id(std::wstring_view root) {
  while (!root.empty() && root.back() == L'\\') root.remove_suffix(1);
  return narrow(root);
}

std::optional<std::string> environment_text(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  if (!is_valid_utf16(value)) return std::nullopt;
  return narrow(value);
}

std::optional<WindowsVersion> windows_version() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  auto rtl_get_version =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (rtl_get_version == nullptr) return std::nullopt;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;  // the basic structure, 276 bytes
  if (rtl_get_version(&info) < 0) return std::nullopt;
  return WindowsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

std::optional<std::string> WindowsSystemFacts::computer_name() { return environment_text(L"COMPUTERNAME"); }

std::optional<std::string> WindowsSystemFacts::host_name() { return environment_text(L"HOSTNAME"); }

std::string WindowsSystemFacts::os_name() { return "Windows"; }

// The program is built for 64-bit x86 alone, and says so also where Windows runs it under
// emulation (on an ARM64 computer).
std::string WindowsSystemFacts::architecture() { return "x86_64"; }

std::optional<std::string> WindowsSystemFacts::os_version() {
  auto version = windows_version();
  if (!version) return std::nullopt;
  return "Windows " + std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
         std::to_string(version->build);
}

std::uint32_t WindowsSystemFacts::logical_processors() {
  const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count == 0 ? 1 : count;
}

Result<std::uint64_t> WindowsSystemFacts::uptime_seconds() { return ::GetTickCount64() / 1000; }

Result<MemoryFacts> WindowsSystemFacts::memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return fail(kMemoryUnavailable);
  return MemoryFacts{status.ullTotalPhys, status.ullAvailPhys};
}

std::string WindowsSystemFacts::system_volume() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemWindowsDirectoryW(folder, MAX_PATH + 1);
  if (length >= 3 && length <= MAX_PATH && folder[1] == L':') return narrow(std::wstring_view(folder, 2)) + "\\";
  return "C:\\";
}

Result<VolumeFacts> WindowsSystemFacts::volume(std::string_view root) {
  std::wstring wide_root = widen(root);
  if (wide_root.empty()) return fail("volume unknown");
  if (wide_root.back() != L'\\') wide_root.push_back(L'\\');
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (!::GetDiskFreeSpaceExW(wide_root.c_str(), &available, &total, nullptr)) {
    return fail(windows_error_text(::GetLastError()));
  }
  VolumeFacts facts;
  facts.id = drive_id(wide_root);
  facts.total = total.QuadPart;
  facts.free = available.QuadPart;
  facts.fixed = ::GetDriveTypeW(wide_root.c_str()) == DRIVE_FIXED;
  wchar_t label[MAX_PATH + 1] = {};
  if (::GetVolumeInformationW(wide_root.c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0)) {
    facts.label = narrow(label);
  }
  return facts;
}

Result<std::vector<VolumeFacts>> WindowsSystemFacts::fixed_volumes() {
  wchar_t units[256] = {};
  const DWORD length = ::GetLogicalDriveStringsW(256, units);
  if (length == 0 || length >= 256) return fail(kVolumesUnavailable);
  return measure_fixed_drives(
      split_drive_strings(std::wstring_view(units, length)),
      [](const std::wstring& root) { return ::GetDriveTypeW(root.c_str()) == DRIVE_FIXED; },
      [this](const std::wstring& root) { return volume(narrow(root)); });
}

}  // namespace kadrel::platform::windows_desktop
