#pragma once
// The installer hand-over on Windows: the verified installer is written into a folder created
// new with an access list that admits the current user alone, started with CreateProcessW (the
// program itself, never a shell, quoted path, no inherited handles) with its passive argument,
// and the process then ends at once with exit code 0.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/facilities.hpp"
#include "platform/windows/wide.hpp"

namespace kadrel::platform::windows_desktop {

// The passive install mode: the installer runs unattended and shows only its progress.
inline const std::vector<std::string>& passive_installer_arguments() {
  static const std::vector<std::string> arguments{"/P"};
  return arguments;
}

class WindowsInstallerLauncher final : public InstallerLauncher {
 public:
  // `parent`: where the private folder is made (the user's temporary folder when empty).
  explicit WindowsInstallerLauncher(std::filesystem::path parent = {},
                                    std::vector<std::string> arguments = passive_installer_arguments());

  Status launch_and_exit(std::span<const std::uint8_t> installer, std::string_view file_name) override;

  // The two steps, each usable alone. `stage` writes the bytes as `file_name` inside a new
  // private folder and gives the file's path.
  Result<std::filesystem::path> stage(std::span<const std::uint8_t> installer, std::string_view file_name) const;
  // Starts the program; gives the process handle once it was created.
  Result<OwnedHandle> start_detached(const std::filesystem::path& program) const;
  // The command line it is started with: the quoted path, then the arguments.
  std::wstring command_line(const std::filesystem::path& program) const;

 private:
  std::filesystem::path parent_;
  std::vector<std::string> arguments_;
};

}  // namespace kadrel::platform::windows_desktop
