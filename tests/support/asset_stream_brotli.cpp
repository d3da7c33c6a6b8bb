#include <brotli/encode.h>

#include "support/asset_stream.hpp"

namespace kadrel::testing {

std::vector<std::uint8_t> compress_asset_stream(std::string_view content) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(),
                        reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data());
  out.resize(size);
  return out;
}

}  // namespace kadrel::testing
