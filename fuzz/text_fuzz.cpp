// Text helpers: strict base64 and hex decode only canonical text, trimming is stable, and the
// UTF-8 repairs give valid UTF-8 and leave valid text alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "app/health_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kadrel;
  using fuzz::require;
  const auto text = fuzz::as_view(data, size);

  if (const auto bytes = base64_decode(text)) {
    require(base64_encode(*bytes) == text, "strict base64 decodes only its canonical form");
  }
  if (const auto bytes = base64url_decode(text)) {
    require(base64url_encode(*bytes) == text, "strict base64url decodes only its canonical form");
  }
  if (const auto bytes = from_hex(text)) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    require(to_hex(*bytes) == lower, "hex decodes to the bytes it names");
  }
  require(base64_decode(base64_encode(as_bytes(text))) == Bytes(text.begin(), text.end()), "base64 round trip");

  const auto trimmed = trim(text);
  require(trim(trimmed) == trimmed, "trimming is stable");

  const bool valid = is_valid_utf8(text);
  const std::string repaired = url::utf8_replace_invalid(text);
  const std::string made_valid = health::make_valid_utf8(text);
  require(is_valid_utf8(repaired), "the URL repair gives valid UTF-8");
  require(is_valid_utf8(made_valid), "the record repair gives valid UTF-8");
  if (valid) {
    require(repaired == text && made_valid == text, "valid UTF-8 is left alone");
    (void)has_control_characters(text);
  }
  return 0;
}
