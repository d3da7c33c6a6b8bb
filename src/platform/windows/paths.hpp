#pragma once
#include "platform/facilities.hpp"

namespace kadrel::platform::windows_desktop {

// %LOCALAPPDATA%\<identifier>, the folder found through the known-folder interface
// (FOLDERID_LocalAppData), never through the environment.
class KnownFolderPaths final : public Paths {
 public:
  Result<std::filesystem::path> app_data_dir(std::string_view identifier) override;
};

}  // namespace kadrel::platform::windows_desktop
