#pragma once
// What the tests ask of the system they run on, each system's part in system_<system>.cpp: the
// process environment, the mode of a file, the user's own store of roots and proxy settings.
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

// Makes the system's store of the current user trust the CA of `pem_file`, as a company's or
// another program's root is trusted there (Windows: the user's root store); true when it does.
// On Linux the tests leave the machine's store alone and make one of their own where they need
// it, so nothing is changed there and true is returned.
bool trust_in_user_store(const std::string& pem_file);

// True when the tests run under Wine rather than on Windows or Linux: where its system
// libraries lack what Windows has, a test says what Wine gives instead.
bool under_wine();

// The current user's proxy for https addresses, set as the system keeps it ("host:port", with
// loopback addresses through it too) for one test and put back as it was at the end: on Windows
// the user's proxy settings, on Linux the https_proxy variable libcurl reads.
class ScopedUserProxy {
 public:
  explicit ScopedUserProxy(const std::string& proxy);
  ~ScopedUserProxy();
  ScopedUserProxy(const ScopedUserProxy&) = delete;
  ScopedUserProxy& operator=(const ScopedUserProxy&) = delete;

 private:
  std::optional<std::string> before_;  // the system's own record of the settings
};

}  // namespace kadrel::testing
