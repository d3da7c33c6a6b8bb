#include "platform/linux/paths.hpp"

#include <cstdlib>

namespace kadrel::platform::linux_desktop {

Result<std::filesystem::path> XdgPaths::app_data_dir(std::string_view identifier) {
  if (identifier.empty()) return fail("unknown path");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail("unknown path");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

}  // namespace kadrel::platform::linux_desktop
