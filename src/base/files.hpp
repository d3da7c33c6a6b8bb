#pragma once
// File writes that never leave a torn file behind.
#include <cstdint>
#include <filesystem>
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
// then flushes the folder. The temporary is created exclusively with the given mode and never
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

// Flushes a folder so that a rename inside it survives a crash; failures are dropped.
void sync_folder(const fs::path& folder);

// Makes sure `folder` is a real folder of the current user that nobody else can enter: created
// with mode 0700 (parents included) when missing; a looser mode is narrowed to the owner; a
// file or a folder of another user is refused, and so is a link unless it is the user's own and
// leads to a real folder of the user (which is then narrowed likewise).
enum class FolderError { Failed, NotAFolder, Link, OtherOwner };
struct FolderFailure {
  FolderError kind;
  std::string cause;
};
std::expected<void, FolderFailure> ensure_private_folder(const fs::path& folder);

// Removes from `folder` the temporaries that an interrupted write of one of the named files
// leaves behind: its pending sibling and its "tmp-" siblings with a 32-digit random suffix.
// Links are removed themselves, never followed; other names and folders are left alone.
void remove_interrupted_writes(const fs::path& folder, std::span<const std::string_view> file_names);
// The same for temporaries named otherwise: each "<prefix><32-digit random suffix>" in `folder`.
void remove_random_temporaries(const fs::path& folder, std::span<const std::string> prefixes);

// The system's description of the last error (errno).
std::string system_error_text(int error);

}  // namespace kadrel
