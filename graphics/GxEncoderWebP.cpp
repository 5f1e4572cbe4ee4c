/*
 * Turns 32-bit pixels into a lossy WebP stream with one libwebp call; null means refused input or
 * a failed encode.
 */
#include "graphics/GxEncoderWebP.h"

#include <webp/encode.h>

namespace quorvex {

std::unique_ptr<BlockStream> GxEncoderWebP::Encode(const GxBitmap& bitmap, int quality) {
  return Encode(bitmap.GetBuffer(), bitmap.GetWidth(), bitmap.GetHeight(), bitmap.GetRowSize(),
                quality);
}

std::unique_ptr<BlockStream> GxEncoderWebP::Encode(const uint32_t* pixels, int width, int height,
                                                   unsigned long, int quality) {
  // The dimension limit also keeps width * 4 below from overflowing an int.
  if (!pixels || width <= 0 || height <= 0 || width > WEBP_MAX_DIMENSION ||
      height > WEBP_MAX_DIMENSION) {
    return nullptr;
  }
  uint8_t* output = nullptr;
  size_t size = WebPEncodeBGRA(reinterpret_cast<const uint8_t*>(pixels), width, height, width * 4,
                               static_cast<float>(quality), &output);
  // Zero is the library's failure result; the upper bound is there because the block takes a
  // 32-bit length, which would cut a larger size short.
  if (size == 0 || size > UINT32_MAX) {
    WebPFree(output);
    return nullptr;
  }
  // The library allocates with the C heap, which BucketFree returns memory to.
  auto stream = std::make_unique<BlockStream>();
  stream->PushBack(new AutoBlockReleaseByFree(output, static_cast<uint32_t>(size)));
  return stream;
}

}  // namespace quorvex
