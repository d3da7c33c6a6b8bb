#include <fstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/test_app.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::technical {
namespace {

using kadrel::testing::read_bytes;
using kadrel::testing::TestApp;

TEST(Journal, LinesAreCompactWithStatusOrNull) {
  TestApp t;
  t.clock.set_ms(1'700'000'000'123);
  record_diagnostic(t.app(), "TRAY", "READY");
  record_diagnostic(t.app(), "HEALTH_HTTP", "RECEIVED", 404);
  EXPECT_EQ(read_bytes(t.data_dir() / "kadrel-diagnostics.jsonl"),
            "{\"atMs\":1700000000123,\"event\":\"TRAY\",\"outcome\":\"READY\",\"status\":null}\n"
            "{\"atMs\":1700000000123,\"event\":\"HEALTH_HTTP\",\"outcome\":\"RECEIVED\",\"status\":404}\n");
  auto listed = kadrel_diagnostics(t.app());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(),
            "[{\"atMs\":1700000000123,\"event\":\"TRAY\",\"outcome\":\"READY\",\"status\":null},"
            "{\"atMs\":1700000000123,\"event\":\"HEALTH_HTTP\",\"outcome\":\"RECEIVED\",\"status\":404}]");
}

TEST(Journal, KeepsTheNewestHundredOldestFirst) {
  TestApp t;
  EXPECT_EQ(kadrel_diagnostics(t.app())->dump(), "[]");
  for (int i = 0; i < 101; ++i) {
    t.clock.set_ms(1000 + i);
    record_diagnostic(t.app(), "COLLECT", "OK");
  }
  auto listed = *kadrel_diagnostics(t.app());
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front()["atMs"], 1001);
  EXPECT_EQ(listed.back()["atMs"], 1100);
}

TEST(Journal, RotatesOnlyAboveTheLimit) {
  TestApp t;
  record_diagnostic(t.app(), "TRAY", "READY");  // creates the folder
  const auto journal = t.data_dir() / "kadrel-diagnostics.jsonl";
  const auto previous = t.data_dir() / "kadrel-diagnostics.previous.jsonl";
  // Exactly at the limit, with whole lines (zeros at the end would be dropped as a torn tail).
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << std::string(kJournalRotateAbove - 1, 'x') << '\n';
  std::ofstream(previous, std::ios::binary) << "old\n";
  record_diagnostic(t.app(), "TRAY", "FAILED");
  EXPECT_GT(std::filesystem::file_size(journal), kJournalRotateAbove);
  EXPECT_EQ(read_bytes(previous), "old\n");
  record_diagnostic(t.app(), "COLLECT", "OK");  // now above: rotated first
  EXPECT_GT(std::filesystem::file_size(previous), kJournalRotateAbove);
  EXPECT_EQ(read_bytes(journal), "{\"atMs\":1700000000000,\"event\":\"COLLECT\",\"outcome\":\"OK\",\"status\":null}\n");
}

// After a kill in the middle of a line, or a power loss that left zeros where the last lines
// were to be, the next event still has a line of its own and every line is one event.
TEST(Journal, AnEventAfterATornOrZeroedTailStartsALineOfItsOwn) {
  const std::string whole = "{\"atMs\":1,\"event\":\"TRAY\",\"outcome\":\"READY\",\"status\":null}\n";
  const std::string next = "{\"atMs\":1700000000000,\"event\":\"TRAY\",\"outcome\":\"READY\",\"status\":null}\n";
  struct Case {
    const char* name;
    std::string before;  // the journal as the last run left it
    std::string after;   // what it holds once the next event is written
  };
  const Case cases[] = {
      {"whole lines", whole, whole + next},
      {"torn line", whole + "{\"atMs\":17000", whole + "{\"atMs\":17000\n" + next},
      {"zeros after whole lines", whole + std::string(4096 + 17, '\0'), whole + next},
      {"zeros after a torn line", whole + "{\"atM" + std::string(300, '\0'), whole + "{\"atM\n" + next},
      {"nothing but zeros", std::string(9000, '\0'), next},
      {"empty", "", next},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    std::filesystem::create_directories(t.data_dir());
    const auto journal = t.data_dir() / kJournalFile;
    std::ofstream(journal, std::ios::binary) << c.before;
    record_diagnostic(t.app(), "TRAY", "READY");
    EXPECT_EQ(read_bytes(journal), c.after);
    record_diagnostic(t.app(), "TRAY", "READY");
    EXPECT_EQ(read_bytes(journal), c.after + next);
  }
}

TEST(Journal, UnusableFolderKeepsEventsInMemory) {
  TestApp t;
  t.paths.broken = "unknown path";
  record_diagnostic(t.app(), "TRAY", "READY");
  EXPECT_EQ(kadrel_diagnostics(t.app())->size(), 1u);
}

TEST(Journal, PoisonedLockRecordsNothingAndTheCommandRefuses) {
  TestApp t;
  t->diagnostics.events.poison();
  record_diagnostic(t.app(), "TRAY", "READY");
  EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "kadrel-diagnostics.jsonl"));
  auto refused = kadrel_diagnostics(t.app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Diagnostic indisponible.");
}

}  // namespace
}  // namespace kadrel::technical
