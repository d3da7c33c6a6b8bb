// Protected writes and the Linux data protection under its per-user master key.
#include <sys/stat.h>

#include <filesystem>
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

  // A key readable by others is refused, never used nor replaced.
  ::chmod(key.c_str(), 0644);
  EXPECT_EQ(dpapi_transform(protection, as_bytes(secret), true).error(), kProtectionUnavailable);
  EXPECT_EQ(dpapi_transform(protection, *sealed, false).error(), kProtectionUnavailable);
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
