// Folders made and entries removed are flushed into the folder that holds them, so that a step
// acknowledged before a power cut is still there after it. The program's own fsync stands in
// front of the C library's and records each folder flushed (support/flush_recorder.hpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "base/files.hpp"
#include "support/fakes.hpp"
#include "support/flush_recorder.hpp"

namespace kadrel {
namespace {

using testing::flushed_paths;
using testing::forget_flushes;
using Paths = std::vector<fs::path>;

unsigned mode_of(const fs::path& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 ? static_cast<unsigned>(facts.st_mode & 07777) : 0u;
}

unsigned umasked(unsigned mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~static_cast<unsigned>(mask);
}

TEST(DurableFolders, EachFolderMadeIsFlushedIntoItsParent) {
  struct Case {
    const char* name;
    const char* existing;  // made before, relative to the root; empty for none
    const char* asked;     // relative to the root
    std::vector<const char*> made;
  };
  const Case cases[] = {
      {"the folder alone is missing", "", "a", {"a"}},
      {"three levels are missing", "", "a/b/c", {"a", "a/b", "a/b/c"}},
      {"a trailing slash", "", "a/b/", {"a", "a/b"}},
      {"the parent is there", "a", "a/b", {"a/b"}},
      {"nothing is missing", "a/b", "a/b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    if (*c.existing != '\0') fs::create_directories(root / c.existing);
    forget_flushes();
    ASSERT_TRUE(make_folder_durably(root / c.asked, 0700));
    Paths expected;
    for (const char* made : c.made) {
      EXPECT_TRUE(fs::is_directory(root / made)) << made;
      expected.push_back((root / made).parent_path());
    }
    EXPECT_EQ(flushed_paths(), expected);
    if (!c.made.empty()) {
      // The folder asked for with the mode given, its new parents as the system makes them.
      EXPECT_EQ(mode_of(root / c.made.back()), umasked(0700));
      for (std::size_t i = 0; i + 1 < c.made.size(); ++i) EXPECT_EQ(mode_of(root / c.made[i]), umasked(0777));
    }
  }
}

TEST(DurableFolders, WhatStandsThereIsLeftToTheCaller) {
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  std::ofstream(root / "file") << "x";
  fs::create_symlink(root / "nowhere", root / "dangling");
  forget_flushes();
  // A file or a link in the folder's place: nothing made, the caller finds it as it was.
  EXPECT_TRUE(make_folder_durably(root / "file"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "file")));
  EXPECT_TRUE(make_folder_durably(root / "dangling"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "dangling")));
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  // A file in a parent's place fails.
  EXPECT_FALSE(make_folder_durably(root / "file" / "below"));
  EXPECT_TRUE(flushed_paths().empty());
}

TEST(DurableRemoval, TheFolderIsFlushedOnceTheEntryIsGone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at) { std::ofstream(at) << "x"; }, true},
      {"a link, never what it leads to", [](const fs::path& at) { fs::create_symlink(at.parent_path() / "kept", at); },
       true},
      {"an empty folder", [](const fs::path& at) { fs::create_directory(at); }, true},
      {"nothing", [](const fs::path&) {}, true},
      {"a folder with a file", [](const fs::path& at) {
         fs::create_directory(at);
         std::ofstream(at / "inside") << "x";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    std::ofstream(root / "kept") << "kept";
    const fs::path entry = root / "entry";
    c.make(entry);
    forget_flushes();
    const Status result = remove_durably(entry);
    EXPECT_EQ(result.has_value(), c.removed);
    EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !c.removed);
    EXPECT_EQ(flushed_paths(), c.removed ? Paths{root} : Paths{});
    EXPECT_TRUE(fs::is_regular_file(root / "kept"));
  }
}

// A first start's data folder, and the parents it needed, are in their parents for good before
// the first file of the program is written there; later calls flush nothing.
TEST(DurableFolders, APrivateFolderMadeAtAFirstStartIsFlushedIntoItsParents) {
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path folder = root / "share" / "example.tuvik.kadrel.recette";
  forget_flushes();
  ASSERT_TRUE(ensure_private_folder(folder));
  EXPECT_EQ(flushed_paths(), (Paths{root, root / "share"}));
  EXPECT_EQ(mode_of(folder), 0700u);
  forget_flushes();
  ASSERT_TRUE(ensure_private_folder(folder));
  EXPECT_TRUE(flushed_paths().empty());
}

}  // namespace
}  // namespace kadrel
