// Writes the tables of the table-driven UTS #46 processing (src/base/idna_uts46.cpp) from the
// ICU this build runs on, so that the Windows build, which has no ICU, maps and checks domain
// names exactly as ICU does on Linux, and ICU's answers for the tests:
//   uts46_tables TABLES ANSWERS
// Both depend on ICU's data alone (every code point in order), so two runs on one ICU write the
// same bytes. The table types are declared by idna_uts46.cpp before it includes TABLES:
// - kMappings: ranges of code points that ICU's "uts46" normalizer data maps, each code point of
//   a range to the same sequence (its full decomposition: the UTS #46 mapping with the canonical
//   decomposition, U+FFFD for a disallowed code point, nothing for an ignored one), stored in
//   kMappingData. Hangul syllables decompose algorithmically and are left out.
// - kProperties: ranges of code points with the same bidi class, joining type, canonical
//   combining class and mark flag (general category M).
// - kCompositions: the canonical compositions (first, second, composite) the normalizer makes,
//   Hangul left out, sorted by (first, second).
// ANSWERS holds, for each block of 4096 code points, the FNV-1a digest of what the Linux IDNA
// step (ICU, src/base/idna_icu.cpp, built into this program) answers for each scalar value of
// the block alone: its ASCII form, or the byte 0x01 when it fails, then a line feed. The tests
// compare the tables' answers with it on every system.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/idna.hpp"

namespace {

constexpr UChar32 kLastCodePoint = 0x10FFFF;

[[noreturn]] void fail_on(const char* what, UChar32 c) {
  std::cerr << "uts46_tables: " << what << " U+" << std::hex << c << "\n";
  std::exit(1);
}

// Code points [first, last] that share one value.
template <class Value>
struct Range {
  UChar32 first;
  UChar32 last;
  Value value;
};

template <class Value>
void add_to_ranges(std::vector<Range<Value>>& ranges, UChar32 c, const Value& value) {
  if (!ranges.empty() && ranges.back().last == c - 1 && ranges.back().value == value) {
    ranges.back().last = c;
  } else {
    ranges.push_back({c, c, value});
  }
}

bool is_hangul_syllable(UChar32 c) { return c >= 0xAC00 && c <= 0xD7A3; }

std::u32string to_utf32(const UChar* units, int32_t length) {
  std::u32string out;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// The full decomposition of c in the given normalizer's data; nothing when c maps to itself.
bool decomposition(const UNormalizer2* normalizer, UChar32 c, std::u32string& out, bool raw) {
  UChar buffer[64];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = raw ? unorm2_getRawDecomposition(normalizer, c, buffer, 64, &status)
                             : unorm2_getDecomposition(normalizer, c, buffer, 64, &status);
  if (U_FAILURE(status)) fail_on("no decomposition of", c);
  if (length < 0) return false;
  out = to_utf32(buffer, length);
  return true;
}

const char* bidi_name(UChar32 c) {
  switch (u_charDirection(c)) {
    case U_LEFT_TO_RIGHT: return "L";
    case U_RIGHT_TO_LEFT: return "R";
    case U_EUROPEAN_NUMBER: return "EN";
    case U_EUROPEAN_NUMBER_SEPARATOR: return "ES";
    case U_EUROPEAN_NUMBER_TERMINATOR: return "ET";
    case U_ARABIC_NUMBER: return "AN";
    case U_COMMON_NUMBER_SEPARATOR: return "CS";
    case U_BLOCK_SEPARATOR: return "B";
    case U_SEGMENT_SEPARATOR: return "S";
    case U_WHITE_SPACE_NEUTRAL: return "WS";
    case U_OTHER_NEUTRAL: return "ON";
    case U_LEFT_TO_RIGHT_EMBEDDING: return "LRE";
    case U_LEFT_TO_RIGHT_OVERRIDE: return "LRO";
    case U_RIGHT_TO_LEFT_ARABIC: return "AL";
    case U_RIGHT_TO_LEFT_EMBEDDING: return "RLE";
    case U_RIGHT_TO_LEFT_OVERRIDE: return "RLO";
    case U_POP_DIRECTIONAL_FORMAT: return "PDF";
    case U_DIR_NON_SPACING_MARK: return "NSM";
    case U_BOUNDARY_NEUTRAL: return "BN";
    case U_FIRST_STRONG_ISOLATE: return "FSI";
    case U_LEFT_TO_RIGHT_ISOLATE: return "LRI";
    case U_RIGHT_TO_LEFT_ISOLATE: return "RLI";
    case U_POP_DIRECTIONAL_ISOLATE: return "PDI";
    default: fail_on("unknown bidi class of", c);
  }
}

const char* joining_name(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_JOINING_TYPE)) {
    case U_JT_NON_JOINING: return "U";
    case U_JT_JOIN_CAUSING: return "C";
    case U_JT_DUAL_JOINING: return "D";
    case U_JT_LEFT_JOINING: return "L";
    case U_JT_RIGHT_JOINING: return "R";
    case U_JT_TRANSPARENT: return "T";
    default: fail_on("unknown joining type of", c);
  }
}

std::string utf8(UChar32 c) {
  char bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  return std::string(bytes, static_cast<std::size_t>(length));
}

// Written beside the target and moved over it, so an interrupted run leaves no half file.
bool write_file(const std::string& target, const std::string& text) {
  const std::string temporary = target + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
      std::cerr << "uts46_tables: cannot write " << temporary << "\n";
      return false;
    }
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::cerr << "uts46_tables: cannot replace " << target << "\n";
    return false;
  }
  return true;
}

std::string hex(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%04X", static_cast<unsigned>(c));
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: uts46_tables TABLES ANSWERS\n";
    return 2;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* uts46 = unorm2_getInstance(nullptr, "uts46", UNORM2_COMPOSE, &status);
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) {
    std::cerr << "uts46_tables: ICU's uts46 data is missing: " << u_errorName(status) << "\n";
    return 1;
  }

  // Mappings: consecutive code points with the same mapping share one range.
  std::vector<Range<std::u32string>> mappings;
  for (UChar32 c = 0; c <= kLastCodePoint; ++c) {
    std::u32string to;
    if (is_hangul_syllable(c) || !decomposition(uts46, c, to, false)) continue;
    if (to.size() == 1 && to[0] == static_cast<char32_t>(c)) continue;
    add_to_ranges(mappings, c, to);
  }
  // The sequences, each written once, in the order of first use.
  std::u32string data;
  std::vector<std::pair<std::size_t, std::size_t>> places;
  for (const auto& mapping : mappings) {
    std::size_t at = data.find(mapping.value);
    if (mapping.value.empty()) at = 0;
    if (at == std::u32string::npos) {
      at = data.size();
      data += mapping.value;
    }
    places.emplace_back(at, mapping.value.size());
  }

  std::vector<Range<std::string>> properties;
  for (UChar32 c = 0; c <= kLastCodePoint; ++c) {
    const bool mark = (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
    std::ostringstream value;
    value << "Bidi::" << bidi_name(c) << ", Joining::" << joining_name(c) << ", "
          << static_cast<int>(unorm2_getCombiningClass(uts46, c)) << ", " << (mark ? "true" : "false");
    add_to_ranges(properties, c, value.str());
  }

  // Compositions: every two-way canonical decomposition the uts46 normalizer composes back.
  std::vector<std::tuple<char32_t, char32_t, char32_t>> compositions;
  for (UChar32 c = 0; c <= kLastCodePoint; ++c) {
    std::u32string pair;
    if (is_hangul_syllable(c) || !decomposition(nfc, c, pair, true) || pair.size() != 2) continue;
    const UChar32 composed = unorm2_composePair(uts46, static_cast<UChar32>(pair[0]), static_cast<UChar32>(pair[1]));
    if (composed == c) compositions.emplace_back(pair[0], pair[1], static_cast<char32_t>(c));
  }
  std::sort(compositions.begin(), compositions.end());

  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  char unicode_text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(unicode, unicode_text);

  std::ostringstream out;
  out << "// Generated by tools/uts46_tables.cpp from ICU " << U_ICU_VERSION << " (Unicode " << unicode_text
      << "); do not edit.\n";
  out << "\n";
  out << "constexpr char32_t kMappingData[] = {\n";
  for (std::size_t i = 0; i < data.size(); ++i) {
    out << hex(data[i]) << ((i + 1) % 12 == 0 ? ",\n" : ", ");
  }
  if (data.empty()) out << "0";
  out << "\n};\n\n";
  out << "constexpr MappingRange kMappings[] = {\n";
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    out << "{" << hex(static_cast<char32_t>(mappings[i].first)) << ", " << hex(static_cast<char32_t>(mappings[i].last))
        << ", " << places[i].first << ", " << places[i].second << "},\n";
  }
  out << "};\n\n";
  out << "constexpr PropertyRange kProperties[] = {\n";
  for (const auto& property : properties) {
    out << "{" << hex(static_cast<char32_t>(property.first)) << ", " << hex(static_cast<char32_t>(property.last))
        << ", " << property.value << "},\n";
  }
  out << "};\n\n";
  out << "constexpr Composition kCompositions[] = {\n";
  for (const auto& [first, second, composite] : compositions) {
    out << "{" << hex(first) << ", " << hex(second) << ", " << hex(composite) << "},\n";
  }
  out << "};\n";

  if (!write_file(argv[1], out.str())) return 1;

  std::ostringstream answers;
  answers << "// Generated by tools/uts46_tables.cpp from ICU " << U_ICU_VERSION << " (Unicode " << unicode_text
          << "); do not edit.\n";
  answers << "constexpr std::uint64_t kIcuAnswerDigests[] = {\n";
  for (UChar32 block = 0; block <= kLastCodePoint; block += 4096) {
    std::uint64_t digest = 0xCBF29CE484222325ull;
    auto add = [&](std::string_view bytes) {
      for (unsigned char b : bytes) digest = (digest ^ b) * 0x100000001B3ull;
    };
    for (UChar32 c = block; c < block + 4096; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const auto answer = kadrel::idna::domain_to_ascii(utf8(c));
      add(answer ? std::string_view(*answer) : std::string_view("\x01"));
      add("\n");
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llXull,", static_cast<unsigned long long>(digest));
    answers << text << ((block / 4096 + 1) % 4 == 0 ? "\n" : " ");
  }
  answers << "};\n";
  if (!write_file(argv[2], answers.str())) return 1;
  return 0;
}
