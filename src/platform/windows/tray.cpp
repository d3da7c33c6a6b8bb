#include "platform/windows/tray.hpp"

#include <shellapi.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/windows/notifier.hpp"
#include "platform/windows/wide.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

constexpr const wchar_t* kTrayWindowClass = L"KadrelTrayIcon";
// Posted to the icon's window when a balloon was handed to the system: its thread (the owner of
// the window's timers) starts the watch of that balloon.
constexpr UINT kBalloonWatchMessage = WM_APP + 0x53;
constexpr UINT_PTR kBalloonTimer = 1;
// Balloons waiting for the one shown to end; beyond that, the oldest waiting one is dropped.
constexpr std::size_t kWaitingBalloons = 8;

using Clock = std::chrono::steady_clock;

UINT taskbar_created_message() {
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

// How long the system shows a notification (the user's setting, 5 s unless changed, at most
// 300 s), and a minute more.
std::chrono::milliseconds system_balloon_patience() {
  ULONG seconds = 0;
  if (!::SystemParametersInfoW(SPI_GETMESSAGEDURATION, 0, &seconds, 0) || seconds == 0 || seconds > 300) seconds = 5;
  return std::chrono::seconds(seconds + 60);
}

bool is_separator(const TrayMenuItem& item) { return item.separator || (item.id.empty() && item.label.empty()); }

}  // namespace

std::wstring fit_field(std::string_view text, std::size_t capacity) {
  std::wstring wide = widen(text);
  if (capacity == 0) return {};
  if (wide.size() > capacity - 1) {
    std::size_t keep = capacity - 1;
    if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;  // half of a pair
    wide.resize(keep);
  }
  return wide;
}

HICON icon_from_rgba(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > 256 || image.height > 256 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                     nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) {
    if (color != nullptr) ::DeleteObject(color);
    return nullptr;
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 2];      // blue
    out[i + 1] = image.pixels[i + 1];  // green
    out[i + 2] = image.pixels[i];      // red
    out[i + 3] = image.pixels[i + 3];  // alpha
  }
  std::vector<std::uint8_t> empty_mask(((image.width + 15) / 16) * 2 * image.height, 0);
  HBITMAP mask = ::CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, empty_mask.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? ::CreateIconIndirect(&info) : nullptr;
  ::DeleteObject(color);
  if (mask != nullptr) ::DeleteObject(mask);
  return icon;
}

struct WindowsTray::Icon {
  struct Balloon {
    std::uint64_t serial = 0;
    Toast toast;
    std::function<void()> on_click;
  };

  TrayDescription description;
  std::function<void(std::string)> on_menu;
  std::function<void()> on_left_click;
  HWND window = nullptr;
  HICON icon = nullptr;
  bool own_icon = false;
  bool version4 = false;
  std::chrono::milliseconds balloon_patience{0};
  std::mutex mutex;  // what follows: used from any thread
  std::string tooltip;
  bool released = false;  // let go for the installer hand-over: out of the notification area
  // The system says only that "the balloon" was clicked, never which one: it holds at most one
  // balloon of ours at a time, so that a click is that balloon's. The others wait for it to end.
  std::uint64_t serials = 0;
  std::uint64_t shown_serial = 0;  // 0: none in the system's hands
  std::function<void()> shown_click;
  Clock::time_point shown_since;
  std::deque<Balloon> waiting;

  ~Icon() {
    if (window != nullptr) {
      ::KillTimer(window, kBalloonTimer);
      NOTIFYICONDATAW data = base();
      ::Shell_NotifyIconW(NIM_DELETE, &data);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      ::DestroyWindow(window);
    }
    if (own_icon && icon != nullptr) ::DestroyIcon(icon);
  }

  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    return data;
  }

  // Adds the icon to the notification area (at build, and after the taskbar was re-created).
  bool add() {
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon;
    std::wstring tip;
    {
      std::lock_guard<std::mutex> held(mutex);
      tip = fit_field(tooltip, std::size(data.szTip));
    }
    std::memcpy(data.szTip, tip.c_str(), (tip.size() + 1) * sizeof(wchar_t));
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) return false;
    data.uVersion = NOTIFYICON_VERSION_4;
    version4 = ::Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    return true;
  }

  // Asks the system to show a balloon; true when it took it. Never under `mutex`: the system
  // may send the window its events meanwhile.
  bool display(const Toast& toast) {
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = icon;
    const std::wstring title = fit_field(toast.title, std::size(data.szInfoTitle));
    const std::wstring body = fit_field(toast.body.empty() ? std::string(" ") : toast.body, std::size(data.szInfo));
    std::memcpy(data.szInfoTitle, title.c_str(), (title.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.szInfo, body.c_str(), (body.size() + 1) * sizeof(wchar_t));
    return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  // Under `mutex`.
  void forget_shown() {
    shown_serial = 0;
    shown_click = nullptr;
  }

  // Any thread: puts the balloon in line and shows the oldest waiting one when none of ours is
  // up. Fails when this balloon is shown at once and the system refuses it.
  Status show_or_wait(Toast toast, std::function<void()> on_click) {
    std::uint64_t serial = 0;
    {
      std::lock_guard<std::mutex> held(mutex);
      if (released) return fail(kNotificationFailed);
      // One whose end the system never reported (it may keep balloons back) no longer holds
      // the others up.
      if (shown_serial != 0 && Clock::now() - shown_since >= balloon_patience) forget_shown();
      serial = ++serials;
      waiting.push_back(Balloon{serial, std::move(toast), std::move(on_click)});
      if (waiting.size() > kWaitingBalloons) waiting.pop_front();
    }
    if (show_next(serial)) return fail(kNotificationFailed);
    return ok();
  }

  // Any thread: hands the oldest waiting balloon to the system when none of ours is up; one it
  // refuses is dropped and the next one tried. True when it refused the balloon `serial`.
  bool show_next(std::uint64_t serial = 0) {
    bool refused = false;
    for (;;) {
      Balloon next;
      {
        std::lock_guard<std::mutex> held(mutex);
        if (released || shown_serial != 0 || waiting.empty()) return refused;
        next = std::move(waiting.front());
        waiting.pop_front();
        shown_serial = next.serial;
        shown_click = std::move(next.on_click);
        shown_since = Clock::now();
      }
      if (display(next.toast)) {
        ::PostMessageW(window, kBalloonWatchMessage, 0, 0);
        return refused;
      }
      std::lock_guard<std::mutex> held(mutex);
      if (shown_serial == next.serial) forget_shown();
      refused = refused || next.serial == serial;
    }
  }

  // UI thread: the balloon in the system's hands ended (clicked when `clicked`).
  void balloon_ended(bool clicked) {
    std::function<void()> click;
    {
      std::lock_guard<std::mutex> held(mutex);
      if (shown_serial == 0) return;
      if (clicked) click = std::move(shown_click);
      forget_shown();
    }
    ::KillTimer(window, kBalloonTimer);
    if (click) click();
    show_next();
  }

  // UI thread: the watch of the balloon shown; past its patience it counts as ended.
  void watch_balloon() {
    std::chrono::milliseconds left{0};
    {
      std::lock_guard<std::mutex> held(mutex);
      if (shown_serial == 0) {
        ::KillTimer(window, kBalloonTimer);
        return;
      }
      left = balloon_patience - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shown_since);
    }
    if (left.count() > 0) {
      ::SetTimer(window, kBalloonTimer, static_cast<UINT>(left.count()), nullptr);
      return;
    }
    balloon_ended(false);
  }

  // The installer hand-over: the icon, and its balloon with it, leave the notification area.
  void release() {
    {
      std::lock_guard<std::mutex> held(mutex);
      if (released) return;
      released = true;
      forget_shown();
      waiting.clear();
    }
    NOTIFYICONDATAW data = base();
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }

  void take_back() {
    {
      std::lock_guard<std::mutex> held(mutex);
      if (!released) return;
      released = false;
    }
    add();
  }

  void show_menu(int x, int y) {
    HMENU menu = make_menu();
    if (menu == nullptr) return;
    // Without the foreground the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(window);
    const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                       (::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    const int chosen = static_cast<int>(::TrackPopupMenuEx(menu, flags, x, y, window, nullptr));
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (chosen > 0 && static_cast<std::size_t>(chosen) <= description.menu.size() && on_menu) {
      const TrayMenuItem& item = description.menu[static_cast<std::size_t>(chosen) - 1];
      if (!is_separator(item) && item.enabled) on_menu(item.id);
    }
  }

  HMENU make_menu() const {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return nullptr;
    UINT command = 0;
    for (const auto& item : description.menu) {
      ++command;  // the position of the item, from 1: 0 means nothing chosen
      if (is_separator(item)) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      std::wstring label = widen(item.label);
      // A lone "&" would underline the next letter.
      std::wstring escaped;
      for (wchar_t c : label) {
        if (c == L'&') escaped.push_back(L'&');
        escaped.push_back(c);
      }
      ::AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), command, escaped.c_str());
    }
    return menu;
  }

  void on_event(WPARAM wparam, LPARAM lparam) {
    const UINT event = version4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
    POINT at{};
    if (version4) {
      at.x = static_cast<short>(LOWORD(wparam));
      at.y = static_cast<short>(HIWORD(wparam));
    } else {
      ::GetCursorPos(&at);
    }
    switch (event) {
      case WM_LBUTTONUP:
        if (description.menu_on_left_click) {
          show_menu(at.x, at.y);
        } else if (on_left_click) {
          on_left_click();
        }
        break;
      case WM_CONTEXTMENU:
        show_menu(at.x, at.y);
        break;
      case WM_RBUTTONUP:
        if (!version4) show_menu(at.x, at.y);  // version 4 follows it with WM_CONTEXTMENU
        break;
      case NIN_BALLOONSHOW: {
        // Its time on screen starts now, also when the system kept it back behind another's.
        std::lock_guard<std::mutex> held(mutex);
        if (shown_serial != 0) shown_since = Clock::now();
        break;
      }
      case NIN_BALLOONUSERCLICK:
        balloon_ended(true);
        break;
      case NIN_BALLOONTIMEOUT:
      case NIN_BALLOONHIDE:
        balloon_ended(false);
        break;
      default:
        break;
    }
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Icon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      if (message == kTrayCallbackMessage) {
        try {
          self->on_event(wparam, lparam);
        } catch (...) {
        }
        return 0;
      }
      if (message == kBalloonWatchMessage || (message == WM_TIMER && wparam == kBalloonTimer)) {
        try {
          self->watch_balloon();
        } catch (...) {
        }
        return 0;
      }
      if (message == taskbar_created_message() && message != 0) {
        bool released = false;
        {
          std::lock_guard<std::mutex> held(self->mutex);
          released = self->released;
        }
        if (!released) self->add();
        return 0;
      }
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
};

WindowsTray::WindowsTray(std::optional<RgbaImage> default_image,
                         std::optional<std::chrono::milliseconds> balloon_patience)
    : default_image_(std::move(default_image)), balloon_patience_(balloon_patience.value_or(system_balloon_patience())) {}

WindowsTray::~WindowsTray() {
  std::lock_guard<std::mutex> held(ids_mutex_);
  icons_.clear();
  ids_.clear();
}

Status WindowsTray::build(const TrayDescription& description, std::function<void(std::string id)> on_menu,
                          std::function<void()> on_left_click) {
  if (description.id.empty() || exists(description.id)) return fail(kTrayBuildFailed);
  if (::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) return fail(kTrayHostMissing);

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = Icon::procedure;
  type.hInstance = instance;
  type.lpszClassName = kTrayWindowClass;
  ::RegisterClassExW(&type);
  taskbar_created_message();

  auto icon = std::make_unique<Icon>();
  icon->description = description;
  icon->tooltip = description.tooltip;
  icon->on_menu = std::move(on_menu);
  icon->on_left_click = std::move(on_left_click);
  icon->balloon_patience = balloon_patience_;
  const std::optional<RgbaImage>& image = description.image ? description.image : default_image_;
  if (image) {
    icon->icon = icon_from_rgba(*image);
    icon->own_icon = icon->icon != nullptr;
  }
  if (icon->icon == nullptr) icon->icon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (icon->icon == nullptr) icon->icon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  // A hidden top-level window: message-only windows never hear the "TaskbarCreated" broadcast.
  icon->window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                   instance, nullptr);
  if (icon->window == nullptr) return fail(kTrayBuildFailed);
  ::SetWindowLongPtrW(icon->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(icon.get()));
  if (!icon->add()) {
    ::SetWindowLongPtrW(icon->window, GWLP_USERDATA, 0);
    ::DestroyWindow(icon->window);
    icon->window = nullptr;
    return fail(kTrayBuildFailed);
  }
  std::lock_guard<std::mutex> held(ids_mutex_);
  ids_.insert(description.id);
  icons_.emplace(description.id, std::move(icon));
  return ok();
}

bool WindowsTray::exists(std::string_view id) const {
  std::lock_guard<std::mutex> held(ids_mutex_);
  return ids_.contains(id);
}

Status WindowsTray::set_tooltip(std::string_view id, std::string_view tooltip) {
  std::lock_guard<std::mutex> held(ids_mutex_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return fail(kTrayMissing);
  Icon& icon = *found->second;
  {
    std::lock_guard<std::mutex> text(icon.mutex);
    icon.tooltip = std::string(tooltip);
  }
  NOTIFYICONDATAW data = icon.base();
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  const std::wstring tip = fit_field(tooltip, std::size(data.szTip));
  std::memcpy(data.szTip, tip.c_str(), (tip.size() + 1) * sizeof(wchar_t));
  if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) return fail(kTrayBuildFailed);
  return ok();
}

Status WindowsTray::show_balloon(std::string_view id, const Toast& toast, std::function<void()> on_click) {
  Icon* icon = nullptr;
  {
    // An icon lives as long as the tray: the system is asked without the lock of the list.
    std::lock_guard<std::mutex> held(ids_mutex_);
    auto found = icons_.find(id);
    if (found == icons_.end()) return fail(kNotificationFailed);
    icon = found->second.get();
  }
  return icon->show_or_wait(toast, std::move(on_click));
}

void WindowsTray::release() {
  std::lock_guard<std::mutex> held(ids_mutex_);
  for (auto& [id, icon] : icons_) icon->release();
}

void WindowsTray::take_back() {
  std::lock_guard<std::mutex> held(ids_mutex_);
  for (auto& [id, icon] : icons_) icon->take_back();
}

HWND WindowsTray::window(std::string_view id) const {
  std::lock_guard<std::mutex> held(ids_mutex_);
  auto found = icons_.find(id);
  return found == icons_.end() ? nullptr : found->second->window;
}

HMENU WindowsTray::build_menu(std::string_view id) const {
  std::lock_guard<std::mutex> held(ids_mutex_);
  auto found = icons_.find(id);
  return found == icons_.end() ? nullptr : found->second->make_menu();
}

}  // namespace kadrel::platform::windows_desktop
