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

// Writes bytes through a temporary sibling (same folder), flushed and renamed over the target.
// The temporary file is created with the given mode from the start. The cause of a failure is
// a short English text for the caller's sentence.
Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                         fs::path temporary, unsigned mode = 0600);
Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                         unsigned mode = 0600);

// Writes all bytes to an open descriptor, retrying interrupted writes.
Status write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads a whole file of at most `limit` bytes; a larger file fails with "too large".
enum class ReadError { Missing, TooLarge, Failed };
struct ReadFailure {
  ReadError kind;
  std::string cause;
};
std::expected<Bytes, ReadFailure> read_file_capped(const fs::path& path, std::size_t limit);

// The system's description of the last error (errno).
std::string system_error_text(int error);

}  // namespace kadrel
