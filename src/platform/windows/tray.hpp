#pragma once
// The tray icon in the Windows notification area (Shell_NotifyIconW), and toasts shown as the
// icon's balloon notifications (notifier.hpp). Each icon has a hidden window of the UI thread
// that receives its clicks: the released left button calls `on_left_click` (or opens the menu
// when the description asks for it), the right button opens the menu built from the
// description. The icon is added again when Explorer re-creates the taskbar ("TaskbarCreated").
// The installer hand-over takes the icons out of the notification area (HeldResource).
#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/facilities.hpp"
#include "platform/windows/held_resource.hpp"

namespace kadrel::platform::windows_desktop {

inline constexpr const char* kTrayHostMissing = "Aucune zone de notification sur ce bureau";
inline constexpr const char* kTrayBuildFailed = "L’icône de notification n’a pas pu être créée";
inline constexpr const char* kTrayMissing = "Icône de notification introuvable";

// The message the icon's window receives for the icon's events.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 0x52;

// The UTF-16 copy of a text cut to fit a field of `capacity` units with its terminating NUL,
// never inside a surrogate pair.
std::wstring fit_field(std::string_view text, std::size_t capacity);

// An icon handle made of an RGBA image; null when the image is malformed.
HICON icon_from_rgba(const RgbaImage& image);

class WindowsTray final : public Tray, public HeldResource {
 public:
  // `default_image` serves an icon described without one; without either, the program's own
  // icon resource (or the system's application icon). `balloon_patience`: how long a balloon
  // whose end the system does not report holds the next ones back (by default a minute more
  // than the system shows a notification).
  explicit WindowsTray(std::optional<RgbaImage> default_image = std::nullopt,
                       std::optional<std::chrono::milliseconds> balloon_patience = std::nullopt);
  ~WindowsTray() override;

  // On the UI thread: the window and its messages belong to the calling thread.
  Status build(const TrayDescription& description, std::function<void(std::string id)> on_menu,
               std::function<void()> on_left_click) override;
  bool exists(std::string_view id) const override;
  Status set_tooltip(std::string_view id, std::string_view tooltip) override;

  // Shows a balloon on the icon; `on_click` runs on the UI thread when the user clicks it. The
  // system holds one balloon of the icon at a time: a new one waits until the one shown was
  // clicked, timed out or closed (the 8 newest wait; at most `balloon_patience` each), so that
  // each click runs its own balloon's action. A balloon that timed out forgets its click.
  Status show_balloon(std::string_view id, const Toast& toast, std::function<void()> on_click);

  // The installer hand-over: every icon leaves the notification area, its balloons dropped;
  // taken back, it is added again.
  void release() override;
  void take_back() override;

  // The icon's window (null for an unknown id), and the menu of its description (the caller
  // destroys it), for diagnostics and tests.
  HWND window(std::string_view id) const;
  HMENU build_menu(std::string_view id) const;

  struct Icon;

 private:
  std::optional<RgbaImage> default_image_;
  std::chrono::milliseconds balloon_patience_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;  // UI thread only
  mutable std::mutex ids_mutex_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace kadrel::platform::windows_desktop
