#pragma once
// Opens a web address in the user's default browser through GIO; no command shell is involved.
#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

inline constexpr const char* kOpenFailed = "Le lien n’a pas pu être ouvert";

class GioOpener final : public Opener {
 public:
  Status open_url(std::string_view url) override;
};

}  // namespace kadrel::platform::linux_desktop
