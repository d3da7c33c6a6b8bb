#pragma once
// Cryptography, from each system's libraries: OpenSSL 3 on Linux (crypto_openssl.cpp); on Windows
// CNG for random bytes, SHA-256 and AES-GCM (crypto_windows.cpp) and libgcrypt for Ed25519 and
// BLAKE2b, which CNG lacks (crypto_gcrypt.cpp). The key forms and the checks that do not depend
// on the library are shared (crypto.cpp). Random bytes come from the system's generator; a
// failure is an error, never a weaker fallback.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"

namespace kadrel {

// Fills the buffer from the system's random source.
Status fill_random(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);

using Sha256 = std::array<std::uint8_t, 32>;
// The digest, or the failure of the system's library (never a digest of zeros).
Result<Sha256> sha256(std::span<const std::uint8_t> data);
Result<std::string> sha256_hex(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> data);

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
void wipe(std::span<std::uint8_t> secret);

// Ed25519. The public key travels as its 44-byte SubjectPublicKeyInfo, the private key as its
// 48-byte PKCS#8 document, both in the DER forms of RFC 8410: these prefixes followed by the
// 32-byte public key or seed. Only these exact forms are read.
inline constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                                 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::array<std::uint8_t, 16> kEd25519Pkcs8Prefix{0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                                  0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// The key's secrets are wiped when it is dropped.
class Ed25519Key {
 public:
  static Result<Ed25519Key> generate();
  static Result<Ed25519Key> from_seed(std::span<const std::uint8_t> seed32);
  static Result<Ed25519Key> from_pkcs8(std::span<const std::uint8_t> der);
  Ed25519Key(Ed25519Key&&) noexcept;
  Ed25519Key& operator=(Ed25519Key&&) noexcept;
  ~Ed25519Key();

  Result<Bytes> pkcs8() const;             // caller wipes it after use
  Result<Bytes> public_key_spki() const;   // 44 bytes
  Result<Bytes> public_key_raw() const;    // 32 bytes
  Result<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> message) const;

 private:
  explicit Ed25519Key(void* pkey) : pkey_(pkey) {}
  Result<Bytes> seed() const;  // the 32-byte seed; the caller wipes it
  void* pkey_;  // the system library's key: EVP_PKEY* on Linux, the key material on Windows
};

// Verifies an Ed25519 signature against a public key given raw (32 bytes) or as SPKI (44). A
// signature whose S is not below the group order is refused.
bool ed25519_verify(std::span<const std::uint8_t> public_key,
                    std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

// AES-256-GCM with a 12-byte nonce; the sealed form is ciphertext followed by the 16-byte tag.
Result<Bytes> aes256gcm_seal(std::span<const std::uint8_t> key32,
                             std::span<const std::uint8_t> nonce12,
                             std::span<const std::uint8_t> plaintext,
                             std::span<const std::uint8_t> aad);
Result<Bytes> aes256gcm_open(std::span<const std::uint8_t> key32,
                             std::span<const std::uint8_t> nonce12,
                             std::span<const std::uint8_t> sealed,
                             std::span<const std::uint8_t> aad);

}  // namespace kadrel
