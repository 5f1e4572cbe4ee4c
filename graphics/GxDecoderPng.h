#pragma once

#include <cstdint>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// PNG decoding (every colour type and depth, Adam7, tRNS, gAMA) through the
// library's progressive reader. The bitmap and an Adam7 image's row buffer
// are charged to the calling thread's image budget (GxImageBudget::Scope)
// before they are allocated. Stateless and reentrant.
class GxDecoderPng {
 public:
  // Images of this many pixels or more are refused.
  static constexpr uint64_t kMaxPixels = 0x20000000;

  static bool Verify(BlockStream::Iterator it);
  // Null unless the image was decoded to its end; opaque when no pixel has
  // alpha below 255.
  static SmartPointer<GxBitmap> Decode(BlockStream::Iterator it);
  static SmartPointer<GxBitmap> Decode(const uint8_t* data, unsigned long size);
  static GxSize DecodeImageSize(BlockStream::Iterator it);
};

}  // namespace quorvex
