#include "platform/windows/ui_thread.hpp"

#include <windows.h>

#include <atomic>
#include <memory>

namespace kadrel::platform::windows_desktop {
namespace {

constexpr UINT kRunMessage = WM_APP + 0x51;
std::atomic<DWORD> ui_thread_id{0};
std::atomic<HWND> ui_window{nullptr};

LRESULT CALLBACK ui_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunMessage) {
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
    if (fn && *fn) {
      try {
        (*fn)();
      } catch (...) {
      }
    }
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

bool adopt_ui_thread() {
  if (ui_window.load() != nullptr) return ui_thread_id.load() == ::GetCurrentThreadId();
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = ui_window_procedure;
  type.hInstance = instance;
  type.lpszClassName = L"KadrelUiThread";
  ::RegisterClassExW(&type);
  HWND window = ::CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (window == nullptr) return false;
  ui_thread_id = ::GetCurrentThreadId();
  ui_window = window;
  return true;
}

bool on_ui_thread() { return ui_thread_id.load() != 0 && ui_thread_id.load() == ::GetCurrentThreadId(); }

bool post_to_ui(std::function<void()> fn) {
  HWND window = ui_window.load();
  if (window == nullptr) return false;
  auto* boxed = new std::function<void()>(std::move(fn));
  if (!::PostMessageW(window, kRunMessage, 0, reinterpret_cast<LPARAM>(boxed))) {
    delete boxed;
    return false;
  }
  return true;
}

bool run_on_ui(std::function<void()> fn) {
  if (on_ui_thread()) {
    try {
      fn();
    } catch (...) {
    }
    return true;
  }
  return post_to_ui(std::move(fn));
}

}  // namespace kadrel::platform::windows_desktop
