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

}  // namespace

std::optional<fs::path> set_aside_damaged(const fs::path& file, std::uint64_t now_ms) {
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
  // Never over an earlier copy: a name already taken moves on to the next millisecond.
  for (std::uint64_t stamp = now_ms; stamp < now_ms + 64 && !moved; ++stamp) {
    const fs::path copy = folder / (prefix + std::to_string(stamp));
    int renamed = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {
      // A file system without the no-replace rename: a hard link never replaces either.
      renamed = ::link(file.c_str(), copy.c_str());
      if (renamed == 0) (void)::unlink(file.c_str());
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
