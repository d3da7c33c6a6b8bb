// The POSIX part of the file helpers: writes, flushes and renames that never follow a link,
// capped reads of regular files only, and the data folder's checks.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"

namespace kadrel {

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (wrote == 0) return fail("no byte written");
    done += static_cast<std::size_t>(wrote);
  }
  return ok();
}

void sync_folder(const fs::path& folder) {
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)::fsync(dir);
  ::close(dir);
}

Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                         fs::path temporary, unsigned mode) {
  // Whatever stands under the temporary's name (left by a crash, or planted) goes first: unlink
  // removes a link itself, and the exclusive creation below never opens an existing file.
  (void)::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail("cannot create " + temporary.filename().string(), system_error_text(errno));
  const std::string name = temporary.filename().string();
  // From here on the temporary is ours: every failure removes it.
  auto abandon = [&](std::string step, int error, bool still_open) {
    if (still_open) ::close(fd);
    ::unlink(temporary.c_str());
    return fail("cannot " + step + " " + name, system_error_text(error));
  };
  // The mode given at creation is narrowed by the umask; make it exact.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon("restrict", errno, true);
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail("cannot write " + name, written.error());
  }
  if (::fsync(fd) != 0) return abandon("flush", errno, true);
  if (::close(fd) != 0) return abandon("close", errno, false);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon("rename", errno, false);
  sync_folder(target.parent_path());
  return ok();
}

std::expected<Bytes, ReadFailure> read_file_capped(const fs::path& path, std::size_t limit,
                                                   bool follow_link) {
  auto failure = [](int error) {
    return std::unexpected(
        ReadFailure{error == ENOENT ? ReadError::Missing : ReadError::Failed, system_error_text(error)});
  };
  auto not_regular = [] { return std::unexpected(ReadFailure{ReadError::Failed, "not a regular file"}); };
  // Looked at before opening, so that a device is never opened; checked again on the open file.
  struct stat facts {};
  if ((follow_link ? ::stat(path.c_str(), &facts) : ::lstat(path.c_str(), &facts)) != 0) return failure(errno);
  if (!S_ISREG(facts.st_mode)) return not_regular();
  // Non-blocking: a FIFO swapped in meanwhile opens at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return failure(errno);
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    ::close(fd);
    return not_regular();
  }
  if (facts.st_size > 0 && static_cast<std::uintmax_t>(facts.st_size) > limit) {
    ::close(fd);
    return std::unexpected(ReadFailure{ReadError::TooLarge, "file too large"});
  }
  Bytes out;
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{ReadError::Failed, system_error_text(error)});
    }
    if (got == 0) break;
    // The size may grow while reading, and kernel files report none: the cap holds regardless.
    if (out.size() + static_cast<std::size_t>(got) > limit) {
      ::close(fd);
      return std::unexpected(ReadFailure{ReadError::TooLarge, "file too large"});
    }
    out.insert(out.end(), chunk, chunk + got);
  }
  ::close(fd);
  return out;
}

std::expected<void, FolderFailure> ensure_private_folder(const fs::path& folder) {
  auto failure = [](FolderError kind, std::string cause) {
    return std::unexpected(FolderFailure{kind, std::move(cause)});
  };
  std::error_code error;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
  if (error) return failure(FolderError::Failed, error.message());
  // The folder itself is the user's alone from its creation on.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure(FolderError::Failed, system_error_text(errno));
  }
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0) return failure(FolderError::Failed, system_error_text(errno));
  if (S_ISLNK(facts.st_mode)) {
    // A link the user made to a real folder of their own (a data folder moved to another disk)
    // is followed; a link of anyone else, to anything else or to nothing is refused.
    struct stat target {};
    if (facts.st_uid != ::geteuid() || ::stat(folder.c_str(), &target) != 0 || !S_ISDIR(target.st_mode) ||
        target.st_uid != ::geteuid()) {
      return failure(FolderError::Link, "symbolic link");
    }
    facts = target;
  }
  if (!S_ISDIR(facts.st_mode)) return failure(FolderError::NotAFolder, system_error_text(ENOTDIR));
  if (facts.st_uid != ::geteuid()) return failure(FolderError::OtherOwner, "owned by another user");
  if ((facts.st_mode & 077) != 0 && ::chmod(folder.c_str(), facts.st_mode & 07700) != 0) {
    return failure(FolderError::Failed, system_error_text(errno));
  }
  return {};
}

namespace {

// The 32 lowercase hexadecimal digits of a version 4 UUID written without hyphens.
bool is_compact_uuid_v4(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[12] == '4' && std::string_view("89ab").find(text[16]) != std::string_view::npos;
}

// Removes the entries of `folder` named exactly one of `names`, or one of `prefixes` followed by
// a compact random UUID.
void remove_named_temporaries(const fs::path& folder, std::span<const std::string> names,
                              std::span<const std::string> prefixes) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    bool ours = std::find(names.begin(), names.end(), name) != names.end();
    for (const auto& prefix : prefixes) {
      ours = ours || (name.starts_with(prefix) && is_compact_uuid_v4(name.substr(prefix.size())));
    }
    // Without AT_REMOVEDIR a folder of that name stays; a link goes, its target untouched.
    if (ours) (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

void remove_interrupted_writes(const fs::path& folder, std::span<const std::string_view> file_names) {
  std::vector<std::string> pending;
  std::vector<std::string> prefixes;
  for (const std::string_view name : file_names) {
    pending.push_back(pending_sibling(fs::path(name)).string());
    prefixes.push_back(fs::path(name).replace_extension().string() + ".tmp-");
  }
  remove_named_temporaries(folder, pending, prefixes);
}

void remove_random_temporaries(const fs::path& folder, std::span<const std::string> prefixes) {
  remove_named_temporaries(folder, {}, prefixes);
}

}  // namespace kadrel
