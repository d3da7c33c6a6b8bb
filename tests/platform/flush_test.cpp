// The folders that launch at login and the data protection change outside the data folder are
// flushed once an acknowledged step has changed them: the protection key's folder into its
// parent when it is made, the launch-at-login folder when the entry is written or removed. The
// program's own fsync stands in front of the C library's and records what is flushed
// (support/flush_recorder.hpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/protected_file.hpp"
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
  // The folder found there and both new folders into their parents, then the key's name into
  // its folder.
  EXPECT_EQ(flushed_folders(), (Paths{root.parent_path(), root, root / "config", keys}));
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
      {"on at a first start: the folders, then the entry", true, {root.parent_path(), root, config, folder}},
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

// A step whose flush fails answers its own sentence instead of being acknowledged, and goes
// through once the disk answers again.
TEST(Flushes, AStepWhoseFlushFailsGivesItsSentence) {
  struct Case {
    const char* name;
    const char* failing;  // relative to the root
    std::function<Status(const fs::path&)> step;
    std::string sentence;  // what the failure starts with
  };
  auto autostart = [] {
    return XdgAutostart("example.tuvik.kadrel.recette", "Tuvik Kadrel Recette", "/opt/tuvik/bin", {"--background"});
  };
  auto keys = [](const fs::path& root) { return root / "keys"; };
  const Case cases[] = {
      {"launch at login's new folder", "config", [&](const fs::path&) { return autostart().enable(); },
       kAutostartWrite},
      {"launch at login's entry written", "config/autostart",
       [&](const fs::path&) { return autostart().enable(); }, kAutostartWrite},
      {"launch at login's entry removed", "config/autostart",
       [&](const fs::path&) {
         if (auto on = autostart().enable(); !on) return on;
         return autostart().disable();
       },
       kAutostartWrite},
      {"the protection key's name", "keys",
       [&](const fs::path& root) -> Status {
         MasterKeyProtection protection{"test.kadrel", keys(root)};
         if (auto sealed = protection.protect(as_bytes("la session")); !sealed) return fail(sealed.error());
         return ok();
       },
       "key cannot be written"},
      {"a protected file's name", "data",
       [&](const fs::path& root) {
         MasterKeyProtection protection{"test.kadrel", keys(root)};
         fs::create_directories(root / "data");
         return write_protected_file(protection, root / "data" / "kadrel-session.dpapi", as_bytes("la session"),
                                     kSessionMessages);
       },
       std::string(kSessionMessages.keep)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kadrel::testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    ConfigHome home(root / "config");
    Status failed;
    {
      kadrel::testing::FailingFlushes fault(root / c.failing, EIO);
      failed = c.step(root);
    }
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.sentence)) << failed.error();
    EXPECT_TRUE(c.step(root));
  }
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
