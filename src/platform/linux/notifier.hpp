#pragma once
// Desktop notifications through libnotify (the freedesktop notification service). Every text
// is escaped before it reaches the server, which may read markup.
#include <string>

#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

inline constexpr const char* kNotificationFailed = "La notification n’a pas pu être affichée";
inline constexpr const char* kNotificationOpen = "Ouvrir";

// Markup-escaped text (&, <, >, quotes).
std::string escape_markup(std::string_view text);

class LibnotifyNotifier final : public Notifier {
 public:
  // Call on the UI thread: the click actions are delivered there.
  LibnotifyNotifier(std::string app_name, std::string icon_file);
  ~LibnotifyNotifier() override;
  Status show(const Toast& toast, std::function<void()> on_click) override;

 private:
  std::string icon_file_;
  bool ready_ = false;
};

}  // namespace kadrel::platform::linux_desktop
