#pragma once
// The self-updater: reads the channel's manifest, and downloads and verifies the installer a
// release names. Each operation answers a value or a short English cause that the check
// replaces by its own French sentence.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "updates/download_limit.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/semver.hpp"
#include "updates/transport.hpp"

namespace kadrel::updates {

inline constexpr std::size_t kManifestSizeLimit = 1'048'576;

enum class BuildFailure { AddressRefused, Unusable };

struct UpdaterSettings {
  std::string manifest_url;
  std::string public_key_base64;  // base64 of the two-line minisign public key file
  std::chrono::milliseconds timeout{20'000};
  SemVer running;
  bool require_signed_version = true;
};

class Updater {
 public:
  // Refuses an address that is not https (AddressRefused) and a key that does not read
  // (Unusable).
  static std::expected<Updater, BuildFailure> build(UpdaterSettings settings,
                                                    std::shared_ptr<ChannelTransport> transport);

  // One GET of the manifest: a 2xx reply is required, 204 means nothing is offered.
  Task<Result<std::optional<UpdateRecord>>> check(Runtime& runtime) const;

  // One GET of the record's address under its time-out, stopped at the first piece that takes
  // the total or the announced length past `limit`; then the signature, its key, its global
  // signature and, when asked, the version named in its trusted comment.
  Task<Result<Bytes>> download(Runtime& runtime, const UpdateRecord& record,
                               std::uint64_t limit = kInstallerSizeLimit) const;

  // The signature checks alone, before anything is downloaded and again after.
  Result<minisign::Signature> read_signature(const UpdateRecord& record) const;
  Status verify(const UpdateRecord& record, std::span<const std::uint8_t> bytes) const;

 private:
  Updater(UpdaterSettings settings, minisign::PublicKey key, std::shared_ptr<ChannelTransport> transport)
      : settings_(std::move(settings)), key_(key), transport_(std::move(transport)) {}
  UpdaterSettings settings_;
  minisign::PublicKey key_;
  std::shared_ptr<ChannelTransport> transport_;
};

}  // namespace kadrel::updates
