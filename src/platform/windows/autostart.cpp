#include "platform/windows/autostart.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

class OwnedKey {
 public:
  OwnedKey() = default;
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;
  ~OwnedKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::wstring quote_command_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  // Backslashes are literal except before a quote: double them there, and before the closing one.
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

RunKeyAutostart::RunKeyAutostart(std::string app_name, std::filesystem::path executable, std::vector<std::string> args)
    : value_name_(widen(app_name)), executable_(std::move(executable)), args_(std::move(args)) {}

std::wstring RunKeyAutostart::command_line() const {
  // The program path is always quoted: an unquoted path with spaces could start another program.
  std::wstring line = L"\"" + executable_.wstring() + L"\"";
  for (const auto& arg : args_) line.append(L" ").append(quote_command_argument(widen(arg)));
  return line;
}

Result<bool> RunKeyAutostart::is_enabled() {
  OwnedKey key;
  const LSTATUS opened = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out());
  if (opened == ERROR_FILE_NOT_FOUND) return false;
  if (opened != ERROR_SUCCESS) return fail(kAutostartRead);
  DWORD type = 0;
  DWORD size = 0;
  const LSTATUS read = ::RegQueryValueExW(key.get(), value_name_.c_str(), nullptr, &type, nullptr, &size);
  if (read == ERROR_FILE_NOT_FOUND) return false;
  if (read != ERROR_SUCCESS) return fail(kAutostartRead);
  return type == REG_SZ || type == REG_EXPAND_SZ;
}

Status RunKeyAutostart::enable() {
  if (value_name_.empty()) return fail(kAutostartWrite);
  OwnedKey key;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr) !=
      ERROR_SUCCESS) {
    return fail(kAutostartWrite);
  }
  const std::wstring data = command_line();
  const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  if (::RegSetValueExW(key.get(), value_name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes) !=
      ERROR_SUCCESS) {
    return fail(kAutostartWrite);
  }
  return ok();
}

Status RunKeyAutostart::disable() {
  OwnedKey key;
  const LSTATUS opened = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
  if (opened == ERROR_FILE_NOT_FOUND) return ok();
  if (opened != ERROR_SUCCESS) return fail(kAutostartWrite);
  const LSTATUS removed = ::RegDeleteValueW(key.get(), value_name_.c_str());
  if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) return fail(kAutostartWrite);
  return ok();
}

}  // namespace kadrel::platform::windows_desktop
