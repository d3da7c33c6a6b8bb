#pragma once
// UTF-8 and UTF-16 for the Windows calls, and the handles and buffers they hand back.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/win32.hpp"

namespace kadrel::platform::windows_desktop {

// UTF-8 and UTF-16, the handles and buffers of the Windows calls and the texts of their errors,
// shared with the Windows sources of base and platform.
using win32::descriptor_from_sddl;
using win32::is_valid_utf16;
using win32::LocalBuffer;
using win32::narrow;
using win32::OwnedHandle;
using win32::widen;
using win32::windows_error_text;

// The current user's SID as its string form ("S-1-5-21-..."), empty when it cannot be read.
std::wstring current_user_sid();

}  // namespace kadrel::platform::windows_desktop
