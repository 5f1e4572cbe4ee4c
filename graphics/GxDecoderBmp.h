#pragma once

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// Windows and OS/2 bitmap files. Stateless and reentrant.
class GxDecoderBmp {
 public:
  static bool Verify(BlockStream::Iterator it);
  // Null on malformed or truncated data or when memory is out.
  static SmartPointer<GxBitmap> Decode(BlockStream::Iterator it);
  static SmartPointer<GxBitmap> Decode(const uint8_t* data, unsigned long size);
};

}  // namespace quorvex
