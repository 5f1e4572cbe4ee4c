#pragma once

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// WebP decoding (lossy, lossless, alpha) into straight-alpha bitmaps.
// Stateless and reentrant.
class GxDecoderWebP {
 public:
  static bool Verify(BlockStream::Iterator it);
  // Null on malformed or truncated data; the bitmap is never marked opaque.
  static SmartPointer<GxBitmap> Decode(BlockStream::Iterator it);
};

}  // namespace quorvex
