#pragma once
// A file's bytes as this build's asset table stores them: a Brotli stream on Linux, a zlib
// stream on Windows, as the build's embedder writes them.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kadrel::testing {

std::vector<std::uint8_t> compress_asset_stream(std::string_view content);

}  // namespace kadrel::testing
