#pragma once
// minisign public keys and signatures, and their verification: the prehashed form ("ED", an
// Ed25519 signature of the BLAKE2b-512 hash of the file) and the legacy form ("Ed", of the file
// itself), each with the global signature over the trusted comment.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kadrel::updates::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The two-line public key file: an untrusted comment, then the base64 key line.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The same file given as standard base64 of its text (the configured form).
Result<PublicKey> parse_public_key_base64(std::string_view base64_text);

// The four-line signature file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view file_text);
Result<Signature> parse_signature_base64(std::string_view base64_text);

// Checks the key identifier, the signature of the data and the global signature. The causes
// are short English texts for the caller's own sentence.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The value of the "version:" field among the trusted comment's tab-separated fields, with
// leading "v" characters removed, equals `version` (itself without a leading "v").
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version);

// The key identifier as minisign prints it (upper-case hex of the little-endian number).
std::string key_id_text(const KeyId& id);

}  // namespace kadrel::updates::minisign
