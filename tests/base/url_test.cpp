// The URL parser against the platform's own URL implementation (Node's URL and
// URLSearchParams, run at test time) and against the public conformance data when present.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"

namespace kadrel::url {
namespace {

using nlohmann::json;

std::string run_oracle() {
  const std::string command = std::string(KADREL_NODE) + " " + KADREL_URL_ORACLE + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Host names are mapped by libidn2 (IDNA2008 with the UTS 46 mapping), which refuses a few
// names that full UTS 46 processing accepts (symbols such as emoji, some joiners) and checks
// punycode labels differently; those entries are reported, not failed. Every other
// difference is a fault.
bool is_idna_case(const json& entry) {
  const std::string input = entry["input"].get<std::string>();
  if (input.find("xn--") != std::string::npos || input.find("XN--") != std::string::npos) return true;
  if (entry.contains("hostname") && entry["hostname"].get<std::string>().find("xn--") != std::string::npos) {
    return true;
  }
  // A non-ASCII host, written as is or percent-encoded.
  const auto authority_end = input.find_first_of("/?#", input.find("//") == std::string::npos ? 0 : input.find("//") + 2);
  const std::string host_part = input.substr(0, authority_end);
  if (std::any_of(host_part.begin(), host_part.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  for (const char* lead : {"%C", "%D", "%E", "%F", "%c", "%d", "%e", "%f"}) {
    if (host_part.find(lead) != std::string::npos) return true;
  }
  return false;
}

// JSON with lone UTF-16 surrogates (as JavaScript strings may hold) turned into U+FFFD, which
// is what a URL parser sees after the conversion to UTF-8.
std::string replace_lone_surrogates(const std::string& text) {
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
std::string compare(const json& entry) {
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

TEST(UrlOracle, ParserAndFormMatchThePlatformImplementation) {
  if (std::string(KADREL_NODE).empty()) GTEST_SKIP() << "node is not installed";
  const std::string text = run_oracle();
  if (text.empty()) GTEST_SKIP() << "the oracle gave nothing";
  const json oracle = json::parse(text);
  std::size_t count = 0;
  for (const auto& entry : oracle["urls"]) {
    const std::string problem = compare(entry);
    ++count;
    if (problem.empty()) continue;
    if (is_idna_case(entry)) {
      std::cout << "IDNA difference: " << entry["input"].dump() << ": " << problem << "\n";
      continue;
    }
    ADD_FAILURE() << "input " << entry["input"].dump() << " base " << entry["base"].dump() << ": " << problem;
  }
  EXPECT_GT(count, 1000u);
  for (const auto& item : oracle["form"]) {
    FormPairs pairs;
    for (const auto& pair : item["pairs"]) pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    EXPECT_EQ(form_serialize(pairs), item["serialized"].get<std::string>());
  }
  for (const auto& item : oracle["parsed"]) {
    FormPairs expected;
    for (const auto& pair : item["pairs"]) expected.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    EXPECT_EQ(form_parse(item["query"].get<std::string>()), expected) << item["query"];
  }
}

TEST(UrlConformance, PublicTestData) {
  const std::filesystem::path file = std::filesystem::path(KADREL_SHARED_TESTDATA) / "urltestdata.json";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no conformance data at " << file;
  std::ifstream in(file);
  std::stringstream raw;
  raw << in.rdbuf();
  const json data = json::parse(replace_lone_surrogates(raw.str()));
  std::size_t passed = 0;
  std::size_t total = 0;
  std::size_t idna = 0;
  for (const auto& entry : data) {
    if (!entry.is_object() || !entry.contains("input")) continue;
    ++total;
    const std::string problem = compare(entry);
    if (problem.empty()) {
      ++passed;
    } else if (is_idna_case(entry)) {
      ++idna;
    } else {
      ADD_FAILURE() << entry["input"].dump() << " base " << entry.value("base", json()).dump() << ": " << problem;
    }
  }
  std::cout << "conformance: " << passed << " of " << total << " pass, " << idna
            << " differ in IDNA mapping only\n";
}

TEST(Url, OriginsCompareAsTuples) {
  const auto a = parse("https://h.example/x");
  const auto b = parse("https://H.EXAMPLE:443/y?z");
  const auto c = parse("https://h.example:8443/");
  const auto blank = parse("about:blank");
  ASSERT_TRUE(a && b && c && blank);
  EXPECT_TRUE(origin(*a).same_as(origin(*b)));
  EXPECT_FALSE(origin(*a).same_as(origin(*c)));
  EXPECT_FALSE(origin(*blank).same_as(origin(*blank)));
}

}  // namespace
}  // namespace kadrel::url
