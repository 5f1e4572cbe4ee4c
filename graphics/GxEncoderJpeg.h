#pragma once

#include <cstdint>
#include <memory>

#include "base/memory/BlockStream.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// Baseline JPEG encoding (alpha ignored) into 16,384-byte blocks of a new
// stream. Stateless and reentrant.
class GxEncoderJpeg {
 public:
  static constexpr uint32_t kBlockSize = 16384;

  // Null on a library error or bad dimensions; quality 0 to 100.
  static std::unique_ptr<BlockStream> Encode(const GxBitmap& bitmap, int quality);
  static std::unique_ptr<BlockStream> Encode(const uint32_t* pixels, int width, int height,
                                             unsigned long rowSize, int quality);
};

}  // namespace quorvex
