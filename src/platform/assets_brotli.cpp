// The Linux build's asset streams: Brotli.
#include <algorithm>

#include <brotli/decode.h>

#include "platform/assets.hpp"

namespace kadrel::platform {

std::optional<Bytes> decode_asset(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  Bytes out;
  std::uint8_t buffer[kAssetDecodeStep];
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    std::size_t available_in = std::min(kAssetDecodeStep, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    std::size_t available_out = kAssetDecodeStep;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    offset = static_cast<std::size_t>(next_in - stream.data());
    out.insert(out.end(), buffer, next_out);
    if (out.size() > kAssetDecodedLimit) break;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_ERROR) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset >= stream.size()) break;
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out.size() > kAssetDecodedLimit) return std::nullopt;
  return out;
}

}  // namespace kadrel::platform
