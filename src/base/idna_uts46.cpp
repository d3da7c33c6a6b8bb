// UTS #46 domain to ASCII over tables generated at build time from ICU's data
// (tools/uts46_tables.cpp), step for step as ICU processes a name with the options of
// base/idna.hpp: map and normalise the whole name, split it at dots, decode punycode labels,
// check each label (disallowed code points, a leading mark, the joiner rules), check the bidi
// rule over the name when one of its labels is right-to-left, encode the non-ASCII labels.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/idna.hpp"

namespace kadrel::idna {
namespace {

enum class Bidi : std::uint8_t {
  L, R, EN, ES, ET, AN, CS, B, S, WS, ON, LRE, LRO, AL, RLE, RLO, PDF, NSM, BN, FSI, LRI, RLI, PDI
};
enum class Joining : std::uint8_t { U, C, D, L, R, T };

// Every code point of [first, last] maps to kMappingData[offset, offset + length).
struct MappingRange {
  char32_t first;
  char32_t last;
  std::uint32_t offset;
  std::uint32_t length;
};
struct PropertyRange {
  char32_t first;
  char32_t last;
  Bidi bidi;
  Joining joining;
  std::uint8_t combining_class;
  bool mark;
};
struct Composition {
  char32_t first;
  char32_t second;
  char32_t composite;
};

#include "uts46_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr std::uint8_t kVirama = 9;

// Hangul syllables decompose and compose by arithmetic.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount,
                   kSCount = kLCount * kNCount;

const PropertyRange& properties(char32_t c) {
  const auto* end = std::end(kProperties);
  const auto* found = std::upper_bound(std::begin(kProperties), end, c,
                                       [](char32_t value, const PropertyRange& range) { return value < range.first; });
  return *(found - 1);  // the ranges cover every code point from U+0000
}

std::uint8_t combining_class(char32_t c) { return properties(c).combining_class; }

void append_mapped(std::u32string& out, char32_t c) {
  if (c >= kSBase && c < kSBase + kSCount) {
    const char32_t index = c - kSBase;
    out += kLBase + index / kNCount;
    out += kVBase + (index % kNCount) / kTCount;
    if (index % kTCount != 0) out += kTBase + index % kTCount;
    return;
  }
  const auto* end = std::end(kMappings);
  const auto* found = std::upper_bound(std::begin(kMappings), end, c,
                                       [](char32_t value, const MappingRange& range) { return value < range.first; });
  if (found != std::begin(kMappings) && c <= (found - 1)->last) {
    const MappingRange& range = *(found - 1);
    out.append(kMappingData + range.offset, range.length);
  } else {
    out += c;
  }
}

char32_t compose_pair(char32_t first, char32_t second) {
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount) {
    return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
  }
  if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 && second > kTBase &&
      second < kTBase + kTCount) {
    return first + (second - kTBase);
  }
  const auto* end = std::end(kCompositions);
  const auto* found = std::lower_bound(std::begin(kCompositions), end, std::pair(first, second),
                                       [](const Composition& entry, const std::pair<char32_t, char32_t>& key) {
                                         return std::pair(entry.first, entry.second) < key;
                                       });
  if (found != end && found->first == first && found->second == second) return found->composite;
  return 0;
}

// The uts46 normalisation: the mapping (with the full canonical decomposition), the canonical
// order of marks, then canonical composition.
std::u32string map_and_normalize(std::u32string_view input) {
  std::u32string decomposed;
  decomposed.reserve(input.size());
  for (char32_t c : input) append_mapped(decomposed, c);

  // A stable sort of each run of non-starters by combining class.
  for (std::size_t i = 0; i < decomposed.size();) {
    if (combining_class(decomposed[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < decomposed.size() && combining_class(decomposed[end]) != 0) ++end;
    std::stable_sort(decomposed.begin() + static_cast<std::ptrdiff_t>(i),
                     decomposed.begin() + static_cast<std::ptrdiff_t>(end),
                     [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    i = end;
  }

  std::u32string out;
  out.reserve(decomposed.size());
  std::size_t starter = std::u32string::npos;
  int last_class = -1;  // class of the last character kept after the starter; -1 when adjacent
  for (char32_t c : decomposed) {
    const int cls = combining_class(c);
    if (starter != std::u32string::npos) {
      const bool blocked = last_class != -1 && (last_class == 0 || last_class >= cls);
      if (!blocked) {
        if (const char32_t composite = compose_pair(out[starter], c); composite != 0) {
          out[starter] = composite;
          continue;
        }
      }
    }
    if (cls == 0) {
      starter = out.size();
      last_class = -1;
    } else {
      last_class = cls;
    }
    out += c;
  }
  return out;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += b;
      ++i;
      continue;
    }
    // The length of the sequence, the bits of its first byte and the least value it may encode.
    const std::size_t need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    char32_t c = b & (0x3F >> need);
    const char32_t minimum = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
    if (b < 0xC2 || b > 0xF4 || i + need >= text.size()) return std::nullopt;
    for (std::size_t k = 1; k <= need; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out += c;
    i += need + 1;
  }
  return out;
}

// ---- Punycode -------------------------------------------------------------------------------

constexpr std::int32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72;
constexpr std::int32_t kInitialN = 0x80;
constexpr std::int32_t kMax = 0x7FFFFFFF;
constexpr std::size_t kEncodeMaxUnits = 1000;
constexpr std::size_t kDecodeMaxChars = 2000;

std::int32_t adapt_bias(std::int32_t delta, std::int32_t length, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / length;
  std::int32_t count = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    count += kBase;
  }
  return count + ((kBase - kTMin + 1) * delta) / (delta + kSkew);
}

std::int32_t threshold(std::int32_t k, std::int32_t bias) {
  if (k - bias < kTMin) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

char digit_to_basic(std::int32_t digit) {
  return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

std::int32_t basic_to_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<std::int32_t>(c - '0') + 26;
  if (c >= 'A' && c <= 'Z') return static_cast<std::int32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::int32_t>(c - 'a');
  return -1;
}

std::size_t utf16_length(std::u32string_view text) {
  std::size_t units = 0;
  for (char32_t c : text) units += c >= 0x10000 ? 2 : 1;
  return units;
}

// ---- Label checks ---------------------------------------------------------------------------

bool starts_with_ace_prefix(std::u32string_view label) {
  return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-';
}

// The joiner rules: a ZERO WIDTH JOINER follows a virama; a ZERO WIDTH NON-JOINER follows a
// virama or stands between a left- or dual-joining and a right- or dual-joining letter, with
// only transparent ones around it.
bool joiners_allowed(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != kZeroWidthNonJoiner && label[i] != kZeroWidthJoiner) continue;
    if (i == 0) return false;
    if (combining_class(label[i - 1]) == kVirama) continue;
    if (label[i] == kZeroWidthJoiner) return false;
    bool before = false;
    for (std::size_t j = i; j-- > 0;) {
      const Joining type = properties(label[j]).joining;
      if (type == Joining::T) continue;
      before = type == Joining::L || type == Joining::D;
      break;
    }
    if (!before) return false;
    bool after = false;
    for (std::size_t j = i + 1; j < label.size(); ++j) {
      const Joining type = properties(label[j]).joining;
      if (type == Joining::T) continue;
      after = type == Joining::R || type == Joining::D;
      break;
    }
    if (!after) return false;
  }
  return true;
}

constexpr std::uint32_t bit(Bidi b) { return 1u << static_cast<unsigned>(b); }
constexpr std::uint32_t kNeutralsAndMarks =
    bit(Bidi::ES) | bit(Bidi::CS) | bit(Bidi::ET) | bit(Bidi::ON) | bit(Bidi::BN) | bit(Bidi::NSM);
constexpr std::uint32_t kRightToLeft = bit(Bidi::R) | bit(Bidi::AL) | bit(Bidi::AN);

struct BidiVerdict {
  bool right_to_left = false;  // holds an R, AL or AN character
  bool satisfied = true;       // meets the six conditions of the bidi rule
};

BidiVerdict check_bidi(std::u32string_view label) {
  BidiVerdict verdict;
  const std::uint32_t first = bit(properties(label[0]).bidi);
  if ((first & (bit(Bidi::L) | bit(Bidi::R) | bit(Bidi::AL))) == 0) verdict.satisfied = false;
  // The last character that is not a mark, or the first when every other one is.
  std::uint32_t last = first;
  for (std::size_t i = label.size(); i-- > 1;) {
    const Bidi b = properties(label[i]).bidi;
    if (b != Bidi::NSM) {
      last = bit(b);
      break;
    }
  }
  std::uint32_t all = 0;
  for (char32_t c : label) all |= bit(properties(c).bidi);
  const bool left_to_right = (first & bit(Bidi::L)) != 0;
  if (left_to_right) {
    if ((last & (bit(Bidi::L) | bit(Bidi::EN))) == 0) verdict.satisfied = false;
    if ((all & ~(bit(Bidi::L) | bit(Bidi::EN) | kNeutralsAndMarks)) != 0) verdict.satisfied = false;
  } else {
    if ((last & (bit(Bidi::R) | bit(Bidi::AL) | bit(Bidi::EN) | bit(Bidi::AN))) == 0) verdict.satisfied = false;
    if ((all & ~(kRightToLeft | bit(Bidi::EN) | kNeutralsAndMarks)) != 0) verdict.satisfied = false;
    if ((all & bit(Bidi::EN)) != 0 && (all & bit(Bidi::AN)) != 0) verdict.satisfied = false;
  }
  verdict.right_to_left = (all & kRightToLeft) != 0;
  return verdict;
}

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view label) {
  if (utf16_length(label) > kEncodeMaxUnits) return std::nullopt;
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::int32_t>(out.size());
  if (basic > 0) out += '-';
  const auto total = static_cast<std::int32_t>(label.size());
  std::int32_t n = kInitialN;
  std::int32_t delta = 0;
  std::int32_t bias = kInitialBias;
  for (std::int32_t handled = basic; handled < total;) {
    std::int32_t m = kMax;
    for (char32_t c : label) {
      const auto q = static_cast<std::int32_t>(c);
      if (q >= n && q < m) m = q;
    }
    if (m - n > (kMax - handled - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      const auto q = static_cast<std::int32_t>(c);
      if (q < n) {
        ++delta;
      } else if (q == n) {
        std::int32_t rest = delta;
        for (std::int32_t k = kBase;; k += kBase) {
          const std::int32_t t = threshold(k, bias);
          if (rest < t) break;
          out += digit_to_basic(t + (rest - t) % (kBase - t));
          rest = (rest - t) / (kBase - t);
        }
        out += digit_to_basic(rest);
        bias = adapt_bias(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> punycode_decode(std::string_view encoded) {
  if (encoded.size() > kDecodeMaxChars) return std::nullopt;
  const auto delimiter = encoded.rfind('-');
  const std::size_t basic = delimiter == std::string_view::npos ? 0 : delimiter;
  std::u32string out;
  for (std::size_t j = 0; j < basic; ++j) {
    const auto c = static_cast<unsigned char>(encoded[j]);
    if (c >= 0x80) return std::nullopt;
    out += c;
  }
  std::int32_t n = kInitialN;
  std::int32_t i = 0;
  std::int32_t bias = kInitialBias;
  // Decoding starts after the delimiter when basic code points came before it, else at the start.
  for (std::size_t in = basic > 0 ? basic + 1 : 0; in < encoded.size();) {
    const std::int32_t old_i = i;
    std::int32_t w = 1;
    for (std::int32_t k = kBase;; k += kBase) {
      if (in >= encoded.size()) return std::nullopt;
      const std::int32_t digit = basic_to_digit(static_cast<unsigned char>(encoded[in++]));
      if (digit < 0) return std::nullopt;
      if (digit > (kMax - i) / w) return std::nullopt;
      i += digit * w;
      const std::int32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto count = static_cast<std::int32_t>(out.size()) + 1;
    bias = adapt_bias(i - old_i, count, old_i == 0);
    if (i / count > kMax - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  const auto input = decode_utf8(domain);
  if (!input) return std::nullopt;
  const std::u32string mapped = map_and_normalize(*input);

  std::string out;
  bool right_to_left = false;
  bool bidi_satisfied = true;
  std::size_t start = 0;
  for (;;) {
    const auto dot = mapped.find(U'.', start);
    const std::u32string_view label =
        std::u32string_view(mapped).substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
    const bool last = dot == std::u32string::npos;
    if (start > 0) out += '.';
    // The empty label after a final dot is the root's: nothing to check or write.
    if (last && label.empty() && start > 0) break;

    std::u32string decoded;
    std::u32string_view unicode = label;
    const bool punycode = starts_with_ace_prefix(label);
    if (punycode) {
      // "xn--" alone and "xn--ASCII-" decode to ASCII labels that have a shorter form; they are
      // refused before decoding.
      if (label.size() == 4 || (label.size() > 5 && label.back() == '-')) return std::nullopt;
      std::string ascii;
      for (char32_t c : label.substr(4)) {
        if (c >= 0x80) return std::nullopt;
        ascii += static_cast<char>(c);
      }
      auto result = punycode_decode(ascii);
      if (!result || map_and_normalize(*result) != *result) return std::nullopt;
      decoded = std::move(*result);
      unicode = decoded;
      if (starts_with_ace_prefix(unicode)) return std::nullopt;
    }
    if (!unicode.empty()) {
      if (unicode.find(U'.') != std::u32string_view::npos || unicode.find(kReplacement) != std::u32string_view::npos) {
        return std::nullopt;
      }
      if (properties(unicode[0]).mark || !joiners_allowed(unicode)) return std::nullopt;
      const BidiVerdict verdict = check_bidi(unicode);
      right_to_left = right_to_left || verdict.right_to_left;
      bidi_satisfied = bidi_satisfied && verdict.satisfied;
    }

    const bool ascii = std::all_of(unicode.begin(), unicode.end(), [](char32_t c) { return c < 0x80; });
    if (punycode || ascii) {
      for (char32_t c : label) out += static_cast<char>(c);
    } else {
      auto encoded = punycode_encode(unicode);
      if (!encoded) return std::nullopt;
      out += "xn--" + *encoded;
    }
    if (last) break;
    start = dot + 1;
  }
  if (right_to_left && !bidi_satisfied) return std::nullopt;
  return out;
}

}  // namespace kadrel::idna
