#pragma once
// Files that hold secrets (the session, the device signing seed): the content is sealed by the
// platform's data protection for the current user, written to an owner-only temporary sibling,
// flushed and renamed over the target, so the target is always either the old file or the new
// one and never readable by another user.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "base/system_name.hpp"
#include "base/text.hpp"

namespace kadrel::platform {
class DataProtection;
}

namespace kadrel {

inline constexpr std::size_t kProtectedBlockLimit = 16'384;

inline constexpr const char* kBlockInvalid = "Bloc de clé invalide.";
inline constexpr const char* kProtectionUnavailable =
    "La protection " KADREL_SYSTEM_NAME " de cette identité est indisponible.";
inline constexpr const char* kProtectedBlockInvalid = "Bloc DPAPI invalide.";
// The start of the protection's own sentence about its key file, which follows the one above:
// "Clé de protection refusée : <file> (<why>)."
inline constexpr std::string_view kProtectionKeyRefused = "Clé de protection refusée";
inline constexpr const char* kOwnerRightsUnavailable = "Protection des permissions " KADREL_SYSTEM_NAME " indisponible.";
inline constexpr const char* kOwnerRightsNotSet =
    "Les permissions du fichier protégé n’ont pas pu être restreintes.";

// The four sentences of one kind of protected file, one per step of the write that can fail.
struct ProtectedMessages {
  std::string_view verification;  // the sealed content does not open to the same bytes
  std::string_view write;         // the temporary sibling cannot be written
  std::string_view permissions;   // the temporary sibling cannot be made owner-only
  std::string_view keep;          // the rename over the target fails
};

inline constexpr ProtectedMessages kDeviceKeyMessages{
    "Vérification de la protection " KADREL_SYSTEM_NAME " échouée.", "Impossible de protéger l’identité locale.",
    "Permissions de l’identité non protégées.", "Impossible de conserver l’identité protégée."};
inline constexpr ProtectedMessages kSessionMessages{
    "Protection de la connexion indisponible.", "Connexion non enregistrée.",
    "Permissions de la connexion non protégées.", "Connexion non enregistrée."};

// Seals (protect) or opens (unprotect) a block of 1 to 16,384 bytes; the result is 1 to 16,384
// bytes too.
Result<Bytes> dpapi_transform(platform::DataProtection& protection, std::span<const std::uint8_t> block,
                              bool protect);

// Makes an existing file readable and writable by its owner only.
Status restrict_file_to_owner(platform::DataProtection& protection, const std::filesystem::path& file);

// The temporary sibling: the extension replaced by "tmp-" and 32 hex digits of a random UUID.
Result<std::filesystem::path> protected_temporary_sibling(const std::filesystem::path& target);

// Seals, verifies, writes the sibling (mode 0600 from creation), flushes it, restricts it and
// renames it over the target. Any failure leaves the previous target untouched and removes the
// sibling (except when the write itself failed, which leaves what it wrote).
Status write_protected_file(platform::DataProtection& protection, const std::filesystem::path& target,
                            std::span<const std::uint8_t> content, const ProtectedMessages& messages);
// The system's part of that write: creates the sibling owner-only from the start (never through
// anything already standing under its name), writes and flushes the sealed bytes, restricts it
// and moves it over the target, durably. Answers the step's sentence of `messages` on failure.
Status store_sealed_sibling(platform::DataProtection& protection, const std::filesystem::path& sibling,
                            const std::filesystem::path& target, std::span<const std::uint8_t> sealed,
                            const ProtectedMessages& messages);
// The same for a 32-byte key with the device key's sentences.
Status write_protected_key(platform::DataProtection& protection, const std::filesystem::path& target,
                           std::span<const std::uint8_t> key32);

}  // namespace kadrel
