#pragma once
// The other OS and shell facilities, one narrow interface each. A facility that may be missing
// at run time (no tray host, no notification server) reports failure and the program goes on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace kadrel::platform {

// ---- Tray -----------------------------------------------------------------------------------
struct TrayMenuItem {
  std::string id;          // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;  // width * height * 4, red-green-blue-alpha, top row first
};

struct TrayDescription {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::optional<RgbaImage> image;
  bool menu_on_left_click = false;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the icon; fails when it cannot be made at all. Whether the desktop shows it is told
  // by watch_shown: a desktop's tray may come after the program (a panel started beside it).
  virtual Status build(const TrayDescription& description,
                       std::function<void(std::string id)> on_menu,
                       std::function<void()> on_left_click) = 0;
  virtual bool exists(std::string_view id) const = 0;
  virtual Status set_tooltip(std::string_view id, std::string_view tooltip) = 0;
  // Tells `answer`, on the UI thread, whether the desktop shows the built icon `id`: true as
  // soon as it does (at once when it already does), false once when it has not after
  // `patience`. A tray that comes later still shows the icon, so a false may be followed by one
  // true; nothing follows a true. An icon that was not built: false at once. By default the
  // icon is shown as it is built (a notification area that takes it or fails the build).
  virtual void watch_shown(std::string_view id, std::chrono::milliseconds patience,
                           std::function<void(bool shown)> answer) {
    (void)patience;
    answer(exists(id));
  }
};

// ---- Toasts ---------------------------------------------------------------------------------
struct Toast {
  std::string title;
  std::string body;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows a toast; `on_click` runs on the UI thread when the user activates it.
  virtual Status show(const Toast& toast, std::function<void()> on_click) = 0;
};

// ---- Launch at login ------------------------------------------------------------------------
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  // Removes what its own writes, interrupted by a crash, left in the folders it writes outside
  // the data folder. Called once at start, before its first write.
  virtual void remove_interrupted_writes() {}
};

// ---- System browser -------------------------------------------------------------------------
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(std::string_view url) = 0;
};

// ---- Single instance ------------------------------------------------------------------------
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  struct Handover {
    std::vector<std::string> args;
    std::string cwd;
  };
  // True when this process is the first; otherwise hands the arguments to the first one.
  virtual Result<bool> acquire(const Handover& mine,
                               std::function<void(Handover)> on_second_instance) = 0;
};

// ---- Data protection ------------------------------------------------------------------------
class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // A failure is a short cause for the caller's own sentence, except one that begins with
  // kProtectionKeyRefused (protected_file.hpp): a French sentence naming the user's key file
  // that cannot be used, which the caller passes on. Only protect may create a missing key.
  virtual Result<Bytes> protect(std::span<const std::uint8_t> clear) = 0;
  virtual Result<Bytes> unprotect(std::span<const std::uint8_t> protected_bytes) = 0;
  // Gives a file the owner-only access rights.
  virtual Status restrict_to_owner(const std::filesystem::path& file) = 0;
  // As for launch at login: what an interrupted creation of its own key left, once at start.
  virtual void remove_interrupted_writes() {}
};

// ---- Facts of the computer ------------------------------------------------------------------
struct MemoryFacts {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
struct VolumeFacts {
  std::string id;      // the mount point
  std::string label;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  bool fixed = true;
};

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // The computer's name, or nothing; each caller has its own fallback.
  virtual std::optional<std::string> computer_name() = 0;
  // The second name that the device's name falls back to when the computer's has none: the
  // variable HOSTNAME on Windows; nothing where the computer's name is the host name itself.
  virtual std::optional<std::string> host_name() { return std::nullopt; }
  virtual std::string os_name() = 0;            // "Windows", "Linux"
  virtual std::string architecture() = 0;       // "x86_64"
  virtual std::optional<std::string> os_version() = 0;
  virtual std::uint32_t logical_processors() = 0;
  virtual Result<std::uint64_t> uptime_seconds() = 0;
  virtual Result<MemoryFacts> memory() = 0;
  virtual std::string system_volume() = 0;      // the volume measured for the computer facts
  virtual Result<VolumeFacts> volume(std::string_view root) = 0;
  virtual Result<std::vector<VolumeFacts>> fixed_volumes() = 0;
};

// ---- Installer hand-over --------------------------------------------------------------------
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Starts the installer detached with its passive arguments, then ends the process. Returns
  // only on failure.
  virtual Status launch_and_exit(std::span<const std::uint8_t> installer,
                                 std::string_view file_name) = 0;
};

// ---- Paths ----------------------------------------------------------------------------------
class Paths {
 public:
  virtual ~Paths() = default;
  // The per-user application data folder for the identifier (not created here).
  virtual Result<std::filesystem::path> app_data_dir(std::string_view identifier) = 0;
};

}  // namespace kadrel::platform
