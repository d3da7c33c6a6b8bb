#pragma once
// Launch at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop
// (default ~/.config/autostart), whose command line quotes the executable path and carries the
// launch arguments.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

inline constexpr const char* kAutostartUnknown = "Dossier de démarrage introuvable";
inline constexpr const char* kAutostartRead = "Lancement au démarrage illisible";
inline constexpr const char* kAutostartWrite = "Lancement au démarrage non enregistré";

// One argument of an Exec line, quoted as the desktop entry format asks.
std::string quote_exec_argument(std::string_view argument);

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string identifier, std::string app_name, std::filesystem::path executable,
               std::vector<std::string> args);
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;
  // Removes the entry's temporaries ("<identifier>.tmp-<32 digits>") that a crash left.
  void remove_interrupted_writes() override;

  // The entry file (for tests and diagnostics).
  Result<std::filesystem::path> entry_path() const;
  std::string entry_text() const;

 private:
  std::string identifier_;
  std::string app_name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

}  // namespace kadrel::platform::linux_desktop
