// The POSIX part of a protected write: the sibling is mode 0600 from its creation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "platform/facilities.hpp"
#include "platform/protected_file.hpp"

namespace kadrel {

Status store_sealed_sibling(platform::DataProtection& protection, const std::filesystem::path& sibling,
                            const std::filesystem::path& target, std::span<const std::uint8_t> sealed,
                            const ProtectedMessages& messages) {
  // Owner-only from creation: the sealed bytes are never readable by anyone else. Created
  // exclusively and never through a link: nothing that stands under this name is written to.
  const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string(messages.write));
  bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, sealed).has_value() && ::fsync(fd) == 0;
  written = (::close(fd) == 0) && written;
  if (!written) return fail(std::string(messages.write));

  std::error_code ignored;
  if (!restrict_file_to_owner(protection, sibling)) {
    std::filesystem::remove(sibling, ignored);
    return fail(std::string(messages.permissions));
  }
  if (::rename(sibling.c_str(), target.c_str()) != 0) {
    std::filesystem::remove(sibling, ignored);
    return fail(std::string(messages.keep));
  }
  // Make the rename itself durable; until it is, the new file may go with a power cut.
  if (!sync_folder(target.parent_path())) return fail(std::string(messages.keep));
  return ok();
}

}  // namespace kadrel
