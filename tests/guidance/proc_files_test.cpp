// The tests' reader of /proc (the screen watch's, the web processes' and the others'): a process
// that ended meanwhile, or a read that fails, is gone, never an exception.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc_files.hpp"

namespace kadrel::testing {
namespace {

TEST(ProcFiles, ReadsAStatLineWhateverItsNameHolds) {
  struct Case {
    const char* text;
    std::optional<ProcessStat> expected;
  };
  const std::vector<Case> cases = {
      {"123 (bash) S 1 123 123 0 -1\n", ProcessStat{"bash", 'S', 1, "123 123 0 -1\n"}},
      {"77 (Web Content) R 12 5", ProcessStat{"Web Content", 'R', 12, "5"}},
      {"9 (a) (b)) Z 4", ProcessStat{"a) (b)", 'Z', 4, ""}},
      {"9 (no parent)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto stat = parse_process_stat(c.text);
    ASSERT_EQ(stat.has_value(), c.expected.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->name, c.expected->name);
    EXPECT_EQ(stat->state, c.expected->state);
    EXPECT_EQ(stat->parent, c.expected->parent);
    EXPECT_EQ(stat->rest, c.expected->rest);
  }
}

TEST(ProcFiles, AProcessThatEndedOrAFailedReadIsGoneWithoutAnException) {
  const auto self = process_stat("/proc/self/stat");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, ::getppid());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const std::string file = "/proc/" + std::to_string(child) + "/stat";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_stat(file));
  EXPECT_FALSE(read_proc_file(file));
  EXPECT_TRUE(proc_ids("/proc/" + std::to_string(child) + "/task").empty());
  const auto processes = proc_ids("/proc");
  EXPECT_NE(std::find(processes.begin(), processes.end(), ::getpid()), processes.end());
  EXPECT_EQ(std::count(processes.begin(), processes.end(), child), 0);
  // Opened, then the read fails (as for a process that ends between the two).
  EXPECT_FALSE(read_proc_file("/proc/self"));
}

}  // namespace
}  // namespace kadrel::testing
