#include "platform/windows/opener.hpp"

#include <windows.h>

#include <shellapi.h>

#include <string>

#include "base/text.hpp"
#include "platform/windows/wide.hpp"

namespace kadrel::platform::windows_desktop {

bool openable_https_address(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() > 2048 || url.size() <= scheme.size() || !is_valid_utf8(url)) return false;
  if (url.substr(0, scheme.size()) != scheme) return false;
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' ||
        c == '{' || c == '}' || c == '|') {
      return false;
    }
  }
  const std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos || authority.front() == ':' ||
      authority.front() == '.') {
    return false;
  }
  return true;
}

Status ShellOpener::open_url(std::string_view url) {
  if (!openable_https_address(url)) return fail(kOpenFailed, "adresse refusée");
  const std::wstring address = widen(url);
  const auto answer = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (answer <= 32) return fail(kOpenFailed, "code " + std::to_string(answer));
  return ok();
}

}  // namespace kadrel::platform::windows_desktop
