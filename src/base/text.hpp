#pragma once
// Text helpers: Unicode trimming, UTF-8 validation, strict base64, hex and UUIDs.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kadrel {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// True when the text is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The text with each ill-formed UTF-8 sequence (its maximal part) replaced by U+FFFD: what may
// go into JSON or before the user whatever bytes it came from.
std::string replace_invalid_utf8(std::string_view bytes);
// Appends a code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Removes leading and trailing characters of the Unicode White_Space property. Invalid UTF-8
// at an end is not white space and stays.
std::string_view trim(std::string_view text);

// True when the text holds a C0 control, DEL or a C1 control character (text assumed UTF-8).
bool has_control_characters(std::string_view text);

std::string to_hex(std::span<const std::uint8_t> bytes);  // lower case
std::optional<Bytes> from_hex(std::string_view text);     // either case, even length

// Standard base64 with padding; decoding refuses missing padding, white space, characters
// outside the alphabet and non-zero trailing bits.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);
// URL-safe base64 without padding; decoding refuses padding and the standard alphabet's + and /.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

// A random UUID version 4, lower case, with hyphens (36 characters) or without (32).
Result<std::string> uuid_v4();
Result<std::string> uuid_v4_compact();
// Formats 16 bytes as a version 4 UUID (the version and variant bits are set here).
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes, bool hyphens);

}  // namespace kadrel
