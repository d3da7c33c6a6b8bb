// The proxy settings' texts (base/proxy_list.hpp).
#include "base/proxy_list.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace kadrel::http::proxy {

namespace {

std::vector<std::string_view> entries(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto begin = text.find_first_not_of("; \t\r\n", at);
    if (begin == std::string_view::npos) break;
    const auto end = std::min(text.find_first_of("; \t\r\n", begin), text.size());
    found.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return found;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "host:port", "[v6]:port", "host", maybe after "scheme://" and before a path.
std::optional<Endpoint> endpoint(std::string_view text) {
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find('/'));
  Endpoint point;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    point.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const auto colon = text.rfind(':');
    point.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (point.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    point.port = static_cast<std::uint16_t>(value);
  }
  return point;
}

// `pattern` against `text`, '*' standing for any run of characters, both lower case.
bool matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

std::optional<Endpoint> https_proxy(std::string_view setting) {
  std::optional<Endpoint> every_scheme;
  for (const std::string_view entry : entries(setting)) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!every_scheme) every_scheme = endpoint(entry);
      continue;
    }
    if (lower(entry.substr(0, equals)) == "https") {
      if (auto point = endpoint(entry.substr(equals + 1))) return point;
    }
  }
  return every_scheme;
}

bool bypassed(std::string_view host, std::string_view list) {
  const std::string name = lower(host);
  bool loopback_direct = true;
  for (const std::string_view raw : entries(list)) {
    std::string entry = lower(raw);
    if (entry == "<-loopback>") {
      loopback_direct = false;
      continue;
    }
    if (entry == "<local>") {
      if (name.find('.') == std::string::npos && !name.starts_with('[')) return true;
      continue;
    }
    if (const auto scheme = entry.find("://"); scheme != std::string::npos) entry.erase(0, scheme + 3);
    // A port at the end (not the colons of an IPv6 address in brackets) is not compared.
    const auto close = entry.rfind(']');
    const auto colon = entry.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
        entry.find(':') == colon) {
      entry.erase(colon);
    }
    if (!entry.empty() && matches(entry, name)) return true;
  }
  return loopback_direct && is_loopback(name);
}

}  // namespace kadrel::http::proxy
