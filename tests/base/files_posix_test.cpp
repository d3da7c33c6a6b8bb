// The POSIX side of the file helpers: modes, links, FIFOs and devices, a full disk.
#include <csignal>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"
#include "support/fifo.hpp"

namespace kadrel {
namespace {

using testing::names_in;
using testing::read_bytes;

constexpr const char* kUuid = "0123456789ab4def8123456789abcdef";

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
  EXPECT_EQ(read_bytes(target), R"({"entries":[],"cooldowns":{}})");
}

TEST(AtomicWrite, TheFileIsOwnerOnly) {
  testing::TempDir dir;
  const auto target = dir.path() / "agent-enrollment.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("{\"a\":1}")));
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A link planted at a file or at its temporary: the write lands in the folder as a regular
// file, and what the link points to (a file of the user's elsewhere, or nothing) is untouched.
TEST(PlantedLinks, WritesNeverFollowALinkAtTheFileOrItsTemporary) {
  struct Case {
    const char* name;
    const char* file;
    std::function<Status(const fs::path&)> write;
    std::function<fs::path(const fs::path&)> planted_at;
  };
  auto fixed_temporary = [](const fs::path& target) {
    fs::path temporary = target;
    return temporary.replace_extension(std::string(".tmp-") + kUuid);
  };
  const std::string content = R"({"new":1})";
  const Case cases[] = {
      {"state file", "kadrel-health.json", [&](const fs::path& t) { return write_state_bytes(t, content); },
       [](const fs::path& t) { return t; }},
      {"state file's pending sibling", "kadrel-health.json",
       [&](const fs::path& t) { return write_state_bytes(t, content); }, pending_sibling},
      {"plain file", "agent-enrollment.json",
       [&](const fs::path& t) { return write_file_atomic(t, as_bytes(content)); }, [](const fs::path& t) { return t; }},
      {"plain file's temporary", "agent-enrollment.json",
       [&](const fs::path& t) { return write_file_atomic(t, as_bytes(content), fixed_temporary(t)); }, fixed_temporary},
      {"file without extension's temporary", "device-id",
       [&](const fs::path& t) { return write_file_atomic(t, as_bytes(content), fixed_temporary(t)); }, fixed_temporary},
  };
  for (const auto& c : cases) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dangling ? ", dangling link" : ", link to a file"));
      testing::TempDir dir;
      fs::create_directories(dir.path() / "folder");
      const auto target = dir.path() / "folder" / c.file;
      const auto victim = dir.path() / "victim";
      if (!dangling) std::ofstream(victim) << "précieux";
      const auto planted = c.planted_at(target);
      fs::create_symlink(victim, planted);

      ASSERT_TRUE(c.write(target));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(read_bytes(target), content);
      if (dangling) {
        EXPECT_FALSE(fs::exists(victim));
      } else {
        EXPECT_EQ(read_bytes(victim), "précieux");
      }
      EXPECT_EQ(names_in(dir.path() / "folder"), std::set<std::string>{c.file});
    }
  }
}

// On a file system where names differ by their letter case: only the program's own digits.
TEST(InterruptedWrites, ALinkAmongThemGoesItsTargetStaysAndOtherDigitsStay) {
  testing::TempDir dir;
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "précieux";
  const auto folder = dir.path() / "data";
  fs::create_directories(folder);
  fs::create_symlink(victim, folder / (std::string("device-id.tmp-") + kUuid));
  const std::string capitals = "device-id.tmp-0123456789AB4DEF8123456789ABCDEF";
  std::ofstream(folder / capitals) << "garde";
  const std::string_view files[] = {"device-id"};
  remove_interrupted_writes(folder, files);
  EXPECT_EQ(names_in(folder), std::set<std::string>{capitals});
  EXPECT_EQ(read_bytes(victim), "précieux");
}

TEST(ReadCapped, AnythingButARegularFileIsRefusedAtOnce) {
  testing::TempDir dir;
  const auto regular = dir.path() / "regular";
  std::ofstream(regular) << "texte";
  const auto fifo = dir.path() / "fifo";
  ASSERT_TRUE(testing::plant_fifo(fifo));
  fs::create_directories(dir.path() / "folder");
  fs::create_symlink(regular, dir.path() / "link");
  fs::create_symlink("/dev/zero", dir.path() / "device");
  fs::create_symlink(fifo, dir.path() / "link-to-fifo");
  struct Case {
    const char* name;
    bool follow_link;
    std::optional<std::string> content;  // none: refused as a failure
  };
  const Case cases[] = {
      {"fifo", false, std::nullopt},
      {"fifo", true, std::nullopt},
      {"link-to-fifo", true, std::nullopt},
      {"folder", false, std::nullopt},
      {"link", false, std::nullopt},
      {"link", true, "texte"},
      {"device", true, std::nullopt},
      {"regular", false, "texte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow_link ? " (links followed)" : ""));
    std::optional<std::expected<Bytes, ReadFailure>> read;
    ASSERT_TRUE(testing::returns_within(
        std::chrono::seconds(5), [&] { read = read_file_capped(dir.path() / c.name, 1 << 20, c.follow_link); },
        {fifo}));
    if (c.content) {
      ASSERT_TRUE(*read);
      EXPECT_EQ(as_text(**read), *c.content);
    } else {
      ASSERT_FALSE(*read);
      EXPECT_EQ(read->error().kind, ReadError::Failed);
    }
  }
}

// The journal's file: a link at its place is replaced by a new file, what it points to is left
// alone, and a FIFO is neither waited on nor written.
TEST(OpenFile, AppendingNeverGoesThroughALinkNorWaitsOnAFifo) {
  testing::TempDir dir;
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "précieux";
  const auto journal = dir.path() / "journal";
  fs::create_symlink(victim, journal);
  {
    OpenFile file = open_for_append(journal);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file.append(as_bytes("ligne\n")));
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(journal)));
  EXPECT_EQ(read_bytes(journal), "ligne\n");
  EXPECT_EQ(read_bytes(victim), "précieux");
  EXPECT_EQ(regular_file_size(journal), 6u);

  const auto fifo = dir.path() / "fifo";
  ASSERT_TRUE(testing::plant_fifo(fifo));
  ASSERT_TRUE(testing::returns_within(std::chrono::seconds(5), [&] {
    EXPECT_FALSE(open_for_append(fifo));
    EXPECT_FALSE(open_regular_file(fifo));
  }, {fifo}));
  const auto link = dir.path() / "link";
  fs::create_symlink(victim, link);
  EXPECT_FALSE(open_regular_file(link));
  EXPECT_FALSE(regular_file_size(link));
  EXPECT_NE(entry_identity(link), entry_identity(victim));
}

TEST(PrivateFolder, CreatedOrNarrowedToTheOwnerAndRefusedOtherwise) {
  testing::TempDir dir;
  auto mode = [](const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  };
  const auto fresh = dir.path() / "a" / "b" / "fresh";
  ASSERT_TRUE(ensure_private_folder(fresh));
  EXPECT_EQ(mode(fresh), 0700u);

  const auto loose = dir.path() / "loose";
  fs::create_directories(loose);
  ::chmod(loose.c_str(), 02775);
  ASSERT_TRUE(ensure_private_folder(loose));
  EXPECT_EQ(mode(loose), 02700u);

  // A link of the user's to a folder of the user's is followed, and the folder narrowed.
  const auto link = dir.path() / "link";
  fs::create_symlink(loose, link);
  ::chmod(loose.c_str(), 0755);
  ASSERT_TRUE(ensure_private_folder(link));
  EXPECT_EQ(mode(loose), 0700u);
  // A link to nothing or to a file is not.
  const auto dangling = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "missing", dangling);
  EXPECT_EQ(ensure_private_folder(dangling).error().kind, FolderError::Link);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  const auto file = dir.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(ensure_private_folder(file).error().kind, FolderError::NotAFolder);
  const auto to_file = dir.path() / "to-file";
  fs::create_symlink(file, to_file);
  EXPECT_EQ(ensure_private_folder(to_file).error().kind, FolderError::Link);
}

// Another user's link, or a link of the user's to another user's folder, is refused as another
// user's, not as a link: a link of the user's own is accepted.
TEST(PrivateFolder, LinksOfOrToAnotherUserAreRefusedAsAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs a superuser";
  testing::TempDir dir;
  const auto mine = dir.path() / "mine";
  fs::create_directories(mine);
  const auto foreign = dir.path() / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  const auto to_foreign = dir.path() / "to-foreign";
  fs::create_symlink(foreign, to_foreign);
  EXPECT_EQ(ensure_private_folder(to_foreign).error().kind, FolderError::OtherOwner);
  const auto foreign_link = dir.path() / "foreign-link";
  fs::create_symlink(mine, foreign_link);
  ASSERT_EQ(::lchown(foreign_link.c_str(), 4242, 4242), 0);
  EXPECT_EQ(ensure_private_folder(foreign_link).error().kind, FolderError::OtherOwner);
  const auto foreign_dangling = dir.path() / "foreign-dangling";
  fs::create_symlink(dir.path() / "missing", foreign_dangling);
  ASSERT_EQ(::lchown(foreign_dangling.c_str(), 4242, 4242), 0);
  EXPECT_EQ(ensure_private_folder(foreign_dangling).error().kind, FolderError::OtherOwner);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// A POSIX name may hold any byte; the text a sentence gives of it is UTF-8.
TEST(PathText, IsValidUtf8WhateverTheName) {
  EXPECT_EQ(path_text("/home/anna/.local/share/donn\xC3\xA9" "es"), "/home/anna/.local/share/donn\xC3\xA9" "es");
  EXPECT_EQ(path_text(fs::path("/home/x\xFF\xFEy")), "/home/x\xEF\xBF\xBD\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace kadrel
