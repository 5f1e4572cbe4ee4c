#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "graphics/GxAnimation.h"

namespace quorvex {

// GIF87a and GIF89a decoding into composited animation frames. Stateless and
// reentrant: every call builds its own reader on the caller's thread.
class GxDecoderGif {
 public:
  // Bytes of frame canvases (four per screen pixel, each frame a whole
  // canvas) after which decoding stops.
  static constexpr uint64_t kDefaultByteLimit = 0x1400000;

  static bool Verify(BlockStream::Iterator it);
  // limit: 0 the default, > 0 bytes as given, < 0 only the first frame. Null
  // unless at least one frame was completed; when memory for a later frame
  // is refused (by the image budget or the system), the frames before it.
  static SmartPointer<GxAnimation> Decode(BlockStream::Iterator it, long limit);
  static SmartPointer<GxAnimation> Decode(const uint8_t* data, unsigned long size, long limit);
  // The canvas size, {0, 0} when there is none.
  static GxSize DecodeImageSize(BlockStream::Iterator it);
};

}  // namespace quorvex
