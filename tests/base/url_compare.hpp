#pragma once
// What the URL tests share: the conformance data, and comparing the parser with one expected
// entry of the reference implementation or of the conformance data.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/url.hpp"

namespace kadrel::url {

// JSON with lone UTF-16 surrogates (as JavaScript strings may hold) turned into U+FFFD, which
// is what a URL parser sees after the conversion to UTF-8.
inline std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto unit = [&](std::size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return std::stoi(text.substr(at + 2, 4), nullptr, 16);
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    const int u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int next = unit(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Compares one expected entry (the oracle's or the conformance file's); empty when equal.
inline std::string compare(const nlohmann::json& entry) {
  std::optional<Url> base_url;
  if (entry.contains("base") && entry["base"].is_string()) {
    base_url = parse(entry["base"].get<std::string>());
    if (!base_url) return "base does not parse";
  }
  const auto parsed = parse(entry["input"].get<std::string>(), base_url ? &*base_url : nullptr);
  const bool expect_failure = entry.value("failure", false);
  if (expect_failure) return parsed ? "parsed as " + parsed->href() + " but should fail" : "";
  if (!parsed) return "failed but should give " + entry["href"].get<std::string>();
  std::ostringstream diff;
  auto check = [&](const char* field, const std::string& mine) {
    if (entry.contains(field) && entry[field].get<std::string>() != mine) {
      diff << field << ": got \"" << mine << "\" want \"" << entry[field].get<std::string>() << "\"; ";
    }
  };
  check("href", parsed->href());
  check("origin", origin(*parsed).serialize());
  check("protocol", parsed->scheme + ":");
  check("username", parsed->username);
  check("password", parsed->password);
  check("host", parsed->host_and_port());
  check("hostname", parsed->host.value_or(""));
  check("port", parsed->port ? std::to_string(*parsed->port) : "");
  check("pathname", parsed->pathname());
  check("search", parsed->search());
  check("hash", parsed->hash());
  return diff.str();
}

// The public conformance data (urltestdata.json in KADREL_SHARED_TESTDATA); nothing when absent.
inline std::optional<nlohmann::json> conformance_data() {
  const std::filesystem::path file = std::filesystem::path(KADREL_SHARED_TESTDATA) / "urltestdata.json";
  if (!std::filesystem::exists(file)) return std::nullopt;
  std::ifstream in(file);
  std::stringstream raw;
  raw << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(raw.str()));
}

}  // namespace kadrel::url
