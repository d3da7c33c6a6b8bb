// The part of the file helpers that is the same on every system; the system calls are in
// files_posix.cpp and files_windows.cpp.
#include "base/files.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace kadrel {

std::string system_error_text(int error) { return std::generic_category().message(error); }

std::string path_text(const fs::path& path) {
  try {
    const std::u8string text = path.u8string();
    return replace_invalid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  } catch (const std::exception&) {
    // A Windows name holding a lone surrogate has no UTF-8 form.
    return "(chemin illisible)";
  }
}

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

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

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
  remove_entries(folder, [&](std::string_view name) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
      return name.starts_with(prefix) && is_compact_uuid_v4(name.substr(prefix.size()));
    });
  });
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
