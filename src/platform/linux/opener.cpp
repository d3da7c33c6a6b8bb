#include "platform/linux/opener.hpp"

#include <gio/gio.h>

namespace kadrel::platform::linux_desktop {

Status GioOpener::open_url(std::string_view url) {
  const std::string text(url);
  if (!(text.starts_with("https://") || text.starts_with("http://") ||
        text.starts_with("mailto:") || text.starts_with("tel:"))) {
    return fail(kOpenFailed, "adresse refusée");
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string cause = error != nullptr ? error->message : "";
    g_clear_error(&error);
    return fail(kOpenFailed, cause);
  }
  return ok();
}

}  // namespace kadrel::platform::linux_desktop
