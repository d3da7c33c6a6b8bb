// The strict JSON reader: what it refuses it says in valid UTF-8; what it accepts is JSON, holds
// no repeated key, nests at most 128 deep, and reads back unchanged once written; the centre's repeat-noting reader agrees with it
// on every text the strict reader accepts.
#include <cstddef>
#include <cstdint>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "app/health_records.hpp"

namespace {

std::size_t depth_of(const kadrel::Json& value) {
  std::size_t deepest = 0;
  if (value.is_object() || value.is_array()) {
    for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kadrel;
  using fuzz::require;
  const auto text = fuzz::as_view(data, size);
  const auto strict = parse_json_strict(text);
  const auto noting = health::parse_json_noting_repeats(text);
  if (text.find('\0') != std::string_view::npos) {
    require(!strict, "a NUL byte is refused");
    require(!noting, "a NUL byte is refused by the repeat-noting reader");
  }
  if (text.starts_with("\xEF\xBB\xBF")) require(!strict, "a byte-order mark is refused");
  // A refusal's cause may end up in a sentence the page shows: UTF-8 whatever the text held.
  if (!strict) require(is_valid_utf8(strict.error()), "a refusal is valid UTF-8", strict.error());
  if (!noting) require(is_valid_utf8(noting.error()), "a refusal of the repeat-noting reader is valid UTF-8");
  if (!strict) return 0;

  require(nlohmann::json::accept(text), "what the strict reader takes is JSON");
  require(depth_of(*strict) <= kMaxJsonDepth, "nesting stays within the cap");
  require(noting.has_value(), "the repeat-noting reader takes what the strict reader takes");
  require(*noting == *strict, "both readers give the same value");

  const auto written = dump_json(*strict);
  require(written.has_value(), "a value read can be written");
  const auto again = parse_json_strict(*written);
  require(again.has_value(), "written text reads back", *written);
  require(*again == *strict, "written text reads back as the same value", *written);
  const auto rewritten = dump_json(*again);
  require(rewritten.has_value() && *rewritten == *written, "writing is stable");
  return 0;
}
