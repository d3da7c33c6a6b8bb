#include "updates/minisign.hpp"

#include <algorithm>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "updates/semver.hpp"
#include "updates/texts.hpp"

namespace kadrel::updates::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kMaxFile = 8'192;

// Splits a text file into its lines: "\n" or "\r\n" endings, one final ending optional, and
// nothing after the last line.
Result<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t expected) {
  if (text.size() > kMaxFile) return fail("file too large");
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return fail("stray carriage return");
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() != expected) return fail("wrong number of lines");
  return lines;
}

Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(line);
  if (!bytes) return fail("invalid base64");
  if (bytes->size() != size) return fail("wrong length");
  return std::move(*bytes);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text, 2);
  if (!lines) return fail("malformed public key", lines.error());
  if (!(*lines)[0].starts_with(kUntrustedPrefix)) return fail("public key without its comment line");
  auto raw = decode_line((*lines)[1], 42);
  if (!raw) return fail("malformed public key", raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("unsupported public key algorithm");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return fail("public key is not base64");
  return parse_public_key(as_text(*text));
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text, 4);
  if (!lines) return fail("malformed signature", lines.error());
  if (!(*lines)[0].starts_with(kUntrustedPrefix)) return fail("signature without its comment line");
  auto raw = decode_line((*lines)[1], 74);
  if (!raw) return fail("malformed signature", raw.error());
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.algorithm = Algorithm::Prehashed;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.algorithm = Algorithm::Legacy;
  } else {
    return fail("unsupported signature algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  if (!(*lines)[2].starts_with(kTrustedPrefix)) return fail("signature without its trusted comment");
  sig.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  auto global = decode_line((*lines)[3], 64);
  if (!global) return fail("malformed global signature", global.error());
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<Signature> parse_signature_base64(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return fail("signature is not base64");
  return parse_signature(as_text(*text));
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature.key_id.begin())) {
    return fail("signature made with another key");
  }
  bool valid = false;
  if (signature.algorithm == Algorithm::Prehashed) {
    const auto digest = blake2b512(data);
    valid = ed25519_verify(key.key, digest, signature.signature);
  } else {
    valid = ed25519_verify(key.key, data, signature.signature);
  }
  if (!valid) return fail("signature does not match the file");
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, global_message, signature.global_signature)) {
    return fail("trusted comment signature does not match");
  }
  return ok();
}

bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version) {
  const auto wanted = parse_semver(version);
  if (!wanted) return false;
  const std::string wanted_text = wanted->text();
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = trusted_comment.find('\t', start);
    std::string_view field = trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.starts_with(kSignedVersionField)) {
      field.remove_prefix(kSignedVersionField.size());
      const auto named = parse_semver(field);
      // The named version must be the release's own, build metadata included.
      if (named && named->text() == wanted_text) return true;
    }
    if (tab == std::string_view::npos) return false;
    start = tab + 1;
  }
}

std::string key_id_text(const KeyId& id) {
  std::array<std::uint8_t, 8> reversed{};
  std::reverse_copy(id.begin(), id.end(), reversed.begin());
  std::string hex = to_hex(reversed);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return hex;
}

}  // namespace kadrel::updates::minisign
