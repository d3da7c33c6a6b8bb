// The part of the file helpers that is the same on every system; the system calls are in
// files_posix.cpp (and in the Windows platform layer for the Windows build).
#include "base/files.hpp"

#include <mutex>
#include <system_error>

#include "base/text.hpp"

namespace kadrel {

std::string system_error_text(int error) { return std::generic_category().message(error); }

fs::path pending_sibling(const fs::path& target) {
  fs::path sibling = target;
  sibling.replace_extension(".pending");
  return sibling;
}

Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                         unsigned mode) {
  auto suffix = uuid_v4_compact();
  if (!suffix) return fail(suffix.error());
  fs::path temporary = target;
  temporary.replace_extension(".tmp-" + *suffix);
  return write_file_atomic(target, bytes, temporary, mode);
}

Status write_state_bytes(const fs::path& target, std::string_view bytes) {
  if (bytes.size() > kStateFileLimit) return fail(kStateTooLarge);
  // The pending sibling has a fixed name: two writers of one file in this process must not
  // remove or rename each other's.
  static std::mutex writing;
  std::lock_guard<std::mutex> held(writing);
  if (!write_file_atomic(target, as_bytes(bytes), pending_sibling(target), 0600)) {
    return fail(kStateNotSaved);
  }
  return ok();
}

Status write_state_file(const fs::path& target, const Json& value) {
  auto text = dump_json(value);
  if (!text) return fail(kStateNotSaved);
  return write_state_bytes(target, *text);
}

}  // namespace kadrel
