#pragma once
// Opens a web address in the user's default browser with ShellExecuteW. Only https addresses
// are handed over: anything else could name a local file or program that the shell would run.
#include <string_view>

#include "platform/facilities.hpp"

namespace kadrel::platform::windows_desktop {

inline constexpr const char* kOpenFailed = "Le lien n’a pas pu être ouvert";

// An absolute https address with a host, without user information, spaces, control characters
// or backslashes, of at most 2,048 bytes.
bool openable_https_address(std::string_view url);

class ShellOpener final : public Opener {
 public:
  Status open_url(std::string_view url) override;
};

}  // namespace kadrel::platform::windows_desktop
