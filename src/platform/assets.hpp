#pragma once
// The page's files embedded in the executable as compressed streams, and how a request of the
// application scheme becomes one of them: exact keys only, the content security policy on every
// HTML page. Each system's build stores the streams in the format its reader decodes
// (decode_asset): Brotli on Linux, zlib on Windows, where no Brotli library is at hand.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"

namespace kadrel::platform {

struct AssetEntry {
  std::string_view key;  // "/index.html": leading "/", case-sensitive
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;  // stored (compressed) bytes
};

struct AssetHash {
  std::string_view value;  // "'sha256-…'"
  bool script = true;      // false for a style hash
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const AssetHash> global_hashes;  // added to every HTML page's policy
};

// Decodes the entry of exactly that key; nothing when it is absent or its stream is damaged.
std::optional<Bytes> lookup_asset(const AssetTable& table, std::string_view key);

// One stored stream to bytes, 4,096 bytes of input and at most 4,096 of output per step;
// nothing when the stream is damaged, ends early or decodes to more than kAssetDecodedLimit.
std::optional<Bytes> decode_asset(std::span<const std::uint8_t> stream);

inline constexpr std::size_t kAssetDecodeStep = 4096;
// No page of ours comes near this; a stream that claims more is refused rather than followed.
inline constexpr std::size_t kAssetDecodedLimit = 64u << 20;

struct ServedAsset {
  std::string key;
  Bytes body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

inline constexpr const char* kAssetMissing = "Ressource absente de l’application";
inline constexpr const char* kAssetPathInvalid = "Chemin de ressource invalide";

// Serves one request path (without its query): "" and "/" give "/index.html", every other
// path must be a key of the table byte for byte after percent-decoding.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                std::string_view base_policy);

// The policy with the hashes added to script-src (and style-src).
std::string policy_with_hashes(std::string_view base_policy, std::span<const AssetHash> hashes);

std::string content_type_of(std::string_view key);

}  // namespace kadrel::platform
