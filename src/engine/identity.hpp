#pragma once
// The device's Ed25519 identity: the protected seed file, the legacy migration and the public
// key text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/crypto.hpp"
#include "base/result.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

class DeviceIdentity {
 public:
  static Result<DeviceIdentity> from_seed(std::span<const std::uint8_t> seed32);
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  Result<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> message) const;

 private:
  DeviceIdentity(Ed25519Key key, std::array<std::uint8_t, 32> public_key)
      : key_(std::move(key)), public_key_(public_key) {}
  Ed25519Key key_;  // OpenSSL wipes the key material when it is freed
  std::array<std::uint8_t, 32> public_key_;
};

// Standard padded base64 of the 44-byte SubjectPublicKeyInfo: always 60 characters.
std::string encode_public_key(std::span<const std::uint8_t, 32> public_key);

// The device key: read from "agent-ed25519.dpapi", migrated from "agent-ed25519.key" only when
// the migration variable is exactly "true", or created on first use. Never overwrites a key.
Result<DeviceIdentity> load_device_identity(App& app);

// Protects a 32-byte key and puts it in place through an owner-only temporary sibling.
Status write_protected_key(App& app, const std::filesystem::path& target, std::span<const std::uint8_t> key);

// Whether the environment allows moving the legacy key.
bool legacy_migration_allowed();

}  // namespace kadrel::engine
