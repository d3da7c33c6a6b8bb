// The Windows part of the file helpers: the temporary sibling of an atomic write is written,
// flushed with FlushFileBuffers and moved over the target with MoveFileExW, replacing it in one
// step and writing the move through before it returns. Links (symbolic links, junctions: reparse
// points) are opened themselves and refused, never followed, unless the caller asks.
#include "base/files.hpp"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/text.hpp"
#include "base/win32.hpp"

namespace kadrel {

using win32::narrow;
using win32::OwnedHandle;
using win32::windows_error_text;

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

// Writes all bytes at the file's position, or at its end with `at_end`.
Status write_handle(HANDLE file, std::span<const std::uint8_t> bytes, bool at_end = false) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 30));
    DWORD wrote = 0;
    // An offset of all ones writes at the end of the file, wherever that is by then.
    OVERLAPPED end{};
    end.Offset = end.OffsetHigh = 0xFFFFFFFF;
    if (!::WriteFile(file, bytes.data() + done, chunk, &wrote, at_end ? &end : nullptr)) {
      return fail(windows_error_text(::GetLastError()));
    }
    if (wrote == 0) return fail("no byte written");
    done += wrote;
  }
  return ok();
}

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// What an open handle is: only a disk file that is neither a folder nor a reparse point counts
// as a regular file.
bool is_regular(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Keeps a handle that is a regular file; anything else is closed.
std::intptr_t regular_or_closed(OwnedHandle file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !is_regular(file.get(), info)) return -1;
  return reinterpret_cast<std::intptr_t>(file.release());
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

NewName new_name_failure(DWORD error) {
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? NewName::Taken : NewName::Failed;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
  OwnedHandle file(::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return std::unexpected(ReadFailure{missing ? ReadError::Missing : ReadError::Failed, windows_error_text(error)});
  }
  // Only a regular disk file is read: a pipe, a device or a link would hang or lead elsewhere.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_regular(file.get(), info)) return std::unexpected(ReadFailure{ReadError::Failed, "not a regular file"});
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

Status sync_folder(const fs::path& /*folder*/) {
  // Windows has no flush of a folder: the moves above write themselves through
  // (MOVEFILE_WRITE_THROUGH) before they return.
  return ok();
}

Status make_folder_durably(const fs::path& folder, unsigned /*mode*/) {
  // No flush of a folder here (above); the folder takes the access list of its parent.
  std::error_code error;
  fs::create_directories(folder, error);
  // Something that stands there already is the caller's to look at, as on the other systems.
  std::error_code ignored;
  if (error && !fs::exists(fs::symlink_status(folder, ignored))) return fail(error.message());
  return ok();
}

Status remove_durably(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) return fail(error.message());
  return ok();
}

std::expected<void, FolderFailure> ensure_private_folder(const fs::path& folder) {
  auto failure = [](FolderError kind, std::string cause) {
    return std::unexpected(FolderFailure{kind, std::move(cause)});
  };
  std::error_code error;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
  if (error) return failure(FolderError::Failed, error.message());
  // The folder lies in the user's profile and takes its access list, which keeps other users
  // out; nothing is narrowed here.
  const std::wstring name = folder.wstring();
  if (!::CreateDirectoryW(name.c_str(), nullptr)) {
    const DWORD created = ::GetLastError();
    if (created != ERROR_ALREADY_EXISTS) return failure(FolderError::Failed, windows_error_text(created));
  }
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failure(FolderError::Failed, windows_error_text(::GetLastError()));
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link the user made to a real folder (a data folder moved to another disk) is followed;
    // a link to anything else or to nothing is refused.
    OwnedHandle target(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!target || !::GetFileInformationByHandle(target.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return failure(FolderError::Link, "symbolic link");
    }
    return {};
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure(FolderError::NotAFolder, system_error_text(ENOTDIR));
  return {};
}

void remove_entries(const fs::path& folder, const std::function<bool(std::string_view)>& ours) {
  const std::wstring pattern = (folder / L"*").wstring();
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // DeleteFileW removes a file or a link to a file itself, never a folder.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ours(narrow(found.cFileName))) {
      ::DeleteFileW((folder / found.cFileName).wstring().c_str());
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

void OpenFile::close() {
  if (handle_ != kClosed) ::CloseHandle(handle_of(handle_));
  handle_ = kClosed;
}

std::optional<std::uint64_t> OpenFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_), &size) || size.QuadPart < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool OpenFile::read_exactly_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>((offset + done) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1U << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), into.data() + done, want, &got, &at) || got == 0) return false;
    done += got;
  }
  return true;
}

bool OpenFile::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &end, sizeof end) != 0;
}

Status OpenFile::append(std::span<const std::uint8_t> bytes) { return write_handle(handle_of(handle_), bytes, true); }

bool OpenFile::narrow_to_owner() { return true; }

std::optional<FileIdentity> OpenFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(handle_), &info)) return std::nullopt;
  return identity_of(info);
}

NewName OpenFile::link_as(const fs::path& path, const fs::path& name) const {
  const std::wstring link = name.wstring();
  if (::CreateHardLinkW(link.c_str(), path.wstring().c_str(), nullptr)) return NewName::Made;
  const DWORD linked = ::GetLastError();
  if (linked == ERROR_ALREADY_EXISTS || linked == ERROR_FILE_EXISTS) return NewName::Taken;
  if (linked != ERROR_NOT_SUPPORTED && linked != ERROR_INVALID_FUNCTION && linked != ERROR_TOO_MANY_LINKS &&
      linked != ERROR_ACCESS_DENIED) {
    return NewName::Failed;
  }
  // A file system without hard links (FAT): a copy of the bytes, created new.
  OwnedHandle copy(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy) return new_name_failure(::GetLastError());
  std::uint8_t chunk[16384];
  bool failed = false;
  for (std::uint64_t at = 0;; ) {
    OVERLAPPED from{};
    from.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
    from.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), chunk, sizeof chunk, &got, &from)) {
      failed = ::GetLastError() != ERROR_HANDLE_EOF;
      break;
    }
    if (got == 0) break;
    if (!write_handle(copy.get(), std::span(chunk, got))) {
      failed = true;
      break;
    }
    at += got;
  }
  failed = !::FlushFileBuffers(copy.get()) || failed;
  copy.reset();
  if (failed) {
    ::DeleteFileW(link.c_str());
    return NewName::Failed;
  }
  return NewName::Made;
}

OpenFile open_regular_file(const fs::path& path) {
  return OpenFile(regular_or_closed(OwnedHandle(::CreateFileW(path.wstring().c_str(), GENERIC_READ, kShareAll, nullptr,
                                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr))));
}

OpenFile open_for_append(const fs::path& path) {
  const std::wstring name = path.wstring();
  // Read as well, so that the caller can look at the end of the file before it appends.
  auto open = [&](DWORD access, DWORD disposition) {
    return OwnedHandle(::CreateFileW(name.c_str(), access, kShareAll, nullptr, disposition,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  OwnedHandle file = open(GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  // A file that may be written but not read is still appended to, as it stands.
  if (!file && ::GetLastError() == ERROR_ACCESS_DENIED) file = open(FILE_APPEND_DATA, OPEN_EXISTING);
  BY_HANDLE_FILE_INFORMATION info{};
  if (file && ::GetFileInformationByHandle(file.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link opened itself: it goes, and a new journal takes its place.
    file.reset();
    if (::DeleteFileW(name.c_str())) file = open(GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  }
  return OpenFile(regular_or_closed(std::move(file)));
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA facts{};
  if (!::GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &facts) ||
      (facts.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return std::nullopt;
  }
  return (std::uint64_t{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow;
}

std::optional<FileIdentity> entry_identity(const fs::path& path) {
  OwnedHandle entry(::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!entry || !::GetFileInformationByHandle(entry.get(), &info)) return std::nullopt;
  return identity_of(info);
}

NewName rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING a name already taken is refused.
  if (::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_WRITE_THROUGH)) return NewName::Made;
  return new_name_failure(::GetLastError());
}

}  // namespace kadrel
