#pragma once
// The proxy settings' texts as the Windows settings page and proxy scripts write them, read
// the same way the system's own clients read them: which proxy an https address goes through,
// and which hosts are reached directly. Used by the Windows exchange (http_schannel.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kadrel::http::proxy {

struct Endpoint {
  std::string host;  // as written; an IPv6 address without its brackets
  std::uint16_t port = 80;

  bool operator==(const Endpoint&) const = default;
};

// The proxy `setting` names for https addresses: "host:port" serves every scheme; a list of
// entries apart by ';' or blanks may name one per scheme ("http=a:80;https=b:8080"), each
// entry maybe written as an address ("http://host:port/"). The first entry for https, else the
// first for every scheme; none when no entry serves https (a direct connection). Port 80 when
// an entry names none.
std::optional<Endpoint> https_proxy(std::string_view setting);

// Whether `host` (an address's host: lower case, an IPv6 address in brackets) is reached
// directly by the bypass list `list`: entries apart by ';' or blanks, "<local>" for any host
// without a dot, others patterns matched without case where '*' stands for any run of
// characters (an entry may begin with a scheme and end with a port, which are not compared).
// Loopback hosts (localhost, 127.x.x.x, [::1]) are always reached directly, unless the list
// holds "<-loopback>".
bool bypassed(std::string_view host, std::string_view list);

}  // namespace kadrel::http::proxy
