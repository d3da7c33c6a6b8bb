#include "platform/linux/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/crypto.hpp"
#include "base/files.hpp"

namespace kadrel::platform::linux_desktop {

namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'D', 'P', '1'};
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr const char* kKeyName = "protection.key";

// Reads the key when the file is a regular 32-byte file of this user, unreadable by others.
Result<Bytes> read_key(const std::filesystem::path& path) {
  // Non-blocking: a FIFO standing there is refused below instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(errno == ENOENT ? "missing" : "key unreadable");
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != ::geteuid() ||
      (facts.st_mode & 077) != 0 || facts.st_size != 32) {
    ::close(fd);
    return fail("key file not owner-only or malformed");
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
    return fail("key unreadable");
  }
  return key;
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

Result<Bytes> MasterKeyProtection::load_or_create_key() {
  std::lock_guard<std::mutex> held(mutex_);
  auto path = key_path();
  if (!path) return fail(path.error());
  auto key = read_key(*path);
  if (key || key.error() != "missing") return key;

  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return fail("key folder cannot be created");
  ::chmod(path->parent_path().c_str(), 0700);
  auto fresh = random_bytes(32);
  if (!fresh) return fail(fresh.error());
  auto id = uuid_v4_compact();
  if (!id) return fail(id.error());
  const std::filesystem::path temporary = path->parent_path() / ("." + std::string(kKeyName) + ".tmp-" + *id);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("key cannot be written");
  const bool written = write_all(fd, *fresh).has_value() && ::fsync(fd) == 0;
  ::close(fd);
  wipe(*fresh);
  // link() publishes the key only when none exists; a concurrent creator's key wins.
  const bool linked = written && ::link(temporary.c_str(), path->c_str()) == 0;
  ::unlink(temporary.c_str());
  // A key lost in a crash would leave every file sealed under it unreadable.
  if (linked) sync_folder(path->parent_path());
  if (!written) return fail("key cannot be written");
  (void)linked;
  return read_key(*path);
}

Result<Bytes> MasterKeyProtection::protect(std::span<const std::uint8_t> clear) {
  auto key = load_or_create_key();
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
  auto key = load_or_create_key();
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
