#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "support/fakes.hpp"

namespace kadrel {
namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(StateFile, WritesCompactJsonThroughPendingSibling) {
  testing::TempDir dir;
  const auto target = dir.path() / "kadrel-preferences.json";
  EXPECT_EQ(pending_sibling(target), dir.path() / "kadrel-preferences.pending");
  ASSERT_TRUE(write_state_file(target, Json::object({{"version", 1}, {"autostart", true}})));
  EXPECT_EQ(slurp(target), R"({"version":1,"autostart":true})");
  EXPECT_FALSE(fs::exists(pending_sibling(target)));
}

TEST(StateFile, SizeCapIsInclusive) {
  testing::TempDir dir;
  const auto target = dir.path() / "kadrel-health.json";
  ASSERT_TRUE(write_state_bytes(target, "{}"));
  const std::string at_limit = "\"" + std::string(kStateFileLimit - 2, 'a') + "\"";
  EXPECT_TRUE(write_state_bytes(target, at_limit));
  const std::string over = "\"" + std::string(kStateFileLimit - 1, 'a') + "\"";
  auto refused = write_state_bytes(target, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "État local trop volumineux.");
  EXPECT_EQ(slurp(target).size(), kStateFileLimit);  // the previous file stays
}

TEST(StateFile, WriteFailingPartWayLeavesThePreviousFileWhole) {
  testing::TempDir dir;
  const auto target = dir.path() / "kadrel-notifications.json";
  ASSERT_TRUE(write_state_bytes(target, R"({"entries":[],"cooldowns":{}})"));
  // Let the kernel refuse writes past 100 bytes, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto refused = write_state_bytes(target, "[" + std::string(1000, '1') + "]");
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "État local non enregistré.");
  EXPECT_EQ(slurp(target), R"({"entries":[],"cooldowns":{}})");
}

TEST(StateFile, FailedRenameLeavesTargetAndReportsNotSaved) {
  testing::TempDir dir;
  const auto target = dir.path() / "kadrel-health.json";
  fs::create_directories(target / "occupied");  // a non-empty folder cannot be replaced
  auto refused = write_state_bytes(target, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "État local non enregistré.");
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(AtomicWrite, TemporaryIsOwnerOnlyAndGoneAfterwards) {
  testing::TempDir dir;
  const auto target = dir.path() / "agent-enrollment.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("{\"a\":1}")));
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(target), "{\"a\":1}");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ReadCapped, SizesAndMissingFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "f";
  EXPECT_EQ(read_file_capped(path, 10).error().kind, ReadError::Missing);
  ASSERT_TRUE(write_file_atomic(path, as_bytes("0123456789")));
  EXPECT_EQ(read_file_capped(path, 10)->size(), 10u);
  EXPECT_EQ(read_file_capped(path, 9).error().kind, ReadError::TooLarge);
}

}  // namespace
}  // namespace kadrel
