// The POSIX part of the file helpers: writes, flushes and renames that never follow a link,
// capped reads of regular files only, open regular files, and the data folder's checks.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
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

namespace {

// Flushes a folder; `unreadable_is_fine` lets one this user may not open be (nobody but its
// owner can flush it).
Status flush_folder(const fs::path& folder, bool unreadable_is_fine) {
  const fs::path at = folder.empty() ? fs::path(".") : folder;
  const int dir = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (unreadable_is_fine && (errno == EACCES || errno == EPERM)) return ok();
    return fail("cannot open folder " + path_text(at), system_error_text(errno));
  }
  const bool flushed = ::fsync(dir) == 0;
  const int error = errno;
  ::close(dir);
  if (!flushed) return fail("cannot flush folder " + path_text(at), system_error_text(error));
  return ok();
}

// The folders whose entry this process has flushed into their parent folder: a folder found
// there is flushed once, not at every look at it (the data folder is looked at before each
// write in it).
class FlushedFolders {
 public:
  bool has(const fs::path& folder) {
    std::lock_guard<std::mutex> held(mutex_);
    return folders_.contains(folder.lexically_normal().native());
  }
  void add(const fs::path& folder) {
    std::lock_guard<std::mutex> held(mutex_);
    folders_.insert(folder.lexically_normal().native());
  }

 private:
  std::mutex mutex_;
  std::set<std::string> folders_;
};

// Never destroyed: a task still running while the process ends may make a folder.
FlushedFolders& flushed_folders() {
  static auto* folders = new FlushedFolders;
  return *folders;
}

}  // namespace

Status sync_folder(const fs::path& folder) { return flush_folder(folder, false); }

Status make_folder_durably(const fs::path& folder, unsigned mode) {
  const fs::path target = folder.has_filename() ? folder : folder.parent_path();
  // What is missing of the path, deepest first. Something that cannot be looked at is left to
  // its mkdir, which says why.
  std::vector<fs::path> missing;
  for (fs::path at = target; !at.empty();) {
    struct stat facts {};
    if (::stat(at.c_str(), &facts) == 0) break;
    const int error = errno;
    missing.push_back(at);
    if (error != ENOENT) break;
    fs::path up = at.parent_path();
    if (up == at) break;
    at = std::move(up);
  }
  // The deepest folder there already may be one that a start cut between its mkdir and the
  // flush of its parent left, or one whose flush failed: flushed into its parent first, once
  // per process. One this user may not read was made by someone else.
  if (const fs::path found = missing.empty() ? target : missing.back().parent_path();
      !found.empty() && !flushed_folders().has(found)) {
    struct stat facts {};
    if (::stat(found.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) {
      if (auto flushed = flush_folder(found.parent_path(), true); !flushed) return flushed;
      flushed_folders().add(found);
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const auto wanted = static_cast<mode_t>(*it == target ? mode : 0777);
    if (::mkdir(it->c_str(), wanted) != 0) {
      if (errno != EEXIST) return fail(system_error_text(errno));
      continue;  // made meanwhile, or something there the caller looks at
    }
    // Each new entry lives in its parent folder, flushed before anything is made inside it, so
    // that a cut leaves at most the newest one unflushed.
    if (auto flushed = sync_folder(it->parent_path()); !flushed) return flushed;
    flushed_folders().add(*it);
  }
  return ok();
}

Status remove_durably(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    int error = errno;
    // A folder: Linux answers EISDIR, POSIX allows EPERM (which may also mean something else).
    if (error == EISDIR || error == EPERM) {
      if (::rmdir(path.c_str()) == 0) {
        error = 0;
      } else if (errno != ENOTDIR) {
        error = errno;
      }
    }
    if (error != 0 && error != ENOENT) return fail(system_error_text(error));
  }
  // Flushed even when nothing was there: an earlier removal may not have reached the disk yet.
  return sync_folder(path.parent_path());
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
  return sync_folder(target.parent_path());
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
  // The folder itself is the user's alone from its creation on; a first start's new folders
  // are flushed into their parents before any file of the program is written in them.
  if (auto made = make_folder_durably(folder, 0700); !made) return failure(FolderError::Failed, made.error());
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0) return failure(FolderError::Failed, system_error_text(errno));
  if (S_ISLNK(facts.st_mode)) {
    // A link the user made to a real folder of their own (a data folder moved to another disk)
    // is followed; a link of anyone else, or to a folder of anyone else, is refused as another
    // user's; a link to anything but a folder, or to nothing, as a link.
    if (facts.st_uid != ::geteuid()) return failure(FolderError::OtherOwner, "link owned by another user");
    struct stat target {};
    if (::stat(folder.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return failure(FolderError::Link, "symbolic link");
    }
    if (target.st_uid != ::geteuid()) return failure(FolderError::OtherOwner, "link to a folder of another user");
    facts = target;
  }
  if (!S_ISDIR(facts.st_mode)) return failure(FolderError::NotAFolder, system_error_text(ENOTDIR));
  if (facts.st_uid != ::geteuid()) return failure(FolderError::OtherOwner, "owned by another user");
  if ((facts.st_mode & 077) != 0 && ::chmod(folder.c_str(), facts.st_mode & 07700) != 0) {
    return failure(FolderError::Failed, system_error_text(errno));
  }
  return {};
}

void remove_entries(const fs::path& folder, const std::function<bool(std::string_view)>& ours) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    // Without AT_REMOVEDIR a folder of that name stays; a link goes, its target untouched.
    if (ours(entry->d_name)) (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

namespace {

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// Keeps a descriptor that is a regular file; anything else is closed (-1).
int regular_or_closed(int fd) {
  struct stat facts {};
  if (fd >= 0 && (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

NewName new_name_failure(int error) { return error == EEXIST ? NewName::Taken : NewName::Failed; }

// Copies the bytes of the open file `fd` to `copy`, created owner-only and exclusively, then
// flushed; on any failure the partial copy goes.
NewName copy_bytes(int fd, const fs::path& copy) {
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return new_name_failure(errno);
  char chunk[16384];
  off_t at = 0;
  bool failed = false;
  for (;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    if (!write_all(out, std::span(reinterpret_cast<const std::uint8_t*>(chunk), static_cast<std::size_t>(got)))) {
      failed = true;
      break;
    }
    at += got;
  }
  failed = ::fsync(out) != 0 || failed;
  failed = ::close(out) != 0 || failed;
  if (failed) {
    (void)::unlink(copy.c_str());
    return NewName::Failed;
  }
  return NewName::Made;
}

}  // namespace

void OpenFile::close() {
  if (handle_ != kClosed) ::close(descriptor(handle_));
  handle_ = kClosed;
}

std::optional<std::uint64_t> OpenFile::size() const {
  struct stat facts {};
  if (::fstat(descriptor(handle_), &facts) != 0 || facts.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(facts.st_size);
}

bool OpenFile::read_exactly_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::pread(descriptor(handle_), into.data() + done, into.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool OpenFile::truncate(std::uint64_t size) { return ::ftruncate(descriptor(handle_), static_cast<off_t>(size)) == 0; }

Status OpenFile::append(std::span<const std::uint8_t> bytes) { return write_all(descriptor(handle_), bytes); }

bool OpenFile::narrow_to_owner() { return ::fchmod(descriptor(handle_), 0600) == 0; }

std::optional<FileIdentity> OpenFile::identity() const {
  struct stat facts {};
  if (::fstat(descriptor(handle_), &facts) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

NewName OpenFile::link_as(const fs::path& path, const fs::path& name) const {
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor(handle_));
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return NewName::Made;
  int error = errno;
  if (error == ENOENT) {
    // No /proc: the name, which the caller has just checked to be this regular file.
    if (::link(path.c_str(), name.c_str()) == 0) return NewName::Made;
    error = errno;
  }
  if (error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOENT) {
    return copy_bytes(descriptor(handle_), name);
  }
  return new_name_failure(error);
}

OpenFile open_regular_file(const fs::path& path) {
  return OpenFile(regular_or_closed(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)));
}

OpenFile open_for_append(const fs::path& path) {
  // Read as well, so that the caller can look at the end of the file before it appends.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), kFlags | O_EXCL, 0600);
  // A file made write-only by hand is still appended to, as it stands.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), (kFlags & ~O_RDWR) | O_WRONLY);
  return OpenFile(regular_or_closed(fd));
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(facts.st_size);
}

std::optional<FileIdentity> entry_identity(const fs::path& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

NewName rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return NewName::Made;
  if (errno != EINVAL) return new_name_failure(errno);
  // A file system without the no-replace rename: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return new_name_failure(errno);
  (void)::unlink(from.c_str());
  return NewName::Made;
}

}  // namespace kadrel
