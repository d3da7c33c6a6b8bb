#pragma once
// The installer hand-over on Linux: the verified installer is written into a new folder only
// the user can open, started detached (its own session, no command shell, standard input from
// /dev/null) with its passive arguments, and the process then ends at once with exit code 0,
// without running exit handlers over locks other threads may hold.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/result.hpp"
#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

// The passive install mode: the installer runs unattended and shows only its progress.
inline const std::vector<std::string>& passive_installer_arguments() {
  static const std::vector<std::string> arguments{"/P"};
  return arguments;
}

class LinuxInstallerLauncher final : public InstallerLauncher {
 public:
  // `parent`: where the private folder is made (the system's temporary folder when empty).
  explicit LinuxInstallerLauncher(std::filesystem::path parent = {},
                                  std::vector<std::string> arguments = passive_installer_arguments());

  Status launch_and_exit(std::span<const std::uint8_t> installer, std::string_view file_name) override;

  // The two steps, each usable alone. `stage` writes the bytes, owner-only and executable, as
  // `file_name` inside a new private folder and gives the file's path.
  Result<std::filesystem::path> stage(std::span<const std::uint8_t> installer, std::string_view file_name) const;
  // Starts the file detached; succeeds once the program image has been started.
  Result<pid_t> start_detached(const std::filesystem::path& program) const;

 private:
  std::filesystem::path parent_;
  std::vector<std::string> arguments_;
};

}  // namespace kadrel::platform::linux_desktop
