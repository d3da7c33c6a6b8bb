#include "base/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"

namespace kadrel {

std::string system_error_text(int error) { return std::generic_category().message(error); }

fs::path pending_sibling(const fs::path& target) {
  fs::path sibling = target;
  sibling.replace_extension(".pending");
  return sibling;
}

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

Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                         fs::path temporary, unsigned mode) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail("cannot create " + temporary.filename().string(), system_error_text(errno));
  // The mode given at creation is narrowed by the umask; make it exact.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail("cannot restrict " + temporary.filename().string(), system_error_text(error));
  }
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return fail("cannot write " + temporary.filename().string(), written.error());
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot flush " + temporary.filename().string(), system_error_text(error));
  }
  if (::close(fd) != 0) return fail("cannot close " + temporary.filename().string(), system_error_text(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    return fail("cannot rename " + temporary.filename().string(), system_error_text(error));
  }
  return ok();
}

Status write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                         unsigned mode) {
  auto suffix = uuid_v4_compact();
  if (!suffix) return fail(suffix.error());
  fs::path temporary = target;
  temporary.replace_extension(".tmp-" + *suffix);
  auto written = write_file_atomic(target, bytes, temporary, mode);
  if (!written) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return written;
}

Status write_state_bytes(const fs::path& target, std::string_view bytes) {
  if (bytes.size() > kStateFileLimit) return fail(kStateTooLarge);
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

std::expected<Bytes, ReadFailure> read_file_capped(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(
        ReadFailure{error == ENOENT ? ReadError::Missing : ReadError::Failed, system_error_text(error)});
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
    if (out.size() + static_cast<std::size_t>(got) > limit) {
      ::close(fd);
      return std::unexpected(ReadFailure{ReadError::TooLarge, "file too large"});
    }
    out.insert(out.end(), chunk, chunk + got);
  }
  ::close(fd);
  return out;
}

}  // namespace kadrel
