// fsync in front of the C library's (flush_recorder.hpp): the path of the descriptor, read from
// /proc, is recorded, then the descriptor is flushed by the system call itself, unless a test
// made the flushes of that path fail.
#include "support/flush_recorder.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

namespace kadrel::testing {
namespace {

std::mutex& flushes_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::filesystem::path>& flushes() {
  static std::vector<std::filesystem::path> paths;
  return paths;
}

struct Failing {
  std::filesystem::path path;
  int error = 0;
};

std::optional<Failing>& failing() {
  static std::optional<Failing> what;
  return what;
}

}  // namespace

std::vector<std::filesystem::path> flushed_paths() {
  std::lock_guard<std::mutex> held(flushes_mutex());
  return flushes();
}

void forget_flushes() {
  std::lock_guard<std::mutex> held(flushes_mutex());
  flushes().clear();
}

FailingFlushes::FailingFlushes(std::filesystem::path path, int error) {
  std::lock_guard<std::mutex> held(flushes_mutex());
  failing() = Failing{std::move(path), error};
}

FailingFlushes::~FailingFlushes() {
  std::lock_guard<std::mutex> held(flushes_mutex());
  failing().reset();
}

}  // namespace kadrel::testing

extern "C" int fsync(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
  if (size > 0) {
    const std::filesystem::path path(std::string(target, static_cast<std::size_t>(size)));
    std::lock_guard<std::mutex> held(kadrel::testing::flushes_mutex());
    kadrel::testing::flushes().push_back(path);
    if (const auto& failing = kadrel::testing::failing(); failing && failing->path == path) {
      errno = failing->error;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
