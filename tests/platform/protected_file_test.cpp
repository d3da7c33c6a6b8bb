// Protected writes and the Linux data protection under its per-user master key.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/protected_file.hpp"
#include "platform/linux/data_protection.hpp"
#include "support/fakes.hpp"

namespace kadrel {
namespace {

namespace fs = std::filesystem;
using platform::linux_desktop::MasterKeyProtection;

unsigned mode_of(const fs::path& path) {
  struct stat facts {};
  ::stat(path.c_str(), &facts);
  return facts.st_mode & 0777;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProtectedFileTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  MasterKeyProtection protection{"test.kadrel", temp.path() / "config"};
  fs::path target = temp.path() / "kadrel-session.dpapi";
};

TEST_F(ProtectedFileTest, SealsUnderAnOwnerOnlyKeyAndOpensOnlyWithIt) {
  const std::string secret = "le secret de la session";
  auto sealed = dpapi_transform(protection, as_bytes(secret), true);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(as_text(*sealed).find(secret), std::string_view::npos);
  auto opened = dpapi_transform(protection, *sealed, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), secret);
  const fs::path key = *protection.key_path();
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);

  // Another user's key (another folder) does not open it; a flipped byte does not either.
  MasterKeyProtection stranger{"test.kadrel", temp.path() / "other"};
  EXPECT_EQ(dpapi_transform(stranger, *sealed, false).error(), kProtectionUnavailable);
  Bytes flipped = *sealed;
  flipped.back() ^= 1;
  EXPECT_EQ(dpapi_transform(protection, flipped, false).error(), kProtectionUnavailable);

}

// A key whose mode was loosened by hand is still this user's: narrowed and used. Anything else at
// the key's place is refused, never used nor replaced, with a sentence that names the file.
TEST_F(ProtectedFileTest, ALoosenedKeyIsNarrowedAndAnUnusableOneIsNamed) {
  const std::string secret = "le secret de la session";
  auto sealed = dpapi_transform(protection, as_bytes(secret), true);
  ASSERT_TRUE(sealed);
  const fs::path key = *protection.key_path();
  const std::string key_bytes = read_all(key);
  for (const unsigned loose : {0644u, 0666u, 0640u, 0604u}) {
    ::chmod(key.c_str(), loose);
    auto opened = dpapi_transform(protection, *sealed, false);
    ASSERT_TRUE(opened) << std::oct << loose << " " << opened.error();
    EXPECT_EQ(as_text(*opened), secret);
    EXPECT_EQ(mode_of(key), 0600u);
  }

  const fs::path moved = temp.path() / "key-elsewhere";
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: the case cannot be made here
    const char* why;
  };
  const Case cases[] = {
      {"a link to the key",
       [&] {
         fs::rename(key, moved);
         fs::create_symlink(moved, key);
         return true;
       },
       "c’est un lien symbolique"},
      {"33 bytes", [&] { std::ofstream(key, std::ios::binary | std::ios::app) << 'x'; return true; },
       "ce n’est pas une clé de 32 octets"},
      {"a folder",
       [&] {
         fs::rename(key, moved);
         fs::create_directory(key);
         return true;
       },
       "ce n’est pas un fichier ordinaire"},
      {"another user's file", [&] { return ::geteuid() == 0 && ::chown(key.c_str(), 4242, 4242) == 0; },
       "il appartient à un autre utilisateur"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.plant()) continue;
    const std::string sentence = std::string(kProtectionUnavailable) + " Clé de protection refusée : " +
                                 key.string() + " (" + c.why + ").";
    EXPECT_EQ(dpapi_transform(protection, *sealed, false).error(), sentence);
    EXPECT_EQ(dpapi_transform(protection, as_bytes(secret), true).error(), sentence);
    // Put back as it was for the next case: the old key still opens the block.
    fs::remove_all(key);
    if (fs::exists(moved)) fs::remove(moved);
    std::ofstream(key, std::ios::binary) << key_bytes;
    ::chmod(key.c_str(), 0600);
    ASSERT_TRUE(dpapi_transform(protection, *sealed, false));
  }
}

// Reading never makes a key: a block sealed under a key that went missing cannot be opened,
// and opens again once the key is back.
TEST_F(ProtectedFileTest, OnlyAWriteCreatesTheKey) {
  MasterKeyProtection fresh{"test.kadrel", temp.path() / "fresh"};
  EXPECT_EQ(dpapi_transform(fresh, Bytes(40, 1), false).error(), kProtectionUnavailable);
  EXPECT_FALSE(fs::exists(temp.path() / "fresh"));

  auto sealed = dpapi_transform(protection, as_bytes("session"), true);
  ASSERT_TRUE(sealed);
  const fs::path key = *protection.key_path();
  const fs::path away = temp.path() / "away.key";
  fs::rename(key, away);
  EXPECT_EQ(dpapi_transform(protection, *sealed, false).error(), kProtectionUnavailable);
  EXPECT_FALSE(fs::exists(key));
  fs::rename(away, key);
  auto opened = dpapi_transform(protection, *sealed, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), "session");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A process killed at any moment of the first key creation leaves either no key or a whole
// one, and never a copy of it under another name; the named temporaries of a file system that
// needs them are removed at the next start.
TEST_F(ProtectedFileTest, KillsDuringTheKeyCreationLeaveNoCopyOfTheKey) {
  std::mt19937 random(std::random_device{}());
  const fs::path keys = temp.path() / "keys";
  fs::create_directories(keys);
  for (int kill = 0; kill < 10; ++kill) {
    SCOPED_TRACE(kill);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Creates keys in fresh folders until it is killed.
      for (long i = 0;; ++i) {
        MasterKeyProtection creator{"test.kadrel", keys / (std::to_string(kill) + "-" + std::to_string(i))};
        (void)creator.protect(as_bytes("x"));
      }
    }
    // Once it is at work (its first folder exists), at a random moment of what it does next.
    const auto started = std::chrono::steady_clock::now();
    while (!fs::exists(keys / (std::to_string(kill) + "-0")) &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  std::size_t made = 0;
  for (const auto& folder : fs::directory_iterator(keys)) {
    const auto names = names_in(folder.path());
    EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"protection.key"}) << folder.path();
    if (!names.empty()) {
      EXPECT_EQ(fs::file_size(folder.path() / "protection.key"), 32u) << folder.path();
      ++made;
    }
  }
  EXPECT_GT(made, 0u);

  // What the named creation leaves when killed: removed by the start's clean-up, and nothing
  // else of the folder.
  const std::string uuid = "0123456789ab4def8123456789abcdef";
  ASSERT_TRUE(dpapi_transform(protection, as_bytes("x"), true));
  const fs::path folder = protection.key_path()->parent_path();
  for (const char* name : {".protection.key.tmp-", ".protection.key.tmp-x", "notes.tmp-"}) {
    std::ofstream(folder / (std::string(name) + uuid)) << "clé";
  }
  protection.remove_interrupted_writes();
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{".protection.key.tmp-x" + uuid, "notes.tmp-" + uuid,
                                                        "protection.key"}));
}

TEST_F(ProtectedFileTest, BlockLimits) {
  EXPECT_EQ(dpapi_transform(protection, {}, true).error(), kBlockInvalid);
  const Bytes over(16'385, 1);
  EXPECT_EQ(dpapi_transform(protection, over, true).error(), kBlockInvalid);
  // 16,384 bytes reach the protection, whose sealed form is then too long.
  const Bytes at_limit(16'384, 1);
  EXPECT_EQ(dpapi_transform(protection, at_limit, true).error(), kProtectedBlockInvalid);
  EXPECT_TRUE(dpapi_transform(protection, Bytes(16'384 - 32, 1), true));
}

TEST_F(ProtectedFileTest, WritesThroughAnOwnerOnlySiblingAndKeepsTheOldFileOnFailure) {
  ASSERT_TRUE(write_protected_file(protection, target, as_bytes("one"), kSessionMessages));
  EXPECT_EQ(mode_of(target), 0600u);
  const std::string first = read_all(target);
  ASSERT_TRUE(write_protected_file(protection, target, as_bytes("two"), kSessionMessages));
  EXPECT_NE(read_all(target), first);
  EXPECT_EQ(as_text(*dpapi_transform(protection, as_bytes(read_all(target)), false)), "two");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++files;
  EXPECT_EQ(files, 2u);  // the target and the key folder

  auto sibling = protected_temporary_sibling(fs::path("/x/agent-ed25519.dpapi"));
  ASSERT_TRUE(sibling);
  EXPECT_TRUE(std::regex_match(sibling->filename().string(), std::regex("agent-ed25519\\.tmp-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));

  // Failures: the old target stays, no sibling is left.
  testing::FakeDataProtection fake;
  const std::string before = read_all(target);
  fake.fail_restrict = true;
  EXPECT_EQ(write_protected_key(fake, target, Bytes(32, 7)).error(), "Permissions de l’identité non protégées.");
  fake.fail_restrict = false;
  fake.fail_protect = true;
  EXPECT_EQ(write_protected_file(fake, target, as_bytes("x"), kSessionMessages).error(), kProtectionUnavailable);
  fs::path folder_target = temp.path() / "folder.dpapi";
  fs::create_directories(folder_target / "inside");
  fake.fail_protect = false;
  EXPECT_EQ(write_protected_file(fake, folder_target, as_bytes("x"), kSessionMessages).error(), "Connexion non enregistrée.");
  EXPECT_EQ(read_all(target), before);
  files = 0;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 3u);
}

TEST_F(ProtectedFileTest, ALinkAtTheTargetIsReplacedAndWhatItPointsToIsUntouched) {
  const fs::path victim = temp.path() / "victim";
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    fs::remove(victim);
    fs::remove(target);
    if (!dangling) std::ofstream(victim) << "précieux";
    fs::create_symlink(victim, target);
    ASSERT_TRUE(write_protected_file(protection, target, as_bytes("secret"), kSessionMessages));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(as_text(*dpapi_transform(protection, as_bytes(read_all(target)), false)), "secret");
    if (dangling) {
      EXPECT_FALSE(fs::exists(victim));
    } else {
      EXPECT_EQ(read_all(victim), "précieux");
    }
  }
}

}  // namespace
}  // namespace kadrel
