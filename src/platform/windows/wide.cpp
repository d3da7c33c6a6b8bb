#include "platform/windows/wide.hpp"

#include <sddl.h>

#include <system_error>
#include <vector>

namespace kadrel::platform::windows_desktop {

std::wstring current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LocalBuffer text;
  if (!::ConvertSidToStringSidW(user->User.Sid, reinterpret_cast<LPWSTR*>(text.out()))) return {};
  return static_cast<const wchar_t*>(text.get());
}

}  // namespace kadrel::platform::windows_desktop
