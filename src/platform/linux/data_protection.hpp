#pragma once
// Data protection for the current user on Linux: AES-256-GCM under a per-user 32-byte master
// key kept outside the data folder, in an owner-only file
// ($XDG_CONFIG_HOME/<identifier>/protection.key, or ~/.config/<identifier>/protection.key).
//
// The key file is created by the first protect only (mode 0600 in a 0700 folder, written whole
// before it gets its name and published with link(), so two processes never end up with two
// keys and a crash never leaves a copy); unprotect never creates one. Afterwards it must be a
// regular file of exactly 32 bytes owned by this user: a looser mode is narrowed to 0600,
// anything else is refused with a sentence that names the file. There is no clear-text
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

// Why the key file is refused, at the end of "Clé de protection refusée : <file> (…).".
inline constexpr const char* kKeyIsLink = "c’est un lien symbolique";
inline constexpr const char* kKeyNotAFile = "ce n’est pas un fichier ordinaire";
inline constexpr const char* kKeyForeign = "il appartient à un autre utilisateur";
inline constexpr const char* kKeyModeKept = "ses permissions n’ont pas pu être restreintes";
inline constexpr const char* kKeySize = "ce n’est pas une clé de 32 octets";
inline constexpr const char* kKeyUnreadable = "illisible";

class MasterKeyProtection final : public DataProtection {
 public:
  // `key_folder`: where the key lives; none means the XDG configuration folder for the
  // identifier.
  explicit MasterKeyProtection(std::string identifier,
                               std::optional<std::filesystem::path> key_folder = std::nullopt);

  Result<Bytes> protect(std::span<const std::uint8_t> clear) override;
  Result<Bytes> unprotect(std::span<const std::uint8_t> protected_bytes) override;
  Status restrict_to_owner(const std::filesystem::path& file) override;
  // Removes the named temporaries of key creations that a crash interrupted.
  void remove_interrupted_writes() override;

  // Where the key is (or would be) kept.
  Result<std::filesystem::path> key_path() const;

 private:
  Result<Bytes> load_key(bool create);
  std::string identifier_;
  std::optional<std::filesystem::path> key_folder_;
  std::mutex mutex_;  // serialises the key's creation inside this process
};

}  // namespace kadrel::platform::linux_desktop
