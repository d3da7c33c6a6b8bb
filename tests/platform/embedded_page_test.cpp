// The asset table this build embeds holds the page it was built from: every file of the page's
// folder under its own key, decoded to exactly its bytes, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/embedded_assets.hpp"

namespace kadrel::platform {
namespace {

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EmbeddedPage, EveryFileOfThePageDecodesToItsOwnBytes) {
  const std::filesystem::path page = KADREL_EMBEDDED_PAGE;
  ASSERT_TRUE(std::filesystem::is_regular_file(page / "index.html")) << page;
  std::set<std::string> keys;
  for (const auto& entry : embedded_assets().entries) keys.insert(std::string(entry.key));
  std::set<std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(page)) {
    if (!item.is_regular_file()) continue;
    const std::string key = "/" + std::filesystem::relative(item.path(), page).generic_string();
    files.insert(key);
    SCOPED_TRACE(key);
    auto decoded = lookup_asset(embedded_assets(), key);
    ASSERT_TRUE(decoded) << "absent or undecodable";
    EXPECT_TRUE(as_text(*decoded) == read_whole(item.path())) << "decoded bytes differ from the file";
  }
  EXPECT_EQ(keys, files);
  // Each script's hash goes into the pages' policy: "'sha256-" and 44 base64 characters.
  std::size_t scripts = 0;
  for (const auto& key : files) scripts += key.ends_with(".js") ? 1 : 0;
  ASSERT_EQ(embedded_assets().global_hashes.size(), scripts);
  for (const auto& hash : embedded_assets().global_hashes) {
    EXPECT_TRUE(hash.script);
    EXPECT_EQ(hash.value.size(), 53u) << hash.value;
    EXPECT_TRUE(hash.value.starts_with("'sha256-")) << hash.value;
  }
}

}  // namespace
}  // namespace kadrel::platform
