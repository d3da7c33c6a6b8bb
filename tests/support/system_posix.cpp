#include <cstdlib>
#include <string>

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

bool trust_in_user_store(const std::string&) { return true; }

bool under_wine() { return false; }

ScopedUserProxy::ScopedUserProxy(const std::string& proxy) {
  if (const char* before = std::getenv("https_proxy")) before_ = before;
  set_variable("https_proxy", ("http://" + proxy).c_str());
}

ScopedUserProxy::~ScopedUserProxy() { set_variable("https_proxy", before_ ? before_->c_str() : nullptr); }

}  // namespace kadrel::testing
