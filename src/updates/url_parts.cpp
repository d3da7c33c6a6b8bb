#include "updates/url_parts.hpp"

#include "base/url.hpp"

namespace kadrel::updates {

std::optional<UrlParts> parse_url_parts(std::string_view text) {
  const auto parsed = url::parse_outside(text);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.href = parsed->href();
  parts.scheme = parsed->scheme;
  parts.username = parsed->username;
  parts.password = parsed->password;
  parts.host = parsed->host.value_or("");
  parts.port = parsed->port ? *parsed->port : url::default_port(parsed->scheme).value_or(0);
  parts.path = parsed->pathname();
  parts.query = parsed->query;
  parts.fragment = parsed->fragment;
  return parts;
}

}  // namespace kadrel::updates
