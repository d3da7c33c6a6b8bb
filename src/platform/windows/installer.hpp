#pragma once
// The installer hand-over on Windows: the verified installer is written into a folder created
// new with an access list that admits the current user alone; the tray icon and the
// single-instance objects are let go (held_resource.hpp); the installer is started through the
// shell (ShellExecuteExW: the program itself, never a command interpreter, its passive argument
// quoted), so that an installer that asks for elevation gets it; and the process then ends at
// once with exit code 0. When the installer cannot start, what was let go is taken back.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/facilities.hpp"
#include "platform/windows/held_resource.hpp"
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

  // What the hand-over lets go before the installer starts, in this order (taken back in the
  // reverse order); none by default.
  void release_before_start(std::vector<HeldResource*> held);

  Status launch_and_exit(std::span<const std::uint8_t> installer, std::string_view file_name) override;

  // The steps, each usable alone. `stage` writes the bytes as `file_name` (a program: it ends
  // with ".exe") inside a new private folder and gives the file's path.
  Result<std::filesystem::path> stage(std::span<const std::uint8_t> installer, std::string_view file_name) const;
  // Starts the program through the shell; gives the process handle once it was created.
  Result<OwnedHandle> start_detached(const std::filesystem::path& program) const;
  // The parameters it is started with: the arguments, each quoted as the program reads it back.
  std::wstring parameters() const;

 private:
  std::filesystem::path parent_;
  std::vector<std::string> arguments_;
  std::vector<HeldResource*> held_;
};

}  // namespace kadrel::platform::windows_desktop
