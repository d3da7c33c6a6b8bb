#pragma once
// Files as the tests look at them: a whole file read byte for byte, the names in a folder.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kadrel::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace kadrel::testing
