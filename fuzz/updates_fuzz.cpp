// The release channel's readers: minisign keys and signatures, semantic versions and their
// order, the trusted comment's version, the manifest, the release rules and the verification of
// a download. The first byte picks the reader.
//
// The release rules are stated again from the URL Standard's parts of the installer's address,
// and a release offered by a manifest must pass them exactly when those statements hold. The
// verification uses a real key: the target signs the input's bytes itself, in the minisign
// format, and the updater must accept exactly an untouched signature whose trusted comment names
// the release's version, and refuse it once any bit of the file, the signature, the comment, the
// global signature or the key id is changed.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/release_rules.hpp"
#include "updates/semver.hpp"
#include "updates/updater.hpp"

namespace {

using kadrel::fuzz::require;
namespace updates = kadrel::updates;
namespace minisign = kadrel::updates::minisign;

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

constexpr std::string_view kChannel = "https://recette.tuvik.example/downloads/tuvik-kadrel/recette/";
constexpr std::string_view kIdentifier = "example.tuvik.kadrel.recette";

using updates::ReleaseRule;

// The rules in their order, from the parsed address and the manifest.
ReleaseRule rule_broken(std::string_view installer, const kadrel::Json& manifest) {
  namespace url = kadrel::url;
  const auto parsed = url::parse(installer);
  if (!parsed || parsed->scheme != "https") return ReleaseRule::HttpsScheme;
  const auto channel = url::parse(kChannel);
  if (!url::origin(*parsed).same_as(url::origin(*channel))) return ReleaseRule::SameOrigin;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment) {
    return ReleaseRule::NoCredentialsQueryFragment;
  }
  const std::string path = parsed->pathname();
  if (!path.starts_with("/downloads/tuvik-kadrel/recette/")) return ReleaseRule::UnderChannelPath;
  if (path.find('%') != std::string::npos) return ReleaseRule::NoPercent;
  if (path.find("/../") != std::string::npos) return ReleaseRule::NoDotDot;
  if (!path.ends_with(".exe")) return ReleaseRule::ExeSuffix;
  const auto text_member = [&manifest](const char* key) -> std::optional<std::string> {
    if (!manifest.is_object() || !manifest.contains(key) || !manifest[key].is_string()) return std::nullopt;
    return manifest[key].get<std::string>();
  };
  if (text_member("environment") != "recette") return ReleaseRule::Environment;
  if (text_member("identifier") != kIdentifier) return ReleaseRule::Identifier;
  return ReleaseRule::None;
}

void release_rules(std::string_view installer, const kadrel::Json& manifest) {
  const ReleaseRule broken = updates::first_broken_release_rule(kChannel, installer, manifest, "recette", kIdentifier);
  const ReleaseRule wanted = rule_broken(installer, manifest);
  require(broken == wanted, "the first broken release rule is the one the rules give", installer);
  if (broken != ReleaseRule::None) return;
  // What is then downloaded, as text.
  const std::string href = kadrel::url::parse(installer)->href();
  require(href.starts_with(kChannel), "an installer accepted lies under the channel", href);
  for (const char c : std::string_view("?#@%")) {
    require(href.find(c) == std::string::npos, "an installer accepted has no query, fragment, user or escape", href);
  }
  require(href.ends_with(".exe") && href.find("/../") == std::string::npos, "an installer accepted is an .exe", href);
}

void manifest(std::string_view text) {
  const auto running = updates::parse_semver("0.3.0");
  const auto offered = updates::read_manifest(text, *running);
  if (offered && *offered) {
    require(updates::compare_versions((*offered)->version, *running) == std::strong_ordering::greater,
            "only a newer release is offered");
    require(!(*offered)->url.empty(), "an offer names its installer");
    release_rules((*offered)->url, (*offered)->manifest);
  }
}

void rules(std::string_view text) {
  const auto [installer, manifest_text] = kadrel::fuzz::split_two(text);
  const auto value = kadrel::parse_json_strict(manifest_text);
  release_rules(installer, value ? *value : kadrel::Json());
}

// ---- A real key ------------------------------------------------------------------------------

struct Signer {
  kadrel::Ed25519Key key;
  minisign::KeyId id{0x4b, 0x61, 0x64, 0x72, 0x65, 0x6c, 0x46, 0x7a};
  std::string public_key_base64;

  static Signer make() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 1);
    auto key = kadrel::Ed25519Key::from_seed(seed);
    if (!key) std::abort();
    Signer signer{std::move(*key), {}, {}};
    signer.id = {0x4b, 0x61, 0x64, 0x72, 0x65, 0x6c, 0x46, 0x7a};
    const auto raw = *signer.key.public_key_raw();
    kadrel::Bytes line = {'E', 'd'};
    line.insert(line.end(), signer.id.begin(), signer.id.end());
    line.insert(line.end(), raw.begin(), raw.end());
    const std::string file = "untrusted comment: minisign public key\n" + kadrel::base64_encode(line) + "\n";
    signer.public_key_base64 = kadrel::base64_encode(kadrel::as_bytes(file));
    return signer;
  }
};

const Signer& signer() {
  static const Signer made = Signer::make();
  return made;
}

class NoTransport final : public updates::ChannelTransport {
 public:
  kadrel::Result<updates::FetchOutcome> get(const std::string&, std::chrono::milliseconds,
                                            const updates::ChunkSink&) override {
    return kadrel::fail("no transfer here");
  }
};

// Any field "version:" of the comment, with leading "v" characters removed, is the version.
bool names_version(std::string_view comment, std::string_view version) {
  for (std::size_t start = 0;;) {
    const auto tab = comment.find('\t', start);
    std::string_view field = comment.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (field.starts_with("version:")) {
      field.remove_prefix(8);
      while (field.starts_with('v')) field.remove_prefix(1);
      if (field == version) return true;
    }
    if (tab == std::string_view::npos) return false;
    start = tab + 1;
  }
}

enum class Damage { None, File, Signature, Comment, Global, KeyId };

void signed_download(std::uint8_t flags, std::uint8_t position, std::string_view text) {
  const auto [comment_view, data] = kadrel::fuzz::split_two(text);
  std::string comment(comment_view);
  if (comment.find_first_of("\r\n") != std::string::npos) return;
  const bool legacy = (flags & 1) != 0;
  const auto damage = static_cast<Damage>((flags >> 1) % 6);
  const Signer& keys = signer();

  std::string file(data);
  const auto signed_part = legacy ? kadrel::Bytes(file.begin(), file.end())
                                  : [&] {
                                      const auto digest = kadrel::blake2b512(kadrel::as_bytes(file));
                                      return kadrel::Bytes(digest.begin(), digest.end());
                                    }();
  auto signature = *keys.key.sign(signed_part);
  kadrel::Bytes global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  auto global = *keys.key.sign(global_message);
  minisign::KeyId id = keys.id;
  const auto bit = static_cast<std::uint8_t>(1u << (position % 8));
  switch (damage) {
    case Damage::None: break;
    case Damage::File:
      if (file.empty()) return;
      file[position % file.size()] = static_cast<char>(file[position % file.size()] ^ bit);
      break;
    case Damage::Signature: signature[position % 64] ^= bit; break;
    case Damage::Comment:
      if (comment.empty()) return;
      comment[position % comment.size()] = static_cast<char>(comment[position % comment.size()] ^ bit);
      if (comment.find_first_of("\r\n") != std::string::npos) return;
      break;
    case Damage::Global: global[position % 64] ^= bit; break;
    case Damage::KeyId: id[position % 8] ^= bit; break;
  }
  kadrel::Bytes line = {'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
  line.insert(line.end(), id.begin(), id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  const std::string signature_file = "untrusted comment: signature from the fuzz key\n" + kadrel::base64_encode(line) +
                                     "\ntrusted comment: " + comment + "\n" + kadrel::base64_encode(global) + "\n";

  updates::UpdaterSettings settings;
  settings.manifest_url = std::string(kChannel) + "latest.json";
  settings.public_key_base64 = keys.public_key_base64;
  settings.running = *updates::parse_semver("0.3.0");
  auto updater = updates::Updater::build(settings, std::make_shared<NoTransport>());
  require(updater.has_value(), "the updater takes the key");
  updates::UpdateRecord record;
  record.version = *updates::parse_semver("0.4.0");
  record.version_text = "0.4.0";
  record.url = std::string(kChannel) + "setup.exe";
  record.signature = kadrel::base64_encode(kadrel::as_bytes(signature_file));
  const auto verified = updater->verify(record, kadrel::as_bytes(file));
  const bool wanted = damage == Damage::None && signature_file.size() <= 8'192 && names_version(comment, "0.4.0");
  require(verified.has_value() == wanted,
          "a download verifies exactly with an untouched signature of this key naming the release's version", comment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace minisign = updates::minisign;
  if (size == 0) return 0;
  const auto text = kadrel::fuzz::as_view(data + 1, size - 1);
  switch (data[0] % 7) {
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
    case 4: manifest(text); break;
    case 5: rules(text); break;
    default:
      if (text.size() >= 2) signed_download(static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]), text.substr(2));
      break;
  }
  return 0;
}
