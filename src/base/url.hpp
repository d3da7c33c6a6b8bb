#pragma once
// A URL parser following the WHATWG URL Standard (special and non-special schemes, IDNA hosts
// through the system's UTS #46 step of base/idna.hpp, IPv4 in all its forms, IPv6,
// percent-encode sets, dot segments, backslashes, empty versus absent query and fragment), its
// serialiser and tuple origins, and the application/x-www-form-urlencoded parser and serialiser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kadrel::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host ("[::1]" for IPv6); empty for file://
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // segments otherwise
  std::optional<std::string> query;     // without "?"; empty string for a bare "?"
  std::optional<std::string> fragment;  // without "#"; empty string for a bare "#"

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  std::string href() const;      // the whole serialisation
  std::string pathname() const;  // "/a/b", or the opaque path
  std::string search() const;    // "" or "?query" (an empty query gives "")
  std::string hash() const;      // "" or "#fragment"
  std::string host_and_port() const;
};

// Parses `input` (UTF-8) against an optional base; nothing when it does not parse.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The longest URL of outside origin the program parses. ICU's UTS #46 step converts a host of
// many non-ASCII labels in time that grows with the square of their number (seconds for a host
// of 1 MiB), so a longer URL from outside is refused before anything of it is parsed; every URL
// the program meets is far shorter. The parser itself keeps no limit, so whatever it serialises
// parses again.
inline constexpr std::size_t kMaxOutsideInputBytes = 65'536;

// `parse` for a URL that came from outside the program (a page's navigation or link, a release
// manifest, a stored origin): nothing, unread, when it is longer than kMaxOutsideInputBytes.
std::optional<Url> parse_outside(std::string_view input, const Url* base = nullptr);

// The origin of a URL: a tuple (scheme, host, port with the default filled in) for http,
// https, ws, wss and ftp (and blob: URLs whose path is one of them), or opaque.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the effective port

  // Opaque origins never equal anything, themselves included.
  bool same_as(const Origin& other) const;
  std::string serialize() const;  // "null" when opaque
};
Origin origin(const Url& url);

// The default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: the serialiser joins name=value pairs with "&", keeps
// ASCII letters, digits and * - . _, writes a space as "+" and percent-encodes every other
// byte in upper-case hex.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
std::string form_encode_component(std::string_view text);
std::string form_serialize(const FormPairs& pairs);
// The parser: splits at "&" (empty pieces skipped), at the first "=", turns "+" into a space,
// percent-decodes and reads the bytes as UTF-8 with invalid sequences replaced by U+FFFD.
FormPairs form_parse(std::string_view query);

// Percent-decodes bytes ("%zz" that is not hex stays as it is).
std::string percent_decode(std::string_view text);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

}  // namespace kadrel::url
