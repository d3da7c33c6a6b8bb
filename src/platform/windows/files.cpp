// The atomic file writes and capped reads of base/files.hpp on Windows: the temporary sibling is
// written, flushed with FlushFileBuffers and moved over the target with MoveFileExW, replacing
// it in one step and writing the move through before it returns.
#include "base/files.hpp"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/text.hpp"
#include "platform/windows/wide.hpp"

namespace kadrel {

using platform::windows_desktop::OwnedHandle;
using platform::windows_desktop::windows_error_text;

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1U << 30);
    const int wrote = ::_write(fd, bytes.data() + done, static_cast<unsigned>(chunk));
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

Status write_handle(HANDLE file, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 30));
    DWORD wrote = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr)) return fail(windows_error_text(::GetLastError()));
    if (wrote == 0) return fail("no byte written");
    done += wrote;
  }
  return ok();
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes, fs::path temporary,
                         unsigned /*mode*/) {
  // The file takes the access list of its folder (the user's profile); the POSIX mode has no
  // meaning here.
  const std::wstring name = temporary.wstring();
  // Whatever holds the name already (a sibling left by a crash, a planted link) goes first; the
  // file is then created new, never opened through something that was there.
  ::DeleteFileW(name.c_str());
  OwnedHandle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail("cannot create " + temporary.filename().string(), windows_error_text(::GetLastError()));
  // From here on the temporary is ours: every failure removes it.
  auto abandon = [&](std::string step, std::string cause) {
    file.reset();
    ::DeleteFileW(name.c_str());
    return fail("cannot " + step + " " + temporary.filename().string(), cause);
  };
  if (auto written = write_handle(file.get(), bytes); !written) return abandon("write", written.error());
  if (!::FlushFileBuffers(file.get())) return abandon("flush", windows_error_text(::GetLastError()));
  file.reset();
  const std::wstring destination = target.wstring();
  if (!::MoveFileExW(name.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return abandon("rename", windows_error_text(::GetLastError()));
  }
  return ok();
}

std::expected<Bytes, ReadFailure> read_file_capped(const fs::path& path, std::size_t limit, bool follow_link) {
  const std::wstring name = path.wstring();
  // Without following links the reparse point itself is opened, and refused below.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  OwnedHandle file(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return std::unexpected(ReadFailure{missing ? ReadError::Missing : ReadError::Failed, windows_error_text(error)});
  }
  // Only a regular disk file is read: a pipe, a device or a link would hang or lead elsewhere.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::unexpected(ReadFailure{ReadError::Failed, "not a regular file"});
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > limit) return std::unexpected(ReadFailure{ReadError::TooLarge, "file too large"});
  Bytes out;
  std::uint8_t chunk[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      return std::unexpected(ReadFailure{ReadError::Failed, windows_error_text(::GetLastError())});
    }
    if (got == 0) break;
    if (out.size() + got > limit) return std::unexpected(ReadFailure{ReadError::TooLarge, "file too large"});
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

}  // namespace kadrel
