#pragma once
// What the tests ask of the system they run on, each system's part in system_<system>.cpp: the
// process environment, the mode of a file.
#include <filesystem>
#include <optional>
#include <string>

namespace kadrel::testing {

// A variable of the process environment set for one test: as given (none removes it), put back
// as it was at the end.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const char* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

// Sets the variable, or removes it when `value` is null.
void set_variable(const std::string& name, const char* value);

// The POSIX mode of a file (its permission bits), or none on a system without them (Windows,
// where a file takes the access list of its folder).
std::optional<std::filesystem::perms> posix_mode(const std::filesystem::path& path);

}  // namespace kadrel::testing
