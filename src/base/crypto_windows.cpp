// base/crypto.hpp on Windows' CNG: random bytes (BCryptGenRandom with the system's preferred
// generator, RtlGenRandom when that fails), SHA-256 and AES-256-GCM. Ed25519 and BLAKE2b, which
// CNG lacks, are in crypto_gcrypt.cpp.
#include <windows.h>

#include <bcrypt.h>
#include <ntsecapi.h>

#include <algorithm>
#include <cwchar>
#include <limits>

#include "base/crypto.hpp"
#include "base/crypto_system.hpp"

namespace kadrel {
namespace {

using crypto_system::kCryptoFailed;

constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);  // STATUS_AUTH_TAG_MISMATCH
constexpr std::size_t kMaxChunk = std::numeric_limits<ULONG>::max();

bool succeeded(NTSTATUS status) { return status >= 0; }

// The algorithm providers, opened once and shared by every thread (CNG allows it).
BCRYPT_ALG_HANDLE open_provider(const wchar_t* algorithm, const wchar_t* chaining_mode) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!succeeded(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) return nullptr;
  if (chaining_mode != nullptr) {
    const auto size = static_cast<ULONG>((std::wcslen(chaining_mode) + 1) * sizeof(wchar_t));
    if (!succeeded(::BCryptSetProperty(handle, BCRYPT_CHAINING_MODE,
                                       reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining_mode)), size, 0))) {
      ::BCryptCloseAlgorithmProvider(handle, 0);
      return nullptr;
    }
  }
  return handle;
}

BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_SHA256_ALGORITHM, nullptr);
  return handle;
}

BCRYPT_ALG_HANDLE aes_gcm_provider() {
  static const BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
  return handle;
}

// The size of the object CNG keeps a hash or key in; 0 when unknown.
ULONG object_length(BCRYPT_ALG_HANDLE provider) {
  DWORD length = 0;
  ULONG written = 0;
  if (!succeeded(::BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                     sizeof length, &written, 0))) {
    return 0;
  }
  return length;
}

// An AES key in a key object of ours, destroyed and wiped when it goes.
class AesKey {
 public:
  explicit AesKey(std::span<const std::uint8_t> key32) {
    BCRYPT_ALG_HANDLE provider = aes_gcm_provider();
    if (provider == nullptr) return;
    object_.resize(object_length(provider));
    if (object_.empty()) return;
    if (!succeeded(::BCryptGenerateSymmetricKey(provider, &handle_, object_.data(), static_cast<ULONG>(object_.size()),
                                                const_cast<PUCHAR>(key32.data()), static_cast<ULONG>(key32.size()), 0))) {
      handle_ = nullptr;
    }
  }
  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;
  ~AesKey() {
    if (handle_ != nullptr) ::BCryptDestroyKey(handle_);
    wipe(object_);
  }
  BCRYPT_KEY_HANDLE handle() const { return handle_; }

 private:
  Bytes object_;
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcm_info(std::span<const std::uint8_t> nonce12, std::span<const std::uint8_t> aad,
                                               std::uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce12.data());
  info.cbNonce = static_cast<ULONG>(nonce12.size());
  info.pbAuthData = aad.empty() ? nullptr : const_cast<PUCHAR>(aad.data());
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = 16;
  return info;
}

PUCHAR input_pointer(std::span<const std::uint8_t> data) {
  return data.empty() ? nullptr : const_cast<PUCHAR>(data.data());
}

}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto chunk = static_cast<ULONG>(std::min(out.size() - done, kMaxChunk));
    if (!succeeded(::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)) &&
        !::RtlGenRandom(out.data() + done, chunk)) {
      return fail("random source unavailable");
    }
    done += chunk;
  }
  return ok();
}

Result<Sha256> sha256(std::span<const std::uint8_t> data) {
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr) return fail(kCryptoFailed);
  Bytes object(object_length(provider));
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (object.empty() || !succeeded(::BCryptCreateHash(provider, &hash, object.data(), static_cast<ULONG>(object.size()),
                                                       nullptr, 0, 0))) {
    return fail(kCryptoFailed);
  }
  Sha256 out{};
  bool hashed = true;
  for (std::size_t done = 0; hashed && done < data.size();) {
    const auto chunk = static_cast<ULONG>(std::min(data.size() - done, kMaxChunk));
    hashed = succeeded(::BCryptHashData(hash, const_cast<PUCHAR>(data.data() + done), chunk, 0));
    done += chunk;
  }
  hashed = hashed && succeeded(::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!hashed) return fail(kCryptoFailed);
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

void wipe(std::span<std::uint8_t> secret) {
  if (!secret.empty()) ::SecureZeroMemory(secret.data(), secret.size());
}

Result<Bytes> aes256gcm_seal(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> nonce12,
                             std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  if (key32.size() != 32 || nonce12.size() != 12 || plaintext.size() > kMaxChunk - 16 || aad.size() > kMaxChunk) {
    return fail(kCryptoFailed);
  }
  const AesKey key(key32);
  if (key.handle() == nullptr) return fail(kCryptoFailed);
  Bytes out(plaintext.size() + 16);
  auto info = gcm_info(nonce12, aad, out.data() + plaintext.size());
  ULONG written = 0;
  if (!succeeded(::BCryptEncrypt(key.handle(), input_pointer(plaintext), static_cast<ULONG>(plaintext.size()), &info,
                                 nullptr, 0, out.data(), static_cast<ULONG>(plaintext.size()), &written, 0)) ||
      written != plaintext.size()) {
    wipe(out);
    return fail(kCryptoFailed);
  }
  return out;
}

Result<Bytes> aes256gcm_open(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> nonce12,
                             std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
  if (key32.size() != 32 || nonce12.size() != 12 || sealed.size() < 16) return fail("sealed data is malformed");
  if (sealed.size() > kMaxChunk || aad.size() > kMaxChunk) return fail(kCryptoFailed);
  const std::size_t body = sealed.size() - 16;
  const AesKey key(key32);
  if (key.handle() == nullptr) return fail(kCryptoFailed);
  std::array<std::uint8_t, 16> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  auto info = gcm_info(nonce12, aad, tag.data());
  Bytes out(std::max<std::size_t>(body, 1));
  ULONG written = 0;
  const NTSTATUS status = ::BCryptDecrypt(key.handle(), input_pointer(sealed.first(body)), static_cast<ULONG>(body),
                                          &info, nullptr, 0, out.data(), static_cast<ULONG>(body), &written, 0);
  if (!succeeded(status) || written != body) {
    wipe(out);
    return fail(status == kAuthTagMismatch ? "sealed data failed authentication" : kCryptoFailed);
  }
  out.resize(body);
  return out;
}

}  // namespace kadrel
