// The release channel's readers: minisign keys and signatures, semantic versions and their
// order, the trusted comment's version and the manifest. The first byte picks the reader.
#include <compare>
#include <cstddef>
#include <cstdint>
#include "base/text.hpp"

#include "fuzz_support.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/semver.hpp"

namespace {

using kadrel::fuzz::require;
namespace updates = kadrel::updates;

void versions(std::string_view text) {
  const auto [a_text, b_text] = kadrel::fuzz::split_two(text);
  const auto a = updates::parse_semver(a_text);
  if (!a) return;
  const auto again = updates::parse_semver(a->text());
  require(again.has_value() && again->text() == a->text(), "a version's text reads back", a->text());
  require(updates::compare_versions(*a, *again) == std::strong_ordering::equal, "a version equals itself");
  if (const auto b = updates::parse_semver(b_text)) {
    const auto ab = updates::compare_versions(*a, *b);
    const auto ba = updates::compare_versions(*b, *a);
    require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "the order is antisymmetric");
    if (ab == 0) require(a->text() == b->text(), "equal versions have one text");
  }
}

void manifest(std::string_view text) {
  const auto running = updates::parse_semver("0.3.0");
  const auto offered = updates::read_manifest(text, *running);
  if (offered && *offered) {
    require(updates::compare_versions((*offered)->version, *running) == std::strong_ordering::greater,
            "only a newer release is offered");
    // The signature may be any text here: the download verifies it before anything is kept.
    require(!(*offered)->url.empty(), "an offer names its installer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace minisign = updates::minisign;
  if (size == 0) return 0;
  const auto text = kadrel::fuzz::as_view(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto key = minisign::parse_public_key(text);
      if (key) (void)minisign::key_id_text(key->key_id);
      (void)minisign::parse_public_key_base64(text);
      break;
    }
    case 1: {
      auto signature = minisign::parse_signature(text);
      if (signature) {
        const minisign::PublicKey key{signature->key_id, {}};
        require(!minisign::verify(key, *signature, kadrel::as_bytes(text)), "a zero key verifies nothing");
      }
      (void)minisign::parse_signature_base64(text);
      break;
    }
    case 2: {
      const auto [comment, version] = kadrel::fuzz::split_two(text);
      (void)minisign::trusted_comment_names_version(comment, version);
      break;
    }
    case 3: versions(text); break;
    default: manifest(text); break;
  }
  return 0;
}
