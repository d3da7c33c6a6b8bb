#pragma once
// The files of /proc the tests read, through the system calls: a process or thread that ended
// meanwhile (its folder gone, or ESRCH at the read) is gone, never an exception. (libstdc++'s
// file streams throw from their iterators when a read fails.) Header-only (Linux).
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kadrel::testing {

// The whole text of the file, or nothing when it could not be opened or read whole.
inline std::optional<std::string> read_proc_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// A process's or thread's stat line, "PID (NAME) STATE PPID ...": the name may hold spaces and
// parentheses, so it ends at the last ')'.
struct ProcessStat {
  std::string name;  // cut to 15 characters by the kernel
  char state = 0;
  pid_t parent = 0;
  std::string rest;  // the fields after the parent's, as the file has them
};

inline std::optional<ProcessStat> parse_process_stat(const std::string& text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  long parent = 0;
  int used = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld%n", &stat.state, &parent, &used) != 2) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  const std::size_t rest = close + 1 + static_cast<std::size_t>(used);
  stat.rest = text.substr(std::min(text.size(), rest + 1));
  return stat;
}

// /proc/PID/stat (or /proc/self/task/TID/stat) read now; nothing once it has ended.
inline std::optional<ProcessStat> process_stat(const std::filesystem::path& file) {
  const auto text = read_proc_file(file);
  return text ? parse_process_stat(*text) : std::nullopt;
}

// The numbered entries of a folder of /proc as they are now: every process ("/proc"), or the
// threads of one ("/proc/PID/task", none once it has ended: its listing then fails midway).
inline std::vector<pid_t> proc_ids(const std::filesystem::path& folder) {
  std::vector<pid_t> out;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

}  // namespace kadrel::testing
