#pragma once
// Shared by the fuzz targets: property checks that stop the run with a message, and small
// helpers to cut one input into several.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace kadrel::fuzz {

// A broken property is a finding: print it and abort, so the fuzzer keeps the input.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) broken(what, detail);
}

inline std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at the first NUL-free separator "\n--\n" (or gives everything and nothing), so one
// input can carry two texts.
inline std::pair<std::string_view, std::string_view> split_two(std::string_view input) {
  const auto at = input.find("\n--\n");
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + 4)};
}

}  // namespace kadrel::fuzz
