#pragma once
// Launch at login through the current user's Run key
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Run): one string value named after the
// application whose data is the quoted executable path followed by the launch arguments.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/facilities.hpp"

namespace kadrel::platform::windows_desktop {

inline constexpr const char* kAutostartRead = "Démarrage Windows indisponible.";
inline constexpr const char* kAutostartWrite = "Préférence Windows non appliquée.";
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// One argument of a command line, quoted as CommandLineToArgvW reads it back.
std::wstring quote_command_argument(std::wstring_view argument);

class RunKeyAutostart final : public Autostart {
 public:
  RunKeyAutostart(std::string app_name, std::filesystem::path executable, std::vector<std::string> args);
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  // The value's data: "C:\...\program.exe" --background.
  std::wstring command_line() const;
  const std::wstring& value_name() const { return value_name_; }

 private:
  std::wstring value_name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

}  // namespace kadrel::platform::windows_desktop
