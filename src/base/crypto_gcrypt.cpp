// Ed25519 and BLAKE2b of base/crypto.hpp on Windows, where CNG has neither: libgcrypt, linked
// as the DLL Debian's mingw-w64 build ships (libgcrypt-20.dll with libgpg-error-0.dll), which
// must stand beside the executable.
#include <gcrypt.h>

#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/crypto.hpp"
#include "base/crypto_system.hpp"

namespace kadrel {
namespace {

using crypto_system::kCryptoFailed;

// libgcrypt is set up once, before its first use: the DLL must be at least the version of the
// headers, and the keys live in its secure memory, which it wipes when freed.
bool gcrypt_ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
    if (gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0) != 0) return false;
    gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, 32768, 0);
    gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
    return gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0) == 0;
  }();
  return ready;
}

struct SexpRelease {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpRelease>;

struct SecureFree {
  void operator()(unsigned char* bytes) const {
    wipe(std::span(bytes, 32));
    gcry_free(bytes);
  }
};

// The key: its seed in secure memory and its public key.
struct KeyMaterial {
  std::unique_ptr<unsigned char, SecureFree> seed;
  std::array<std::uint8_t, 32> public_key{};
};

KeyMaterial* material_of(void* p) { return static_cast<KeyMaterial*>(p); }

// The secret key as libgcrypt reads it; built from secure memory, so it is secure itself.
Sexp secret_key(const unsigned char* seed, const std::uint8_t* public_key) {
  gcry_sexp_t made = nullptr;
  const gcry_error_t error =
      public_key == nullptr
          ? gcry_sexp_build(&made, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32, seed)
          : gcry_sexp_build(&made, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                            public_key, 32, seed);
  if (error != 0) return nullptr;
  return Sexp(made);
}

Sexp message_data(std::span<const std::uint8_t> message) {
  if (message.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  gcry_sexp_t made = nullptr;
  if (gcry_sexp_build(&made, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return nullptr;
  }
  return Sexp(made);
}

// One 32-byte value of a signature; libgcrypt may leave out leading zero bytes.
bool signature_part(gcry_sexp_t signature, const char* name, std::uint8_t* out) {
  const Sexp part(gcry_sexp_find_token(signature, name, 0));
  if (!part) return false;
  std::size_t length = 0;
  const char* data = gcry_sexp_nth_data(part.get(), 1, &length);
  if (data == nullptr || length > 32) return false;
  std::memset(out, 0, 32 - length);
  std::memcpy(out + (32 - length), data, length);
  return true;
}

}  // namespace

std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  if (!gcrypt_ready()) return out;
  gcry_buffer_t buffer{};
  buffer.size = data.size();
  buffer.len = data.size();
  buffer.data = const_cast<std::uint8_t*>(data.data());
  // A failure leaves the digest zero, as OpenSSL's does on Linux.
  if (gcry_md_hash_buffers(GCRY_MD_BLAKE2B_512, 0, out.data(), &buffer, 1) != 0) out.fill(0);
  return out;
}

Result<Ed25519Key> Ed25519Key::from_seed(std::span<const std::uint8_t> seed32) {
  if (seed32.size() != 32) return fail("an Ed25519 seed has 32 bytes");
  if (!gcrypt_ready()) return fail(kCryptoFailed);
  auto material = std::make_unique<KeyMaterial>();
  material->seed.reset(static_cast<unsigned char*>(gcry_malloc_secure(32)));
  if (!material->seed) return fail(kCryptoFailed);
  std::memcpy(material->seed.get(), seed32.data(), 32);

  // The public key, which libgcrypt derives from the seed.
  const Sexp secret = secret_key(material->seed.get(), nullptr);
  gcry_ctx_t context = nullptr;
  if (!secret || gcry_mpi_ec_new(&context, secret.get(), nullptr) != 0) return fail(kCryptoFailed);
  gcry_mpi_t point = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
  unsigned int bits = 0;
  const void* encoded = point == nullptr ? nullptr : gcry_mpi_get_opaque(point, &bits);
  const bool derived = encoded != nullptr && bits == 256;
  if (derived) std::memcpy(material->public_key.data(), encoded, 32);
  gcry_mpi_release(point);
  gcry_ctx_release(context);
  if (!derived) return fail(kCryptoFailed);
  return Ed25519Key(material.release());
}

Ed25519Key::Ed25519Key(Ed25519Key&& other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}
Ed25519Key& Ed25519Key::operator=(Ed25519Key&& other) noexcept {
  if (this != &other) {
    delete material_of(pkey_);
    pkey_ = std::exchange(other.pkey_, nullptr);
  }
  return *this;
}
Ed25519Key::~Ed25519Key() { delete material_of(pkey_); }

Result<Bytes> Ed25519Key::seed() const {
  const KeyMaterial* material = material_of(pkey_);
  if (material == nullptr) return fail(kCryptoFailed);
  return Bytes(material->seed.get(), material->seed.get() + 32);
}

Result<Bytes> Ed25519Key::public_key_raw() const {
  const KeyMaterial* material = material_of(pkey_);
  if (material == nullptr) return fail(kCryptoFailed);
  return Bytes(material->public_key.begin(), material->public_key.end());
}

Result<std::array<std::uint8_t, 64>> Ed25519Key::sign(std::span<const std::uint8_t> message) const {
  const KeyMaterial* material = material_of(pkey_);
  if (material == nullptr) return fail(kCryptoFailed);
  const Sexp secret = secret_key(material->seed.get(), material->public_key.data());
  const Sexp data = message_data(message);
  gcry_sexp_t made = nullptr;
  if (!secret || !data || gcry_pk_sign(&made, data.get(), secret.get()) != 0) return fail(kCryptoFailed);
  const Sexp signature(made);
  std::array<std::uint8_t, 64> out{};
  if (!signature_part(signature.get(), "r", out.data()) || !signature_part(signature.get(), "s", out.data() + 32)) {
    return fail(kCryptoFailed);
  }
  return out;
}

namespace crypto_system {

bool ed25519_verify_raw(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t, 64> signature) {
  if (!gcrypt_ready()) return false;
  gcry_sexp_t key = nullptr;
  gcry_sexp_t value = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                      public_key.data()) != 0) {
    return false;
  }
  const Sexp key_holder(key);
  if (gcry_sexp_build(&value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0) {
    return false;
  }
  const Sexp value_holder(value);
  const Sexp data = message_data(message);
  return data && gcry_pk_verify(value, data.get(), key) == 0;
}

}  // namespace crypto_system
}  // namespace kadrel
