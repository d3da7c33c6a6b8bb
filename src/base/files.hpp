#pragma once
// File writes that never leave a torn file behind.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace kadrel {

namespace fs = std::filesystem;

inline constexpr std::size_t kStateFileLimit = 65'536;
inline constexpr const char* kStateTooLarge = "État local trop volumineux.";
inline constexpr const char* kStateNotSaved = "État local non enregistré.";

// The sibling of a state file used while writing it: the extension "json" replaced by "pending".
fs::path pending_sibling(const fs::path& target);

// Writes a state file: compact JSON of at most 65,536 bytes, written and flushed to the pending
// sibling, then renamed over the target. A failure leaves the previous target untouched.
Status write_state_file(const fs::path& target, const Json& value);
// The same with bytes already serialised.
Status write_state_bytes(const fs::path& target, std::string_view bytes);

// Writes bytes through a temporary sibling (same folder), flushed and renamed over the target,
// then flushes the folder. A failure of that last flush is reported although the target holds
// the new bytes already, as after a crash before the answer: they may not survive a power cut. The temporary is created exclusively with the given mode and never
// through a link; a stale file or link of that name is removed first. A link at the target is
// replaced, never followed. The cause of a failure is a short English text for the caller's
// sentence.
Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                         fs::path temporary, unsigned mode = 0600);
Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                         unsigned mode = 0600);

// Writes all bytes to an open descriptor, retrying interrupted writes.
Status write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads a whole regular file of at most `limit` bytes; a larger file fails with "too large".
// Anything else standing at the path (a FIFO, a device, a folder, a link unless `follow_link`)
// fails at once without waiting for a writer.
enum class ReadError { Missing, TooLarge, Failed };
struct ReadFailure {
  ReadError kind;
  std::string cause;
};
std::expected<Bytes, ReadFailure> read_file_capped(const fs::path& path, std::size_t limit,
                                                   bool follow_link = false);

// Flushes a folder so that a rename inside it survives a crash. A folder that cannot be opened
// or flushed fails, with a short English cause for the caller's sentence. On Windows, which has
// no flush of a folder, it does nothing.
Status sync_folder(const fs::path& folder);

// Makes `folder` and whichever of its parents are missing (the folder with `mode`, its parents
// as the system makes them, both narrowed by the umask), flushing each into the folder that
// holds it as soon as it is made, so that the folders a step made survive a power cut once it
// is acknowledged. The deepest folder of the path that is there already is flushed into its
// parent as well, once per process (unless this user may not read that parent): a start cut
// between a mkdir and its flush, or a flush that failed, leaves one never flushed. What stands
// there already and is no folder is left as it is, for the caller to look at. A flush that
// fails fails the step. On Windows, which has no flush of a folder, the folders are only made.
// The cause of a failure is a short English text for the caller's sentence.
Status make_folder_durably(const fs::path& folder, unsigned mode = 0777);
// Removes what stands at `path` (a file, a link itself and never what it leads to, an empty
// folder), nothing there counting as removed, then flushes its folder so that the removal
// survives a power cut once acknowledged; a flush that fails fails the step. On Windows, which
// has no flush of a folder, it is only removed. The cause of a failure is a short English text.
Status remove_durably(const fs::path& path);

// Makes sure `folder` is a real folder of the current user that nobody else can enter: created
// with mode 0700 (parents included) when missing; a looser mode is narrowed to the owner; a
// file or a folder of another user is refused, and so is a link unless it is the user's own and
// leads to a real folder of the user (which is then narrowed likewise). A link of another user,
// or to a folder of another user, fails as OtherOwner; a link to anything else, or to nothing,
// as Link.
enum class FolderError { Failed, NotAFolder, Link, OtherOwner };
struct FolderFailure {
  FolderError kind;
  std::string cause;
};
std::expected<void, FolderFailure> ensure_private_folder(const fs::path& folder);

// What became of a new name asked for: made, refused because something already holds it, or
// failed otherwise.
enum class NewName { Made, Taken, Failed };

// Which file an entry is, whatever its names: two names of one file (hard links) agree.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A regular file held open, as open_regular_file and open_for_append give it: never reached
// through a link, never a FIFO, a device or a folder. Closed with the object; a closed one is
// false.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  explicit operator bool() const { return handle_ != kClosed; }
  // The size in bytes, or none when it cannot be read.
  std::optional<std::uint64_t> size() const;
  // Reads exactly `into.size()` bytes from `offset`; false on a failure or a shorter read.
  bool read_exactly_at(std::uint64_t offset, std::span<std::uint8_t> into) const;
  // Cuts the file to `size` bytes; false on failure.
  bool truncate(std::uint64_t size);
  // Writes all bytes at the end of the file, retrying interrupted writes.
  Status append(std::span<const std::uint8_t> bytes);
  // Makes the file readable and writable by its owner alone (mode 0600). On Windows the file
  // keeps the access list it has from its folder, the user's own.
  bool narrow_to_owner();
  // The file's identity, or none when it cannot be read.
  std::optional<FileIdentity> identity() const;
  // Gives this very file the second name `name` (a hard link), never replacing what holds that
  // name already; where the file system has no hard links, a copy of its bytes created
  // exclusively and flushed, removed again when it cannot be completed. `path` is the name it
  // was opened by, which the caller has just checked to be this file.
  NewName link_as(const fs::path& path, const fs::path& name) const;

 private:
  friend OpenFile open_regular_file(const fs::path& path);
  friend OpenFile open_for_append(const fs::path& path);
  static constexpr std::intptr_t kClosed = -1;
  explicit OpenFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_ = kClosed;  // a descriptor, or a Windows handle
};

// Opens the regular file at `path` for reading. A link is never followed, and anything else
// (a FIFO, a device, a folder) gives a closed file at once, without waiting for a writer.
OpenFile open_regular_file(const fs::path& path);
// Opens the file at `path` for reading and appending (a journal), created owner-only when
// missing. A link standing at the path is removed and a new file made in its place, so what it
// points to is never touched; a file that may be written but not read is opened for appending
// alone; anything but a regular file gives a closed file at once, without waiting for a reader.
OpenFile open_for_append(const fs::path& path);

// The size of the regular file at `path` itself: none when nothing is there, or a link (never
// followed), a folder or anything else.
std::optional<std::uint64_t> regular_file_size(const fs::path& path);
// The identity of the entry at `path` itself (of a link, not of what it points to), or none.
std::optional<FileIdentity> entry_identity(const fs::path& path);
// Renames `from` to `to` unless something holds `to` already (Taken). A link is renamed itself.
NewName rename_no_replace(const fs::path& from, const fs::path& to);

// Removes from `folder` the temporaries that an interrupted write of one of the named files
// leaves behind: its pending sibling and its "tmp-" siblings with a 32-digit random suffix.
// Links are removed themselves, never followed; other names and folders are left alone.
void remove_interrupted_writes(const fs::path& folder, std::span<const std::string_view> file_names);
// The same for temporaries named otherwise: each "<prefix><32-digit random suffix>" in `folder`.
void remove_random_temporaries(const fs::path& folder, std::span<const std::string> prefixes);
// Removes each entry of `folder` whose name `ours` accepts (the system's part of the two above).
// A link goes itself, its target untouched; a folder stays.
void remove_entries(const fs::path& folder, const std::function<bool(std::string_view)>& ours);

// The system's description of the last error (errno).
std::string system_error_text(int error);

// A path as a sentence may name it: its UTF-8 form, a byte that is not UTF-8 (a POSIX name may
// hold any) replaced with U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace kadrel
