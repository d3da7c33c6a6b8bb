#include <zlib.h>

#include "support/asset_stream.hpp"

namespace kadrel::testing {

std::vector<std::uint8_t> compress_asset_stream(std::string_view content) {
  uLongf size = compressBound(static_cast<uLong>(content.size()));
  std::vector<std::uint8_t> out(size);
  compress2(out.data(), &size, reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
            Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

}  // namespace kadrel::testing
