// The set-aside copies against links planted among them or in place of the file.
#include <algorithm>

#include <gtest/gtest.h>

#include "health/services.hpp"
#include "health_support.hpp"
#include "support/fakes.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using kadrel::testing::read_text;
using kadrel::testing::TestApp;
using kadrel::testing::write_text;

constexpr std::uint64_t kNow = 1'700'000'000'000;

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Restore, SetAsideNeverFollowsALink) {
  // A link among the oldest copies goes itself; what it points to stays.
  TestApp t;
  const auto folder = t.data_dir();
  const std::string prefix = "kadrel-notifications.json.damaged-";
  testing::TempDir outside;
  const auto target = outside.path() / "elsewhere";
  write_text(target, "not mine");
  write_text(folder / (prefix + "2"), "two");
  write_text(folder / (prefix + "4"), "four");
  write_text(folder / (prefix + std::to_string(kNow)), "taken");
  std::filesystem::create_symlink(target, folder / (prefix + "1"));
  write_text(folder / "kadrel-notifications.json", "[");
  EXPECT_FALSE(restore_local_state(t.app()));
  EXPECT_EQ(folder_names(folder),
            (std::vector<std::string>{"kadrel-notifications.json.damaged-" + std::to_string(kNow),
                                      "kadrel-notifications.json.damaged-" + std::to_string(kNow + 1),
                                      "kadrel-notifications.json.damaged-4", "kadrel-preferences.json"}));
  EXPECT_EQ(read_text(target), "not mine");

  // A link in place of the file is not followed, moved or changed; a readable file with one
  // bad notice is read, not set aside.
  TestApp linked;
  write_text(target, "{");
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  std::filesystem::create_directories(linked.data_dir());
  std::filesystem::create_symlink(target, linked.data_dir() / "kadrel-notifications.json");
  EXPECT_FALSE(restore_local_state(linked.app()));
  EXPECT_TRUE(std::filesystem::is_symlink(linked.data_dir() / "kadrel-notifications.json"));
  EXPECT_EQ(read_text(target), "{");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644));
  EXPECT_EQ(folder_names(linked.data_dir()),
            (std::vector<std::string>{"kadrel-notifications.json", "kadrel-preferences.json"}));
}

}  // namespace
}  // namespace kadrel::health
