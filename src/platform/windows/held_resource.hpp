#pragma once
// What the running program holds that an installer must find free: the tray icon, which the
// notification area would keep showing after the process ended, and the single-instance mutex
// and pipe, through which the installer, or the program it starts again, would take the ending
// process for a running one. The installer hand-over lets them go just before the installer
// starts, and takes them back when it could not start.

namespace kadrel::platform::windows_desktop {

class HeldResource {
 public:
  virtual ~HeldResource() = default;
  virtual void release() = 0;
  virtual void take_back() = 0;
};

}  // namespace kadrel::platform::windows_desktop
