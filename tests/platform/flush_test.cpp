// The folders that launch at login and the data protection change outside the data folder are
// flushed once an acknowledged step has changed them: the protection key's folder into its
// parent when it is made, the launch-at-login folder when the entry is written or removed. The
// program's own fsync stands in front of the C library's and records what is flushed
// (support/flush_recorder.hpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/data_protection.hpp"
#include "support/fakes.hpp"
#include "support/flush_recorder.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// The folders among what was flushed since the last forget (files and unnamed files left out).
Paths flushed_folders() {
  Paths folders;
  for (const auto& path : kadrel::testing::flushed_paths()) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) folders.push_back(path);
  }
  return folders;
}

class ConfigHome {
 public:
  explicit ConfigHome(const fs::path& folder) {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }
  ~ConfigHome() {
    if (old_) {
      ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Flushes, TheProtectionKeysNewFolderIsFlushedIntoItsParent) {
  kadrel::testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path keys = root / "config" / "test.kadrel";
  MasterKeyProtection protection{"test.kadrel", keys};
  kadrel::testing::forget_flushes();
  ASSERT_TRUE(protection.protect(as_bytes("la session")));
  // Both new folders into their parents, then the key's name into its folder.
  EXPECT_EQ(flushed_folders(), (Paths{root, root / "config", keys}));
  kadrel::testing::forget_flushes();
  ASSERT_TRUE(protection.protect(as_bytes("la session")));
  EXPECT_EQ(flushed_folders(), Paths{}) << "the key and its folder are there already";
}

TEST(Flushes, LaunchAtLoginsFolderIsFlushedWhenTheEntryComesAndGoes) {
  kadrel::testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path config = root / "config";
  ConfigHome home(config);
  XdgAutostart autostart("example.tuvik.kadrel.recette", "Tuvik Kadrel Recette", "/opt/tuvik/bin", {"--background"});
  const fs::path folder = config / "autostart";
  struct Step {
    const char* name;
    bool enable;
    Paths flushed;
  };
  const Step steps[] = {
      {"on at a first start: the new folders, then the entry", true, {root, config, folder}},
      {"on again", true, {folder}},
      {"off", false, {folder}},
      {"off again", false, {folder}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    kadrel::testing::forget_flushes();
    ASSERT_TRUE(step.enable ? autostart.enable() : autostart.disable());
    EXPECT_EQ(flushed_folders(), step.flushed);
    EXPECT_EQ(fs::exists(folder / "example.tuvik.kadrel.recette.desktop"), step.enable);
  }
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
