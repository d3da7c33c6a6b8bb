// The IDNA step on Linux: ICU's UTS #46 processing.
#include <unicode/uidna.h>

#include <climits>
#include <cstdint>

#include "base/idna.hpp"

namespace kadrel::idna {
namespace {

// UTS #46 processing with the options URLs use: CheckHyphens and UseSTD3ASCIIRules off,
// CheckBidi and CheckJoiners on, nontransitional mapping, no DNS length checks. The instance
// is immutable once built and shared by every thread.
const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

// The errors that make a name fail. Hyphen placement is not checked for URLs, and empty or
// over-long labels and names are allowed (no DNS length check), so those reports are ignored.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// With hyphens unchecked a label may still not decode to one that starts with "xn--"; ICU
// reports that only among the hyphen errors, so the decoded labels are looked at here.
bool decodes_to_ace_prefix(const UIDNA* idna, const std::string& ascii) {
  std::string unicode(ascii.size() * 4 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToUnicodeUTF8(idna, ascii.data(), static_cast<int32_t>(ascii.size()),
                                                 unicode.data(), static_cast<int32_t>(unicode.size()), &info, &status);
  if (U_FAILURE(status) || length < 0) return true;
  unicode.resize(static_cast<std::size_t>(length));
  for (std::size_t start = 0;;) {
    const auto dot = unicode.find('.', start);
    if (unicode.compare(start, 4, "xn--") == 0) return true;
    if (dot == std::string::npos) return false;
    start = dot + 1;
  }
}

}  // namespace

// The domain is handed over with its length, never as a C string.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  // Mapping can lengthen the name; a second call with the size ICU asks for covers any case.
  std::string result(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                               static_cast<int32_t>(result.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      result.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || length < 0) return std::nullopt;
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    result.resize(static_cast<std::size_t>(length));
    if ((info.errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && decodes_to_ace_prefix(idna, result)) return std::nullopt;
    return result;
  }
  return std::nullopt;
}

}  // namespace kadrel::idna
