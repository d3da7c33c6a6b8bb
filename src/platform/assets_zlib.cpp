// The Windows build's asset streams: zlib (RFC 1950), inflated with the zlib of Debian's
// mingw-w64 packages, since no Brotli library is built for Windows there.
#include <zlib.h>

#include <algorithm>

#include "platform/assets.hpp"

namespace kadrel::platform {

std::optional<Bytes> decode_asset(std::span<const std::uint8_t> stream) {
  z_stream state{};
  if (inflateInit(&state) != Z_OK) return std::nullopt;
  Bytes out;
  std::uint8_t buffer[kAssetDecodeStep];
  std::size_t offset = 0;
  int result = Z_OK;
  for (;;) {
    const std::size_t available_in = std::min(kAssetDecodeStep, stream.size() - offset);
    // zlib reads through a pointer to non-const bytes, without writing through it.
    state.next_in = const_cast<Bytef*>(stream.data() + offset);
    state.avail_in = static_cast<uInt>(available_in);
    state.next_out = buffer;
    state.avail_out = static_cast<uInt>(kAssetDecodeStep);
    result = inflate(&state, Z_NO_FLUSH);
    offset += available_in - state.avail_in;
    out.insert(out.end(), buffer, buffer + (kAssetDecodeStep - state.avail_out));
    if (out.size() > kAssetDecodedLimit) break;
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) break;
    // No progress and no input left: the stream ends early.
    if (offset >= stream.size() && state.avail_out != 0) break;
  }
  inflateEnd(&state);
  if (result != Z_STREAM_END || out.size() > kAssetDecodedLimit) return std::nullopt;
  return out;
}

}  // namespace kadrel::platform
