#pragma once
// The program's default window icon: its own icon group 32512 at the system's icon size, as an
// RGBA image for the windows and the tray. Nothing when the module has no such icon, when it is
// monochrome or when its bitmaps cannot be read; the start goes on without it.
#include <windows.h>

#include <optional>

#include "platform/facilities.hpp"

namespace kadrel::platform::windows_desktop {

inline constexpr int kProgramIconGroup = 32512;

// `module` null: the running program.
std::optional<RgbaImage> load_program_icon(HMODULE module = nullptr);

}  // namespace kadrel::platform::windows_desktop
