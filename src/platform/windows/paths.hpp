#pragma once
#include "platform/facilities.hpp"

namespace kadrel::platform::windows_desktop {

// %APPDATA%\<identifier>: the user's roaming application data folder, found through the
// known-folder interface (FOLDERID_RoamingAppData), never through the environment.
class KnownFolderPaths final : public Paths {
 public:
  Result<std::filesystem::path> app_data_dir(std::string_view identifier) override;
};

}  // namespace kadrel::platform::windows_desktop
