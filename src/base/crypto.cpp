// The part of base/crypto.hpp that does not depend on the system's library: the DER forms of
// Ed25519 keys, the check of a signature's S, and what is built on the random source.
#include "base/crypto.hpp"

#include <algorithm>

#include "base/crypto_system.hpp"

namespace kadrel {
namespace {

using crypto_system::kCryptoFailed;

// The order of the Ed25519 group, little-endian as S is written.
constexpr std::array<std::uint8_t, 32> kGroupOrder{
    0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool below_group_order(std::span<const std::uint8_t> s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;
}

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& prefix) {
  return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

Bytes prefixed(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> rest) {
  Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto filled = fill_random(out); !filled) return fail(filled.error());
  return out;
}

Result<std::string> sha256_hex(std::span<const std::uint8_t> data) {
  auto digest = sha256(data);
  if (!digest) return fail(digest.error());
  return to_hex(*digest);
}

Result<Ed25519Key> Ed25519Key::generate() {
  std::array<std::uint8_t, 32> seed{};
  if (auto filled = fill_random(seed); !filled) return fail(filled.error());
  auto key = from_seed(seed);
  wipe(seed);
  return key;
}

Result<Ed25519Key> Ed25519Key::from_pkcs8(std::span<const std::uint8_t> der) {
  if (der.size() != kEd25519Pkcs8Prefix.size() + 32 || !starts_with(der, kEd25519Pkcs8Prefix)) {
    return fail("not an Ed25519 PKCS#8 private key");
  }
  return from_seed(der.subspan(kEd25519Pkcs8Prefix.size()));
}

Result<Bytes> Ed25519Key::pkcs8() const {
  auto secret = seed();
  if (!secret) return fail(secret.error());
  Bytes out = prefixed(kEd25519Pkcs8Prefix, *secret);
  wipe(*secret);
  return out;
}

Result<Bytes> Ed25519Key::public_key_spki() const {
  auto raw = public_key_raw();
  if (!raw || raw->size() != 32) return fail(kCryptoFailed);
  return prefixed(kEd25519SpkiPrefix, *raw);
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64 || !below_group_order(signature.subspan(32))) return false;
  if (public_key.size() == kEd25519SpkiPrefix.size() + 32 && starts_with(public_key, kEd25519SpkiPrefix)) {
    public_key = public_key.subspan(kEd25519SpkiPrefix.size());
  }
  if (public_key.size() != 32) return false;
  return crypto_system::ed25519_verify_raw(public_key.first<32>(), message, signature.first<64>());
}

}  // namespace kadrel
