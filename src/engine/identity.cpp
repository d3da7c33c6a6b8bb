#include "engine/identity.hpp"

#include <cstdlib>
#include <system_error>

#include "base/files.hpp"
#include "platform/protected_file.hpp"
#include "base/text.hpp"
#include "engine/runtime_state.hpp"
#include "engine/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::engine {
namespace {

constexpr std::array<std::uint8_t, 12> kSpkiPrefix{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                   0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::size_t kProtectedLimit = 16'384;

bool present(const fs::path& path) { return file_present(path); }

// A secret buffer wiped when it goes out of scope.
struct Secret {
  Bytes bytes;
  ~Secret() { wipe(bytes); }
};

// Reads the legacy key text: trimmed, strict base64, 32 bytes.
Result<Secret> read_legacy_seed(const fs::path& path, std::string_view unreadable, std::string_view invalid) {
  auto bytes = read_file_capped(path, kProtectedLimit);
  if (!bytes) return fail(std::string(unreadable));
  Secret text{std::move(*bytes)};
  if (!is_valid_utf8(as_text(text.bytes))) return fail(std::string(unreadable));
  auto decoded = base64_decode(trim(as_text(text.bytes)));
  if (!decoded) return fail(std::string(invalid));
  Secret seed{std::move(*decoded)};
  if (seed.bytes.size() != 32) return fail(std::string(texts::kKeySize));
  return seed;
}

// The legacy key goes for good once its copy is protected: a power cut must not bring it back.
bool remove_file(const fs::path& path) { return remove_durably(path).has_value(); }

}  // namespace

Result<DeviceIdentity> DeviceIdentity::from_seed(std::span<const std::uint8_t> seed32) {
  auto key = Ed25519Key::from_seed(seed32);
  if (!key) return fail(std::string(texts::kSigningUnavailable));
  auto raw = key->public_key_raw();
  if (!raw || raw->size() != 32) return fail(std::string(texts::kSigningUnavailable));
  std::array<std::uint8_t, 32> public_key{};
  std::copy(raw->begin(), raw->end(), public_key.begin());
  return DeviceIdentity(std::move(*key), public_key);
}

Result<std::array<std::uint8_t, 64>> DeviceIdentity::sign(std::span<const std::uint8_t> message) const {
  auto signature = key_.sign(message);
  if (!signature) return fail(std::string(texts::kSigningUnavailable));
  return *signature;
}

std::string encode_public_key(std::span<const std::uint8_t, 32> public_key) {
  Bytes spki(kSpkiPrefix.begin(), kSpkiPrefix.end());
  spki.insert(spki.end(), public_key.begin(), public_key.end());
  return base64_encode(spki);
}

bool legacy_migration_allowed() {
  const char* value = std::getenv(std::string(texts::kMigrateVariable).c_str());
  return value != nullptr && std::string_view(value) == "true";
}

Status write_protected_key(App& app, const fs::path& target, std::span<const std::uint8_t> key) {
  if (app.platform.protection == nullptr) return fail(kProtectionUnavailable);
  return kadrel::write_protected_key(*app.platform.protection, target, key);
}

Result<DeviceIdentity> load_device_identity(App& app) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return fail(folder.error());
  const fs::path key_path = *folder / texts::kKeyFile;
  auto legacy_folder = ensure_app_data_dir(app);
  if (!legacy_folder) return fail(legacy_folder.error());
  const fs::path legacy_path = *legacy_folder / texts::kLegacyKeyFile;
  auto* protection = app.platform.protection;

  if (present(key_path)) {
    auto bytes = read_file_capped(key_path, 1 << 20);
    if (!bytes) return fail(std::string(texts::kKeyUnreadable));
    if (protection == nullptr) return fail(kProtectionUnavailable);
    auto clear = dpapi_transform(*protection, *bytes, false);
    if (!clear) return fail(clear.error());
    Secret seed{std::move(*clear)};
    if (seed.bytes.size() != 32) return fail(std::string(texts::kProtectedKeySize));
    if (!present(legacy_path)) return DeviceIdentity::from_seed(seed.bytes);
    auto legacy = read_legacy_seed(legacy_path, texts::kLegacyUnreadable, texts::kLegacyInvalid);
    if (!legacy) return fail(legacy.error());
    if (!constant_time_equal(legacy->bytes, seed.bytes)) return fail(std::string(texts::kKeysDiffer));
    if (!legacy_migration_allowed()) return fail(std::string(texts::kLegacyRemains));
    if (!remove_file(legacy_path)) return fail(std::string(texts::kLegacyNotRemoved));
    return DeviceIdentity::from_seed(seed.bytes);
  }

  if (present(legacy_path)) {
    auto legacy = read_legacy_seed(legacy_path, texts::kDevKeyUnreadable, texts::kDevKeyInvalid);
    if (!legacy) return fail(legacy.error());
    if (!legacy_migration_allowed()) return fail(std::string(texts::kMigrationRequired));
    if (auto written = write_protected_key(app, key_path, legacy->bytes); !written) return fail(written.error());
    if (!remove_file(legacy_path)) return fail(std::string(texts::kMigratedNotRemoved));
    return DeviceIdentity::from_seed(legacy->bytes);
  }

  Secret seed{Bytes(32)};
  if (!fill_random(seed.bytes)) return fail(std::string(texts::kRandomUnavailable));
  if (auto written = write_protected_key(app, key_path, seed.bytes); !written) return fail(written.error());
  return DeviceIdentity::from_seed(seed.bytes);
}

}  // namespace kadrel::engine
