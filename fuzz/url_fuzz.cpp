// URLs and form encoding: a serialised URL parses again to the same serialisation and origin,
// holds only printable ASCII, and form pairs survive a write and a read.
#include <cstddef>
#include <cstdint>

#include "base/url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kadrel;
  using fuzz::require;
  const auto [input, base_text] = fuzz::split_two(fuzz::as_view(data, size));
  std::optional<url::Url> base;
  if (!base_text.empty()) base = url::parse(base_text);
  const auto parsed = url::parse(input, base ? &*base : nullptr);
  if (parsed) {
    const std::string href = parsed->href();
    for (const char c : href) {
      const auto byte = static_cast<unsigned char>(c);
      require(byte >= 0x20 && byte < 0x7F, "a serialised URL is printable ASCII", href);
    }
    const auto again = url::parse(href);
    require(again.has_value(), "a serialised URL parses again", href);
    require(again->href() == href, "serialising is idempotent", href);
    require(url::origin(*again).serialize() == url::origin(*parsed).serialize(), "the origin is kept", href);
    if (parsed->host) require(again->host == parsed->host, "the host is kept", href);
  }

  const url::FormPairs pairs = url::form_parse(input);
  const std::string form = url::form_serialize(pairs);
  require(url::form_parse(form) == pairs, "form pairs read back unchanged", form);
  const std::string decoded = url::utf8_replace_invalid(url::percent_decode(input));
  require(url::utf8_replace_invalid(decoded) == decoded, "replacing invalid UTF-8 is stable");
  return 0;
}
