#pragma once

#include <cstdint>
#include <memory>

#include "base/memory/BlockStream.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// Lossy WebP encoding with alpha into one block of a new stream, wrapping the
// library's output without a copy. Stateless and reentrant.
class GxEncoderWebP {
 public:
  static std::unique_ptr<BlockStream> Encode(const GxBitmap& bitmap, int quality);
  // Rows of pixels are read packed (width x 4 bytes apart).
  static std::unique_ptr<BlockStream> Encode(const uint32_t* pixels, int width, int height,
                                             unsigned long rowSize, int quality);
};

}  // namespace quorvex
