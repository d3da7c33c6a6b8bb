// fsync in front of the C library's (flush_recorder.hpp): the path of the descriptor, read from
// /proc, is recorded, then the descriptor is flushed by the system call itself.
#include "support/flush_recorder.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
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

}  // namespace

std::vector<std::filesystem::path> flushed_paths() {
  std::lock_guard<std::mutex> held(flushes_mutex());
  return flushes();
}

void forget_flushes() {
  std::lock_guard<std::mutex> held(flushes_mutex());
  flushes().clear();
}

}  // namespace kadrel::testing

extern "C" int fsync(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
  if (size > 0) {
    std::lock_guard<std::mutex> held(kadrel::testing::flushes_mutex());
    kadrel::testing::flushes().emplace_back(std::string(target, static_cast<std::size_t>(size)));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
