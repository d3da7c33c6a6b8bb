// base/crypto.hpp on OpenSSL 3, with random bytes from the kernel.
#include "base/crypto.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include "base/crypto_system.hpp"

namespace kadrel {
namespace {

EVP_PKEY* pkey_of(void* p) { return static_cast<EVP_PKEY*>(p); }

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

using crypto_system::kCryptoFailed;

}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random source unavailable: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return ok();
}

Result<Sha256> sha256(std::span<const std::uint8_t> data) {
  Sha256 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    return fail(kCryptoFailed);
  }
  return out;
}

std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr);
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

Result<Ed25519Key> Ed25519Key::from_seed(std::span<const std::uint8_t> seed32) {
  if (seed32.size() != 32) return fail("an Ed25519 seed has 32 bytes");
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size());
  if (key == nullptr) return fail(kCryptoFailed);
  return Ed25519Key(key);
}

Ed25519Key::Ed25519Key(Ed25519Key&& other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}
Ed25519Key& Ed25519Key::operator=(Ed25519Key&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(pkey_of(pkey_));
    pkey_ = std::exchange(other.pkey_, nullptr);
  }
  return *this;
}
Ed25519Key::~Ed25519Key() { EVP_PKEY_free(pkey_of(pkey_)); }

Result<Bytes> Ed25519Key::seed() const {
  Bytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(pkey_of(pkey_), out.data(), &len) != 1 || len != 32) {
    wipe(out);
    return fail(kCryptoFailed);
  }
  return out;
}

Result<Bytes> Ed25519Key::public_key_raw() const {
  Bytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey_of(pkey_), out.data(), &len) != 1 || len != 32) {
    return fail(kCryptoFailed);
  }
  return out;
}

Result<std::array<std::uint8_t, 64>> Ed25519Key::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_of(pkey_)) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != 64) {
    return fail(kCryptoFailed);
  }
  return sig;
}

namespace crypto_system {

bool ed25519_verify_raw(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t, 64> signature) {
  std::unique_ptr<EVP_PKEY, CtxFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace crypto_system

Result<Bytes> aes256gcm_seal(std::span<const std::uint8_t> key32,
                             std::span<const std::uint8_t> nonce12,
                             std::span<const std::uint8_t> plaintext,
                             std::span<const std::uint8_t> aad) {
  if (key32.size() != 32 || nonce12.size() != 12) return fail(kCryptoFailed);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + 16);
  int len = 0;
  int total = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key32.data(), nonce12.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail(kCryptoFailed);
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return fail(kCryptoFailed);
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) != 1) {
    return fail(kCryptoFailed);
  }
  out.resize(static_cast<std::size_t>(total) + 16);
  return out;
}

Result<Bytes> aes256gcm_open(std::span<const std::uint8_t> key32,
                             std::span<const std::uint8_t> nonce12,
                             std::span<const std::uint8_t> sealed,
                             std::span<const std::uint8_t> aad) {
  if (key32.size() != 32 || nonce12.size() != 12 || sealed.size() < 16) {
    return fail("sealed data is malformed");
  }
  const std::size_t body = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(body);
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key32.data(), nonce12.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) {
    wipe(out);
    return fail(kCryptoFailed);
  }
  const int total = len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<std::uint8_t*>(sealed.data() + body)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
    wipe(out);
    return fail("sealed data failed authentication");
  }
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

}  // namespace kadrel
