// The data folder's POSIX checks: its mode, links, other users.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core.hpp"
#include "support/test_app.hpp"

namespace kadrel {
namespace {

using testing::TestApp;

TEST(DataFolder, CreatedOwnerOnly) {
  TestApp t;
  auto folder = ensure_app_data_dir(t.app());
  ASSERT_TRUE(folder) << folder.error();
  struct stat info{};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(DataFolder, MustBeARealFolderOfTheUser) {
  {
    // A looser mode is narrowed to the owner.
    TestApp t;
    std::filesystem::create_directories(t.data_dir());
    ::chmod(t.data_dir().c_str(), 0777);
    ASSERT_TRUE(ensure_app_data_dir(t.app()));
    struct stat info{};
    ASSERT_EQ(::stat(t.data_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  {
    // A link the user made to a real folder of their own is followed, and the folder narrowed.
    TestApp t;
    const auto elsewhere = t.temp.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    std::filesystem::create_directories(t.data_dir().parent_path());
    std::filesystem::create_symlink(elsewhere, t.data_dir());
    auto folder = ensure_app_data_dir(t.app());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, t.data_dir());
    struct stat info{};
    ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_symlink(t.data_dir()));
  }
  {
    // Any other link is refused for what it is, and nothing is created where it leads.
    const std::string link_refused = "Dossier Tuvik Remote refusé : c’est un lien symbolique et non un vrai dossier";
    const std::string foreign = "Dossier Tuvik Remote refusé : il appartient à un autre utilisateur (";
    struct Case {
      const char* name;
      std::function<bool(const std::filesystem::path& target, const std::filesystem::path& link)> plant;
      bool another_users;  // refused as another user's, with the folder's path
    };
    const Case cases[] = {
        {"to nothing", [](const auto& target, const auto& link) {
           std::filesystem::create_symlink(target / "missing", link);
           return true;
         }, false},
        {"to a file", [](const auto& target, const auto& link) {
           std::ofstream(target / "file") << "x";
           std::filesystem::create_symlink(target / "file", link);
           return true;
         }, false},
        {"to another user's folder", [](const auto& target, const auto& link) {
           std::filesystem::create_symlink(target, link);
           return ::geteuid() == 0 && ::chown(target.c_str(), 4242, 4242) == 0;
         }, true},
        {"made by another user", [](const auto& target, const auto& link) {
           std::filesystem::create_symlink(target, link);
           return ::geteuid() == 0 && ::lchown(link.c_str(), 4242, 4242) == 0;
         }, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TestApp t;
      const auto elsewhere = t.temp.path() / "elsewhere";
      std::filesystem::create_directories(elsewhere);
      ::chmod(elsewhere.c_str(), 0755);
      std::filesystem::create_directories(t.data_dir().parent_path());
      if (!c.plant(elsewhere, t.data_dir())) continue;  // needs a superuser
      auto refused = ensure_app_data_dir(t.app());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), c.another_users ? foreign + t.data_dir().string() + ")" : link_refused);
      EXPECT_FALSE(std::filesystem::exists(elsewhere / "missing"));
      struct stat info{};
      ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0755u);
    }
  }
  {
    // Another user's folder: only a superuser can make one to try.
    TestApp t;
    std::filesystem::create_directories(t.data_dir());
    if (::geteuid() != 0 || ::chown(t.data_dir().c_str(), 4242, 4242) != 0) {
      GTEST_SKIP() << "changing a folder's owner needs a superuser";
    }
    auto refused = ensure_app_data_dir(t.app());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Dossier Tuvik Remote refusé : il appartient à un autre utilisateur (" +
                                   t.data_dir().string() + ")");
  }
}

}  // namespace
}  // namespace kadrel
