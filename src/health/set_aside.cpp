#include "health/set_aside.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kadrel::health {
namespace {

namespace fs = std::filesystem;

// The stamp of a copy's name: "<name>.damaged-" followed by decimal digits only.
std::optional<std::uint64_t> copy_stamp(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t stamp = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return stamp;
}

void keep_newest_copies(const fs::path& folder, const std::string& prefix) {
  std::vector<std::pair<std::uint64_t, fs::path>> copies;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (auto stamp = copy_stamp(name, prefix)) copies.emplace_back(*stamp, it->path());
  }
  if (copies.size() <= kSetAsideKept) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // unlink removes the entry itself: a link among the copies goes, its target stays.
  for (std::size_t i = kSetAsideKept; i < copies.size(); ++i) (void)::unlink(copies[i].second.c_str());
}

// Writes a copy of the open file's bytes to `copy`, created owner-only and exclusively; on any
// failure the partial copy goes. Answers 0 or the errno of the failure (EEXIST: name taken).
int copy_bytes(int fd, const fs::path& copy) {
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return errno;
  char chunk[16384];
  off_t at = 0;
  int error = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got && error == 0;) {
      const ssize_t wrote = ::write(out, chunk + done, static_cast<std::size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        error = wrote < 0 ? errno : EIO;
      } else {
        done += wrote;
      }
    }
    if (error != 0) break;
    at += got;
  }
  if (error == 0 && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) {
    (void)::unlink(copy.c_str());
    return error;
  }
  return 0;
}

// A second name for the open file itself (never for whatever stands at its path by now), else
// a copy of its bytes where the file system has no hard links. Answers 0 or the errno.
int keep_as(int fd, const fs::path& file, const fs::path& copy) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, copy.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    // No /proc: the name, which the caller has just checked to be this regular file.
    if (::link(file.c_str(), copy.c_str()) == 0) return 0;
    error = errno;
  }
  if (error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOENT) return copy_bytes(fd, copy);
  return error;
}

// A copy already made of this very file (a hard link to it), so that a file kept in place is
// not copied again at every start until it is replaced.
std::optional<fs::path> existing_link(const fs::path& folder, const std::string& prefix, const struct stat& file) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!copy_stamp(it->path().filename().string(), prefix)) continue;
    struct stat copy {};
    if (::lstat(it->path().c_str(), &copy) == 0 && copy.st_dev == file.st_dev && copy.st_ino == file.st_ino) {
      return it->path();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> set_aside_damaged(const fs::path& file, std::uint64_t now_ms, SetAside mode) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const fs::path folder = file.parent_path();
  const std::string prefix = file.filename().string() + kSetAsideInfix;
  std::optional<fs::path> moved;
  if (mode == SetAside::KeepOriginal) moved = existing_link(folder, prefix, info);
  if (moved) {
    ::close(fd);
    return moved;
  }
  // Never over an earlier copy: a name already taken moves on to the next millisecond.
  for (std::uint64_t stamp = now_ms; stamp < now_ms + 64 && !moved; ++stamp) {
    const fs::path copy = folder / (prefix + std::to_string(stamp));
    int renamed = 0;
    if (mode == SetAside::KeepOriginal) {
      errno = keep_as(fd, file, copy);
      renamed = errno == 0 ? 0 : -1;
    } else {
      renamed = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE);
      if (renamed != 0 && errno == EINVAL) {
        // A file system without the no-replace rename: a hard link never replaces either.
        renamed = ::link(file.c_str(), copy.c_str());
        if (renamed == 0) (void)::unlink(file.c_str());
      }
    }
    if (renamed == 0) {
      moved = copy;
    } else if (errno != EEXIST) {
      break;
    }
  }
  ::close(fd);
  if (moved) keep_newest_copies(folder, prefix);
  return moved;
}

}  // namespace kadrel::health
