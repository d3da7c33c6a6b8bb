#pragma once
// What the Windows calls of base, platform and platform/windows share: UTF-8 and UTF-16, the
// handles and buffers the calls hand back, the system's texts of their errors.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace kadrel::win32 {

// UTF-16 of a UTF-8 text; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-8 of a UTF-16 text; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// The text has no unpaired surrogate.
bool is_valid_utf16(std::wstring_view text);

// Closes a kernel handle when it goes out of scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }
  HANDLE get() const { return handle_; }
  // Gives the handle up to the caller, who closes it.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// Frees a LocalAlloc'd buffer (security descriptors, SID texts) when it goes out of scope.
class LocalBuffer {
 public:
  LocalBuffer() = default;
  explicit LocalBuffer(void* buffer) : buffer_(buffer) {}
  LocalBuffer(LocalBuffer&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
  LocalBuffer(const LocalBuffer&) = delete;
  LocalBuffer& operator=(const LocalBuffer&) = delete;
  ~LocalBuffer() {
    if (buffer_ != nullptr) ::LocalFree(buffer_);
  }
  void* get() const { return buffer_; }
  void** out() { return &buffer_; }

 private:
  void* buffer_ = nullptr;
};

// A protected access list with one entry: full file access for the OWNER RIGHTS principal.
inline constexpr const wchar_t* kOwnerOnlySddl = L"D:P(A;;FA;;;OW)";

// The system's description of a Windows error code.
std::string windows_error_text(DWORD error);

// A security descriptor from its SDDL text; null when the text is refused.
LocalBuffer descriptor_from_sddl(const std::wstring& sddl);

}  // namespace kadrel::win32
