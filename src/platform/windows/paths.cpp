#include "platform/windows/paths.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "platform/windows/wide.hpp"

namespace kadrel::platform::windows_desktop {

Result<std::filesystem::path> KnownFolderPaths::app_data_dir(std::string_view identifier) {
  // One plain folder name: no separator, drive, stream or parent step.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find_first_of("\\/:*?\"<>|") != std::string_view::npos) {
    return fail("unknown path");
  }
  PWSTR folder = nullptr;
  const HRESULT found = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(found) || folder == nullptr) {
    if (folder != nullptr) ::CoTaskMemFree(folder);
    return fail("unknown path");
  }
  std::filesystem::path root(folder);
  ::CoTaskMemFree(folder);
  if (!root.is_absolute()) return fail("unknown path");
  return root / widen(identifier);
}

}  // namespace kadrel::platform::windows_desktop
