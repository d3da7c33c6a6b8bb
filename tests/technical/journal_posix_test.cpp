// The journal against what only POSIX plants in its place: links and FIFOs.
#include <fstream>

#include <gtest/gtest.h>

#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/test_app.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::technical {
namespace {

using kadrel::testing::read_bytes;
using kadrel::testing::TestApp;

// A link planted at the journal or at its rotation: the lines stay in the data folder and what
// the link points to (a file of the user's elsewhere, or nothing) is untouched.
TEST(Journal, NeverWritesNorRotatesThroughALink) {
  struct Case {
    const char* name;
    const char* planted;     // the file of the data folder replaced by a link
    bool journal_over_limit;  // the current journal is due for rotation
  };
  const Case cases[] = {
      {"journal", kJournalFile, false},
      {"journal due for rotation", kJournalFile, true},
      {"previous journal at rotation", kJournalPreviousFile, true},
  };
  for (const auto& c : cases) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dangling ? ", dangling link" : ", link to a file"));
      TestApp t;
      record_diagnostic(t.app(), "TRAY", "READY");  // creates the folder and the journal
      const auto journal = t.data_dir() / kJournalFile;
      if (c.journal_over_limit) std::filesystem::resize_file(journal, kJournalRotateAbove + 1);
      const auto victim = t.temp.path() / "victim";
      const std::string precious(c.journal_over_limit ? kJournalRotateAbove + 10 : 8, 'p');
      if (!dangling) std::ofstream(victim) << precious;
      std::filesystem::remove(t.data_dir() / c.planted);
      std::filesystem::create_symlink(victim, t.data_dir() / c.planted);

      record_diagnostic(t.app(), "COLLECT", "OK");
      record_diagnostic(t.app(), "COLLECT", "UNAVAILABLE");
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(journal)));
      EXPECT_NE(read_bytes(journal).find("\"outcome\":\"UNAVAILABLE\""), std::string::npos);
      if (dangling) {
        EXPECT_FALSE(std::filesystem::exists(victim));
      } else {
        EXPECT_EQ(read_bytes(victim), precious);
      }
      EXPECT_EQ(kadrel_diagnostics(t.app())->size(), 3u);
    }
  }
}

TEST(Journal, AFifoInItsPlaceNeitherHangsNorLosesTheEvent) {
  TestApp t;
  record_diagnostic(t.app(), "TRAY", "READY");
  const auto journal = t.data_dir() / kJournalFile;
  std::filesystem::remove(journal);
  ASSERT_TRUE(kadrel::testing::plant_fifo(journal));
  ASSERT_TRUE(kadrel::testing::returns_within(std::chrono::seconds(5),
                                               [&] { record_diagnostic(t.app(), "COLLECT", "OK"); }, {journal}));
  EXPECT_EQ(kadrel_diagnostics(t.app())->size(), 2u);
  EXPECT_EQ(std::filesystem::status(journal).type(), std::filesystem::file_type::fifo);
}

}  // namespace
}  // namespace kadrel::technical
