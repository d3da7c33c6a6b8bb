#pragma once
// Data protection for the current user on Linux: AES-256-GCM under a per-user 32-byte master
// key kept outside the data folder, in an owner-only file
// ($XDG_CONFIG_HOME/<identifier>/protection.key, or ~/.config/<identifier>/protection.key).
//
// The key file is created once (mode 0600 in a 0700 folder, published with link() so two
// processes never end up with two keys) and refused afterwards unless it is a regular file of
// exactly 32 bytes, owned by this user and unreadable by anyone else. There is no clear-text
// fallback: without a usable key, protect and unprotect fail.
//
// Sealed block: "KDP1", a 12-byte random nonce, the ciphertext and the 16-byte tag; the four
// magic bytes are the additional authenticated data.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

class MasterKeyProtection final : public DataProtection {
 public:
  // `key_folder`: where the key lives; none means the XDG configuration folder for the
  // identifier.
  explicit MasterKeyProtection(std::string identifier,
                               std::optional<std::filesystem::path> key_folder = std::nullopt);

  Result<Bytes> protect(std::span<const std::uint8_t> clear) override;
  Result<Bytes> unprotect(std::span<const std::uint8_t> protected_bytes) override;
  Status restrict_to_owner(const std::filesystem::path& file) override;

  // Where the key is (or would be) kept.
  Result<std::filesystem::path> key_path() const;

 private:
  Result<Bytes> load_or_create_key();
  std::string identifier_;
  std::optional<std::filesystem::path> key_folder_;
  std::mutex mutex_;  // serialises the key's creation inside this process
};

}  // namespace kadrel::platform::linux_desktop
