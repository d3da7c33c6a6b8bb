// The URL parser against the URL Standard's reference implementation (npm whatwg-url, run
// with node at test time). Linux only: it runs the host's node.
#include <cstdio>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "url_compare.hpp"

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

TEST(UrlOracle, ParserAndFormMatchTheReferenceImplementation) {
  if (std::string(KADREL_NODE).empty()) GTEST_SKIP() << "node is not installed";
  const std::string text = run_oracle();
  if (text.empty()) GTEST_SKIP() << "the oracle gave nothing (is whatwg-url installed? npm ci in tests/base)";
  const json oracle = json::parse(text);
  std::size_t count = 0;
  std::size_t matched = 0;
  for (const auto& entry : oracle["urls"]) {
    const std::string problem = compare(entry);
    ++count;
    if (problem.empty()) {
      ++matched;
      continue;
    }
    ADD_FAILURE() << "input " << entry["input"].dump() << " base " << entry["base"].dump() << ": " << problem;
  }
  std::cout << "reference: " << matched << " of " << count << " match\n";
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

}  // namespace
}  // namespace kadrel::url
