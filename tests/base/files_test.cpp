// The file helpers on every system (files_posix_test.cpp: what only POSIX has).
#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"

namespace kadrel {
namespace {

using testing::names_in;
using testing::read_bytes;

TEST(StateFile, WritesCompactJsonThroughPendingSibling) {
  testing::TempDir dir;
  const auto target = dir.path() / "kadrel-preferences.json";
  EXPECT_EQ(pending_sibling(target), dir.path() / "kadrel-preferences.pending");
  ASSERT_TRUE(write_state_file(target, Json::object({{"version", 1}, {"autostart", true}})));
  EXPECT_EQ(read_bytes(target), R"({"version":1,"autostart":true})");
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
  EXPECT_EQ(read_bytes(target).size(), kStateFileLimit);  // the previous file stays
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

TEST(AtomicWrite, TheTemporaryIsGoneAfterwards) {
  testing::TempDir dir;
  const auto target = dir.path() / "agent-enrollment.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("{\"a\":1}")));
  EXPECT_EQ(read_bytes(target), "{\"a\":1}");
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

constexpr const char* kUuid = "0123456789ab4def8123456789abcdef";

TEST(InterruptedWrites, OnlyTheProgramsOwnTemporariesAreRemoved) {
  testing::TempDir dir;
  const auto folder = dir.path() / "data";
  fs::create_directories(folder);
  const std::string uuid = kUuid;
  const std::vector<std::string> leftovers{
      "kadrel-health.pending", "kadrel-preferences.pending", "kadrel-session.tmp-" + uuid,
      "agent-ed25519.tmp-" + uuid, "device-id.tmp-" + uuid, "agent-enrollment.tmp-" + uuid};
  const std::vector<std::string> kept{
      "kadrel-health.json", "kadrel-session.dpapi",
      "kadrel-session.tmp-0123456789ab5def8123456789abcdef",  // not a version 4 UUID
      "kadrel-session.tmp-" + uuid + "0", "notes.tmp-" + uuid, "notes.pending", "kadrel-health.pending.bak"};
  for (const auto& name : leftovers) std::ofstream(folder / name) << "reste";
  for (const auto& name : kept) std::ofstream(folder / name) << "garde";
  fs::create_directories(folder / "kadrel-notifications.pending" / "inside");  // a folder stays

  const std::string_view files[] = {"kadrel-health.json", "kadrel-preferences.json", "kadrel-notifications.json",
                                    "kadrel-session.dpapi", "agent-ed25519.dpapi", "device-id",
                                    "agent-enrollment.json"};
  remove_interrupted_writes(folder, files);

  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("kadrel-notifications.pending");
  EXPECT_EQ(names_in(folder), expected);
  remove_interrupted_writes(dir.path() / "missing", files);  // no folder: nothing to do
}

TEST(PrivateFolder, CreatedWithItsParentsAndRefusedOverAFile) {
  testing::TempDir dir;
  const auto fresh = dir.path() / "a" / "b" / "fresh";
  ASSERT_TRUE(ensure_private_folder(fresh));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(ensure_private_folder(fresh));  // there already
  const auto file = dir.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(ensure_private_folder(file).error().kind, FolderError::NotAFolder);
  EXPECT_EQ(ensure_private_folder(file / "below").error().kind, FolderError::Failed);
  EXPECT_EQ(read_bytes(file), "x");
}

// A journal's file: created when missing, appended at its end wherever that is, read and cut at
// offsets; nothing but a regular file opens.
TEST(OpenFile, AppendsReadsAndCutsAtOffsets) {
  testing::TempDir dir;
  const auto path = dir.path() / "journal";
  EXPECT_FALSE(open_regular_file(path));
  EXPECT_FALSE(regular_file_size(path));
  {
    OpenFile file = open_for_append(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file.append(as_bytes("un\n")));
    ASSERT_TRUE(file.append(as_bytes("deux\n")));
    EXPECT_EQ(file.size(), 8u);
    std::array<std::uint8_t, 4> middle{};
    ASSERT_TRUE(file.read_exactly_at(3, middle));
    EXPECT_EQ(as_text(middle), "deux");
    EXPECT_FALSE(file.read_exactly_at(6, middle)) << "past the end";
    ASSERT_TRUE(file.truncate(3));
    ASSERT_TRUE(file.append(as_bytes("trois\n")));
  }
  EXPECT_EQ(read_bytes(path), "un\ntrois\n");
  {
    OpenFile again = open_for_append(path);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again.append(as_bytes("quatre\n")));
    OpenFile moved = std::move(again);
    EXPECT_FALSE(again);
    EXPECT_EQ(moved.size(), 16u);
  }
  EXPECT_EQ(read_bytes(path), "un\ntrois\nquatre\n");
  EXPECT_EQ(regular_file_size(path), 16u);
  fs::create_directories(dir.path() / "folder");
  EXPECT_FALSE(open_for_append(dir.path() / "folder"));
  EXPECT_FALSE(open_regular_file(dir.path() / "folder"));
  EXPECT_FALSE(regular_file_size(dir.path() / "folder"));
}

// The set-aside copies: a second name of the very file, a rename, neither ever over a name that
// something holds already.
TEST(NewNames, SecondNamesAndRenamesNeverReplaceWhatIsThere) {
  testing::TempDir dir;
  const auto original = dir.path() / "state.json";
  const auto taken = dir.path() / "taken";
  std::ofstream(original) << "abîmé";
  std::ofstream(taken) << "autre";
  OpenFile file = open_regular_file(original);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file.identity());
  EXPECT_EQ(entry_identity(original), file.identity());
  EXPECT_NE(entry_identity(taken), file.identity());
  EXPECT_EQ(entry_identity(dir.path() / "missing"), std::nullopt);

  EXPECT_EQ(file.link_as(original, taken), NewName::Taken);
  EXPECT_EQ(read_bytes(taken), "autre");
  const auto second = dir.path() / "second";
  ASSERT_EQ(file.link_as(original, second), NewName::Made);
  EXPECT_EQ(read_bytes(second), "abîmé");
  EXPECT_EQ(entry_identity(second), file.identity()) << "a hard link, not a copy";

  EXPECT_EQ(rename_no_replace(original, taken), NewName::Taken);
  EXPECT_EQ(read_bytes(taken), "autre");
  const auto moved = dir.path() / "moved";
  const auto before = file.identity();
  ASSERT_EQ(rename_no_replace(original, moved), NewName::Made) << "while it is open";
  EXPECT_FALSE(fs::exists(original));
  EXPECT_EQ(entry_identity(moved), before);
  EXPECT_EQ(rename_no_replace(dir.path() / "missing", dir.path() / "elsewhere"), NewName::Failed);
}

}  // namespace
}  // namespace kadrel
