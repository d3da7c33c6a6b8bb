#pragma once
// Fakes of the platform facilities, each recording what it was asked.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/facilities.hpp"

namespace kadrel::testing {

// A folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Gives <root>/<identifier>, or fails when `broken` is set.
class FixedPaths final : public platform::Paths {
 public:
  explicit FixedPaths(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::filesystem::path> app_data_dir(std::string_view identifier) override;
  std::optional<std::string> broken;

 private:
  std::filesystem::path root_;
};

class FakeTray final : public platform::Tray {
 public:
  Status build(const platform::TrayDescription& description,
               std::function<void(std::string)> on_menu, std::function<void()> on_left_click) override;
  bool exists(std::string_view id) const override;
  Status set_tooltip(std::string_view id, std::string_view tooltip) override;
  // Answers at once, as a desktop that shows the icon as it is built, unless `shows_later`:
  // then the answer waits for the test (`answer_shown`).
  void watch_shown(std::string_view id, std::chrono::milliseconds patience,
                   std::function<void(bool)> answer) override;
  // The desktop's answer, given to the one who watches (nothing when nobody does).
  void answer_shown(bool shown);

  bool fail_build = false;
  bool shows_later = false;
  std::optional<std::chrono::milliseconds> patience;  // as watch_shown was given it
  std::function<void(bool)> shown_answer;
  std::optional<platform::TrayDescription> built;
  std::vector<std::string> tooltips;
  std::function<void(std::string)> menu_handler;
  std::function<void()> click_handler;
};

class FakeNotifier final : public platform::Notifier {
 public:
  Status show(const platform::Toast& toast, std::function<void()> on_click) override;
  bool fail_show = false;
  std::vector<platform::Toast> shown;
  std::vector<std::function<void()>> clicks;
};

class FakeAutostart final : public platform::Autostart {
 public:
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;
  void remove_interrupted_writes() override { ++cleanups; }
  bool enabled = false;
  bool fail_read = false;
  bool fail_write = false;
  std::vector<std::string> calls;
  int cleanups = 0;
};

class FakeOpener final : public platform::Opener {
 public:
  Status open_url(std::string_view url) override;
  bool fail_open = false;
  std::vector<std::string> opened;
};

// Reversible and recognisable: a marker, then the bytes reversed.
class FakeDataProtection final : public platform::DataProtection {
 public:
  Result<Bytes> protect(std::span<const std::uint8_t> clear) override;
  Result<Bytes> unprotect(std::span<const std::uint8_t> protected_bytes) override;
  Status restrict_to_owner(const std::filesystem::path& file) override;
  void remove_interrupted_writes() override { ++cleanups; }
  bool fail_protect = false;
  bool fail_unprotect = false;
  bool fail_restrict = false;
  int cleanups = 0;
};

class FakeSystemFacts final : public platform::SystemFacts {
 public:
  std::optional<std::string> computer_name() override { return name; }
  std::optional<std::string> host_name() override { return host; }
  std::string os_name() override { return os; }
  std::string architecture() override { return arch; }
  std::optional<std::string> os_version() override { return version; }
  std::uint32_t logical_processors() override { return processors; }
  Result<std::uint64_t> uptime_seconds() override;
  Result<platform::MemoryFacts> memory() override;
  std::string system_volume() override { return system_root; }
  Result<platform::VolumeFacts> volume(std::string_view root) override;
  Result<std::vector<platform::VolumeFacts>> fixed_volumes() override;

  std::optional<std::string> name = "poste-test";
  std::optional<std::string> host;
  std::string os = "Linux";
  std::string arch = "x86_64";
  std::optional<std::string> version = "Linux 6.1.0";
  std::uint32_t processors = 8;
  std::optional<std::uint64_t> uptime = 3600;
  std::optional<platform::MemoryFacts> memory_facts = platform::MemoryFacts{16ull << 30, 8ull << 30};
  std::string system_root = "/";
  std::vector<platform::VolumeFacts> volumes{{"/", "", 500ull << 30, 200ull << 30, true}};
  bool fail_volumes = false;
};

class FakeInstaller final : public platform::InstallerLauncher {
 public:
  Status launch_and_exit(std::span<const std::uint8_t> installer, std::string_view file_name) override;
  bool fail_launch = true;  // a fake never ends the process
  std::vector<std::string> launched;
};

}  // namespace kadrel::testing
