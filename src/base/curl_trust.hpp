#pragma once
// The roots a libcurl transfer trusts (Linux): those of the HTTP client (http_curl.cpp) and of the
// release channel's transport alike.
#include <curl/curl.h>

#include <optional>
#include <string>

namespace kadrel::http {

// Makes `curl` trust only the CA of `ca_file` (test builds), else only the certificates of the PEM
// text `roots`, else only the built-in set of public roots; never libcurl's own defaults (the
// system's bundle and certificate folder). `roots` must outlive the transfer.
void trust_only(CURL* curl, const std::optional<std::string>& ca_file, const std::optional<std::string>& roots);

}  // namespace kadrel::http
