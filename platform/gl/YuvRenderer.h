#pragma once

#include <cstdint>
#include <memory>

#include "platform/graphics/Image.h"

namespace platform::gl {

class PixelLayer;

// One 4:2:0 frame in three planes (BT.601, studio range), read only while a
// call runs. Chroma planes are (width + 1) / 2 by (height + 1) / 2. An
// optional alpha plane of the frame's size makes the image premultiplied
// (colour times alpha); without one the image is opaque.
struct YuvFrame {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int yStride = 0;
  int uStride = 0;
  int vStride = 0;
  int width = 0;
  int height = 0;
  const uint8_t* a = nullptr;
  int aStride = 0;
};

// Turns YUV frames into 32-bit images with libyuv on the CPU (opaque, or
// premultiplied from an alpha plane) and presents them on a pixel layer.
// Any thread may Convert; Render (which presents) is main thread only.
class YuvRenderer {
 public:
  // Planes present, a size within 1..16384 and strides that hold a row
  // (the alpha plane's too, when there is one).
  static bool IsWellFormed(const YuvFrame& frame);
  // Null for an empty or malformed frame.
  static RefPtr<Image> Convert(const YuvFrame& frame);
  // Converts and presents; false when the frame could not be converted.
  static bool Render(const YuvFrame& frame, PixelLayer& layer);
};

}  // namespace platform::gl
