// Folders made and entries removed are flushed into the folder that holds them, so that a step
// acknowledged before a power cut is still there after it. The program's own fsync stands in
// front of the C library's and records each folder flushed (support/flush_recorder.hpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <functional>
#include <vector>

#include "base/files.hpp"
#include "support/fakes.hpp"
#include "support/flush_recorder.hpp"

namespace kadrel {
namespace {

using testing::FailingFlushes;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    if (*c.existing != '\0') fs::create_directories(root / c.existing);
    forget_flushes();
    ASSERT_TRUE(make_folder_durably(root / c.asked, 0700));
    // The folder the first new one goes into first, into its own parent: it may be one that a
    // start cut before its flush left.
    Paths expected{(*c.existing == '\0' ? root : root / c.existing).parent_path()};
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

// A folder found there (left by a start cut between its mkdir and the flush of its parent, or
// made by hand) is flushed into its parent at the first look of the process, not at every one.
TEST(DurableFolders, AFolderFoundThereIsFlushedIntoItsParentOnce) {
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "a" / "b");
  forget_flushes();
  ASSERT_TRUE(make_folder_durably(root / "a" / "b"));
  EXPECT_EQ(flushed_paths(), Paths{root / "a"});
  forget_flushes();
  ASSERT_TRUE(make_folder_durably(root / "a" / "b/"));
  ASSERT_TRUE(make_folder_durably(root / "a" / "b" / "c"));
  EXPECT_EQ(flushed_paths(), Paths{root / "a" / "b"}) << "only the new folder's parent";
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
  // Only the folder that holds the dangling link, found there, into its parent.
  EXPECT_EQ(flushed_paths(), Paths{root.parent_path()});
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

// No descriptor can be opened while it lives (the process's limit lowered to those open), as
// in a process that ran out of them.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// The folders among what was flushed since the last forget (a file's own flush left out).
Paths flushed_folders() {
  Paths folders;
  for (const auto& path : flushed_paths()) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) folders.push_back(path);
  }
  return folders;
}

// A step whose flush fails is never acknowledged: the caller hears why, and a later call flushes
// again what the failed one could not.
TEST(DurableSteps, AFlushThatFailsFailsTheStep) {
  using Step = std::function<Status(const fs::path&)>;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;  // what stands under the root first
    Step step;
    const char* folder;  // the folder whose flush fails, relative to the root
    int error;           // its fsync's error; EMFILE: no descriptor can be opened at all
  };
  auto nothing = [](const fs::path&) {};
  auto an_entry = [](const fs::path& root) { std::ofstream(root / "entry") << "x"; };
  const Step make_a = [](const fs::path& root) { return make_folder_durably(root / "a"); };
  const Step remove_entry = [](const fs::path& root) { return remove_durably(root / "entry"); };
  const Step write = [](const fs::path& root) {
    const std::string text = "x";
    return write_file_atomic(root / "file.json",
                             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const Case cases[] = {
      {"a new folder", nothing, make_a, "", EIO},
      {"a folder found there", [](const fs::path& root) { fs::create_directory(root / "a"); }, make_a, "", ENOSPC},
      {"new folders below a new one", nothing,
       [](const fs::path& root) { return make_folder_durably(root / "a" / "b" / "c"); }, "a", EIO},
      {"a removal", an_entry, remove_entry, "", EIO},
      {"a replaced file", nothing, write, "", EIO},
      {"a folder found there without a descriptor", [](const fs::path& root) { fs::create_directory(root / "a"); },
       make_a, "", EMFILE},
      {"a removal without a descriptor", an_entry, remove_entry, "", EMFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    const fs::path folder = *c.folder == '\0' ? root : root / c.folder;
    c.before(root);
    Status failed;
    if (c.error == EMFILE) {
      NoFreeDescriptor exhausted;
      failed = c.step(root);
    } else {
      FailingFlushes fault(folder, c.error);
      failed = c.step(root);
    }
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(path_text(folder) + " : " + system_error_text(c.error)), std::string::npos)
        << failed.error();
    // Nothing is made inside a new folder whose flush failed.
    EXPECT_FALSE(fs::exists(folder / "b" / "c"));
    forget_flushes();
    ASSERT_TRUE(c.step(root));
    const Paths flushed = flushed_folders();
    ASSERT_FALSE(flushed.empty());
    EXPECT_EQ(flushed.front(), folder) << "flushed again first";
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
  EXPECT_EQ(flushed_paths(), (Paths{root.parent_path(), root, root / "share"}));
  EXPECT_EQ(mode_of(folder), 0700u);
  forget_flushes();
  ASSERT_TRUE(ensure_private_folder(folder));
  EXPECT_TRUE(flushed_paths().empty());
  // A data folder whose new entry cannot be flushed is not taken.
  const fs::path other = root / "share" / "other";
  FailingFlushes fault(root / "share", EIO);
  const auto refused = ensure_private_folder(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FolderError::Failed);
  EXPECT_NE(refused.error().cause.find("Input/output error"), std::string::npos) << refused.error().cause;
}

}  // namespace
}  // namespace kadrel
