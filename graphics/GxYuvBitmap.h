#pragma once

#include <cstdint>

#include "base/memory/SmartPointer.h"
#include "graphics/GxBitmap.h"

namespace quorvex {

// A planar YUV 4:2:0 frame (chroma planes of (width + 1) / 2 by
// (height + 1) / 2 samples), either owning copies of its planes or wrapping
// planes its maker keeps alive for the frame's life.
//
// Threads: made by one thread, then only read by any. Ownership:
// reference-counted through SmartPointer; owned planes are charged to the
// making thread's image budget and freed (and given back) by the destructor,
// wrapped ones never.
class GxYuvBitmap : public SmartObjectBase {
 public:
  enum Format {
    kFormatI420 = 0,  // Y, U, V planes
    kFormatNV12 = 1,  // Y plane and one interleaved UV plane (U first); V unused
  };

  // NV12 is always copied; I420 is copied only when copy is set. After a
  // failed copy the plane pointers are null.
  GxYuvBitmap(Format format, int width, int height, const uint8_t* y, const uint8_t* u,
              const uint8_t* v, unsigned long yStride, unsigned long uStride,
              unsigned long vStride, bool copy);
  ~GxYuvBitmap() override;

  // Allocates the owned planes; false when the image budget or memory refuses
  // them or a size overflows.
  bool Init();
  void CopyFromPlaneWithFormat(Format format, const uint8_t* y, const uint8_t* u,
                               const uint8_t* v);

  // An opaque bitmap converted with the library's BT.601 matrix; null when it
  // cannot be made.
  SmartPointer<GxBitmap> ConvertToRGB() const;
  // As ConvertToRGB, alpha from the mask's Y plane wherever the mask covers the
  // frame; pixels outside a smaller mask stay opaque.
  SmartPointer<GxBitmap> ConvertToRGBWithAlphaMask(const SmartPointer<GxYuvBitmap>& mask) const;

  // An owned I420 copy scaled to width x height (box filter); null when the
  // size is not allowed or the planes cannot be made.
  SmartPointer<GxYuvBitmap> ScaledTo(int width, int height) const;

  int ChromaRows() const { return (height + 1) / 2; }
  int ChromaColumns() const { return (width + 1) / 2; }

  int width;
  int height;
  unsigned long yStride;
  unsigned long uStride;
  unsigned long vStride;
  uint8_t* yPlane = nullptr;
  uint8_t* uPlane = nullptr;
  uint8_t* vPlane = nullptr;
  bool ownsPlanes = false;

 private:
  GxImageCharge m_charge;
};

}  // namespace quorvex
