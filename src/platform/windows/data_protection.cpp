#include "platform/windows/data_protection.hpp"

#include <windows.h>

#include <dpapi.h>

#include "platform/protected_file.hpp"
#include "platform/windows/wide.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

Result<Bytes> transform(std::span<const std::uint8_t> input, bool protect) {
  DATA_BLOB in{static_cast<DWORD>(input.size()), const_cast<BYTE*>(input.data())};
  DATA_BLOB out{0, nullptr};
  const BOOL done = protect ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                            : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!done) return fail(windows_error_text(::GetLastError()));
  Bytes copy;
  if (out.pbData != nullptr) copy.assign(out.pbData, out.pbData + out.cbData);
  if (out.pbData != nullptr) {
    // The clear bytes do not outlive the system's buffer.
    if (!protect) ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
  }
  return copy;
}

}  // namespace

Result<Bytes> DpapiProtection::protect(std::span<const std::uint8_t> clear) { return transform(clear, true); }

Result<Bytes> DpapiProtection::unprotect(std::span<const std::uint8_t> protected_bytes) {
  return transform(protected_bytes, false);
}

Status DpapiProtection::restrict_to_owner(const std::filesystem::path& file) {
  LocalBuffer descriptor = descriptor_from_sddl(kOwnerOnlySddl);
  if (descriptor.get() == nullptr) return fail(kOwnerRightsUnavailable);
  const std::wstring name = file.wstring();
  if (!::SetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          descriptor.get())) {
    return fail(kOwnerRightsNotSet);
  }
  return ok();
}

}  // namespace kadrel::platform::windows_desktop
