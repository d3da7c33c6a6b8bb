#include <cstdlib>

#include "support/system.hpp"

namespace kadrel::testing {

void set_variable(const std::string& name, const char* value) {
  // An empty value removes the variable.
  ::_putenv_s(name.c_str(), value != nullptr ? value : "");
}

std::optional<std::filesystem::perms> posix_mode(const std::filesystem::path&) { return std::nullopt; }

}  // namespace kadrel::testing
