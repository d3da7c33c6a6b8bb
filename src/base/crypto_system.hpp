#pragma once
// What each system's crypto file implements for the shared part of base/crypto.hpp (crypto.cpp).
#include <cstdint>
#include <span>

namespace kadrel::crypto_system {

// The failure of a library call that valid arguments never cause.
inline constexpr const char* kCryptoFailed = "cryptographic operation failed";

// Verifies an Ed25519 signature with a raw public key; the signature's S is below the order.
bool ed25519_verify_raw(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t, 64> signature);

}  // namespace kadrel::crypto_system
