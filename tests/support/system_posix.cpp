#include <cstdlib>

#include "support/system.hpp"

namespace kadrel::testing {

void set_variable(const std::string& name, const char* value) {
  if (value != nullptr) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::optional<std::filesystem::perms> posix_mode(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

}  // namespace kadrel::testing
