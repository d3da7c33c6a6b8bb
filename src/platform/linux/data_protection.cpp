#include "platform/linux/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "platform/protected_file.hpp"

namespace kadrel::platform::linux_desktop {

namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'D', 'P', '1'};
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr const char* kKeyName = "protection.key";
constexpr const char* kTemporaryPrefix = ".protection.key.tmp-";
constexpr const char* kMissing = "missing";

// The sentence that names a key file which cannot be used, and why.
std::unexpected<std::string> refused(const std::filesystem::path& path, std::string_view why) {
  return fail(std::string(kProtectionKeyRefused) + " : " + path_text(path) + " (" + std::string(why) + ").");
}

// Reads the key when the file is a regular 32-byte file of this user. A mode that lets others
// in is narrowed to the owner first (the key is still this user's, as a data folder opened up
// by hand is); anything else is refused with a sentence naming the file.
Result<Bytes> read_key(const std::filesystem::path& path) {
  // Non-blocking: a FIFO standing there is refused below instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return fail(kMissing);
    return refused(path, errno == ELOOP ? kKeyIsLink : kKeyUnreadable);
  }
  struct stat facts {};
  std::string_view why;
  if (::fstat(fd, &facts) != 0) {
    why = kKeyUnreadable;
  } else if (!S_ISREG(facts.st_mode)) {
    why = kKeyNotAFile;
  } else if (facts.st_uid != ::geteuid()) {
    why = kKeyForeign;
  } else if ((facts.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    why = kKeyModeKept;
  } else if (facts.st_size != 32) {
    why = kKeySize;
  }
  if (!why.empty()) {
    ::close(fd);
    return refused(path, why);
  }
  Bytes key(32);
  std::size_t have = 0;
  while (have < key.size()) {
    const ssize_t n = ::read(fd, key.data() + have, key.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (have != key.size()) {
    wipe(key);
    return refused(path, kKeyUnreadable);
  }
  return key;
}

enum class Published { Done, Unsupported, Failed };

// Writes the key into a file of the folder that has no name yet and names it only when it is
// whole: a crash at any moment leaves no copy of the key behind. link() names it only when no
// key exists, so a concurrent creator's key wins (EEXIST counts as done).
Published publish_anonymously(const std::filesystem::path& path, std::span<const std::uint8_t> key) {
  const int fd = ::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return Published::Unsupported;  // a file system or kernel without such files
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, key) || ::fsync(fd) != 0) {
    ::close(fd);
    return Published::Failed;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  const int error = errno;
  ::close(fd);
  if (linked == 0 || error == EEXIST) return Published::Done;
  return error == ENOENT ? Published::Unsupported : Published::Failed;  // ENOENT: no /proc
}

// The same through a named temporary, removed on every path; only a crash between its creation
// and its removal leaves it, for the clean-up at the next start.
bool publish_through_temporary(const std::filesystem::path& path, std::span<const std::uint8_t> key) {
  auto id = uuid_v4_compact();
  if (!id) return false;
  const std::filesystem::path temporary = path.parent_path() / (kTemporaryPrefix + *id);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, key).has_value() && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  const bool linked = written && (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(temporary.c_str());
  return linked;
}

}  // namespace

MasterKeyProtection::MasterKeyProtection(std::string identifier, std::optional<std::filesystem::path> key_folder)
    : identifier_(std::move(identifier)), key_folder_(std::move(key_folder)) {}

Result<std::filesystem::path> MasterKeyProtection::key_path() const {
  if (key_folder_) return *key_folder_ / kKeyName;
  std::filesystem::path root;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    root = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !std::filesystem::path(home).is_absolute()) return fail("no home folder");
    root = std::filesystem::path(home) / ".config";
  }
  return root / identifier_ / kKeyName;
}

Result<Bytes> MasterKeyProtection::load_key(bool create) {
  std::lock_guard<std::mutex> held(mutex_);
  auto path = key_path();
  if (!path) return fail(path.error());
  auto key = read_key(*path);
  // Only a write makes a key: a read without one fails, and whatever was sealed under a key
  // that went missing opens again once it is back.
  if (key || key.error() != kMissing || !create) return key;

  // The folder is flushed into its parent when it is new: a key named in a folder that a power
  // cut takes away would leave every file sealed under it unreadable.
  struct stat folder {};
  if (!make_folder_durably(path->parent_path(), 0700) || ::stat(path->parent_path().c_str(), &folder) != 0 ||
      !S_ISDIR(folder.st_mode)) {
    return fail("key folder cannot be created");
  }
  ::chmod(path->parent_path().c_str(), 0700);
  auto fresh = random_bytes(32);
  if (!fresh) return fail(fresh.error());
  Published published = publish_anonymously(*path, *fresh);
  if (published == Published::Unsupported) {
    published = publish_through_temporary(*path, *fresh) ? Published::Done : Published::Failed;
  }
  wipe(*fresh);
  if (published != Published::Done) return fail("key cannot be written");
  // A key lost in a crash would leave every file sealed under it unreadable: nothing is sealed
  // under one whose name may not survive a power cut.
  if (!sync_folder(path->parent_path())) return fail("key cannot be written");
  return read_key(*path);
}

void MasterKeyProtection::remove_interrupted_writes() {
  auto path = key_path();
  if (!path) return;
  const std::string prefixes[] = {kTemporaryPrefix};
  remove_random_temporaries(path->parent_path(), prefixes);
}

Result<Bytes> MasterKeyProtection::protect(std::span<const std::uint8_t> clear) {
  auto key = load_key(true);
  if (!key) return fail(key.error());
  auto nonce = random_bytes(kNonce);
  if (!nonce) {
    wipe(*key);
    return fail(nonce.error());
  }
  auto sealed = aes256gcm_seal(*key, *nonce, clear, kMagic);
  wipe(*key);
  if (!sealed) return fail(sealed.error());
  Bytes out(std::begin(kMagic), std::end(kMagic));
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Bytes> MasterKeyProtection::unprotect(std::span<const std::uint8_t> protected_bytes) {
  if (protected_bytes.size() < sizeof kMagic + kNonce + kTag ||
      !std::equal(std::begin(kMagic), std::end(kMagic), protected_bytes.begin())) {
    return fail("not a protected block");
  }
  auto key = load_key(false);
  if (!key) return fail(key.error());
  auto opened = aes256gcm_open(*key, protected_bytes.subspan(sizeof kMagic, kNonce),
                               protected_bytes.subspan(sizeof kMagic + kNonce), kMagic);
  wipe(*key);
  if (!opened) return fail("block does not open with this user's key");
  return opened;
}

Status MasterKeyProtection::restrict_to_owner(const std::filesystem::path& file) {
  struct stat facts {};
  if (::lstat(file.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != ::geteuid()) {
    return fail("not a file of this user");
  }
  if (::chmod(file.c_str(), 0600) != 0) return fail("mode cannot be set");
  return ok();
}

}  // namespace kadrel::platform::linux_desktop
