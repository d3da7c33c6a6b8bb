// The URL parser's answer for each input of the url target, for the replay through the
// reference implementation (url_oracle.mjs): reads file paths, one a line, on standard input and
// prints one JSON object a line, {"file", "failure"} or the parsed URL's parts. An input is cut
// into a URL and a base as the target cuts it, and each is read as text the way the Standard's
// decoder reads bytes: every ill-formed UTF-8 sequence becomes U+FFFD.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"

int main() {
  using namespace kadrel;
  std::string path;
  while (std::getline(std::cin, path)) {
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto [raw_input, raw_base] = fuzz::split_two(bytes);
    const std::string input = url::utf8_replace_invalid(raw_input);
    const std::string base_text = url::utf8_replace_invalid(raw_base);
    std::optional<url::Url> base;
    if (!base_text.empty()) base = url::parse(base_text);
    const auto parsed = url::parse(input, base ? &*base : nullptr);
    nlohmann::ordered_json line;
    line["file"] = path;
    if (!parsed) {
      line["failure"] = true;
    } else {
      line["href"] = parsed->href();
      line["origin"] = url::origin(*parsed).serialize();
      line["protocol"] = parsed->scheme + ":";
      line["username"] = parsed->username;
      line["password"] = parsed->password;
      line["host"] = parsed->host_and_port();
      line["hostname"] = parsed->host.value_or("");
      line["port"] = parsed->port ? std::to_string(*parsed->port) : std::string();
      line["pathname"] = parsed->pathname();
      line["search"] = parsed->search();
      line["hash"] = parsed->hash();
    }
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
