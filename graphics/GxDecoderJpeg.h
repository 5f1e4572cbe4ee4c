#pragma once

#include <atomic>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// JPEG decoding (baseline and progressive; grey, RGB, YCbCr, CMYK and YCCK)
// straight from a stream's blocks. The bitmap and a progressive image's
// whole-image coefficient buffers are charged to the calling thread's image
// budget (GxImageBudget::Scope) before they are allocated. Stateless and
// reentrant.
class GxDecoderJpeg {
 public:
  // The header parsed without error; a header cut short also counts.
  static bool Verify(BlockStream::Iterator it);
  // An opaque bitmap, null unless the whole image was decoded.
  static SmartPointer<GxBitmap> Decode(BlockStream::Iterator it);
  // Abandoned (null) at the next block once another thread sets *cancel.
  static SmartPointer<GxBitmap> Decode(BlockStream::Iterator it, const bool* cancel);
  // The same with a flag another thread may set while the decode runs.
  static SmartPointer<GxBitmap> Decode(BlockStream::Iterator it, const std::atomic<bool>* cancel);
  // Decoded with DCT scaling at the smallest n/8 of the size whose picture
  // is still at least minimum in both sides (full size when none is).
  static SmartPointer<GxBitmap> DecodeAtLeast(BlockStream::Iterator it, GxSize minimum);
  // {0, 0} when the header cannot be read.
  static GxSize DecodeImageSize(BlockStream::Iterator it);
};

}  // namespace quorvex
