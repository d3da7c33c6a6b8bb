#pragma once
// The IDNA step of the URL parser's domain to ASCII: UTS #46 processing with the options URLs
// use (CheckHyphens false, CheckBidi true, CheckJoiners true, UseSTD3ASCIIRules false,
// nontransitional processing, no DNS length check). Empty labels and over-long labels or names
// are accepted; a label that decodes to one starting with "xn--" is refused.
#include <optional>
#include <string>
#include <string_view>

namespace kadrel::idna {

// The system's implementation, on valid UTF-8 that may hold any code point (NUL included):
// ICU on Linux (idna_icu.cpp), uts46_to_ascii on Windows, which has no ICU (idna_windows.cpp).
// Nothing when the name fails.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The same processing over tables generated at build time from ICU's data (idna_uts46.cpp),
// built on every system so that Linux compares it with ICU.
std::optional<std::string> uts46_to_ascii(std::string_view domain);

// Punycode (RFC 3492) of one label without its "xn--" prefix, within the limits ICU sets (at
// most 1000 UTF-16 code units encoded, 2000 characters decoded). Nothing on failure.
std::optional<std::string> punycode_encode(std::u32string_view label);
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace kadrel::idna
