/*
 * Holds YUV 4:2:0 frames and turns them into RGB bitmaps or scaled frames. The constructor either
 * stores the caller's plane pointers or has Init charge and allocate three planes, which
 * CopyFromPlaneWithFormat then fills. A failed Init leaves the planes null, which is why the
 * conversions and the scaler test them first. The ownsPlanes flag decides whether the destructor
 * frees them.
 */
#include "graphics/GxYuvBitmap.h"

#include <libyuv/convert_from.h>
#include <libyuv/scale.h>
#include <libyuv/video_common.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorvex {

namespace {

// a * b bytes, or 0 when the product passes what a plane may hold.
size_t PlaneBytes(unsigned long stride, int64_t rows) {
  if (rows < 0) return 0;
  // The 128-bit product of two 64-bit factors cannot wrap before it is compared with the limit of
  // 2^40 bytes.
  __uint128_t bytes = static_cast<__uint128_t>(stride) * static_cast<uint64_t>(rows);
  return bytes > (uint64_t{1} << 40) ? 0 : static_cast<size_t>(bytes);
}

}  // namespace

GxYuvBitmap::GxYuvBitmap(Format format, int width, int height, const uint8_t* y,
                         const uint8_t* u, const uint8_t* v, unsigned long yStride,
                         unsigned long uStride, unsigned long vStride, bool copy)
    : width(width), height(height), yStride(yStride), uStride(uStride), vStride(vStride) {
  // Wrapping leaves ownsPlanes false and checks nothing, so null planes are accepted here;
  // ScaledTo relies on that to set up a frame before calling Init itself.
  if (format == kFormatI420 && !copy) {
    yPlane = const_cast<uint8_t*>(y);
    uPlane = const_cast<uint8_t*>(u);
    vPlane = const_cast<uint8_t*>(v);
    return;
  }
  if (format == kFormatNV12) {
    // An interleaved row carries two samples per column, so each separate plane needs half its
    // stride: a 1920-byte UV row becomes 960 bytes of U and 960 of V.
    this->uStride = uStride / 2;
    this->vStride = vStride / 2;
  }
  if (Init()) CopyFromPlaneWithFormat(format, y, u, v);
}

GxYuvBitmap::~GxYuvBitmap() {
  if (ownsPlanes) {
    std::free(yPlane);
    std::free(uPlane);
    std::free(vPlane);
  }
}

bool GxYuvBitmap::Init() {
  if (width < 0 || height < 0 || !GxBitmap::IsSizeAllowed(width, height)) return false;
  size_t ySize = PlaneBytes(yStride, height);
  size_t uSize = PlaneBytes(uStride, ChromaRows());
  size_t vSize = PlaneBytes(vStride, ChromaRows());
  // PlaneBytes returns 0 for an oversized plane as well as for an empty one; with rows present, 0
  // can only mean a zero stride or a size past the limit.
  if ((height > 0 && (!ySize || !uSize || !vSize))) return false;
  if (!GxImageBudget::ChargeCurrent(uint64_t{ySize} + uSize + vSize, &m_charge)) return false;
  // At least one byte is requested because malloc(0) may return null, which would look like a
  // failed allocation for a frame of height 0.
  yPlane = static_cast<uint8_t*>(std::malloc(ySize ? ySize : 1));
  uPlane = static_cast<uint8_t*>(std::malloc(uSize ? uSize : 1));
  vPlane = static_cast<uint8_t*>(std::malloc(vSize ? vSize : 1));
  if (!yPlane || !uPlane || !vPlane) {
    std::free(yPlane);
    std::free(uPlane);
    std::free(vPlane);
    yPlane = uPlane = vPlane = nullptr;
    // Without this the failed frame would hold budget for memory it does not have until it is
    // destroyed.
    m_charge.Reset();
    return false;
  }
  ownsPlanes = true;
  return true;
}

void GxYuvBitmap::CopyFromPlaneWithFormat(Format format, const uint8_t* y, const uint8_t* u,
                                          const uint8_t* v) {
  int rows = ChromaRows();
  // Whole strides are copied, padding included, so the source must be readable for the full stride
  // of its last row too.
  std::memcpy(yPlane, y, PlaneBytes(yStride, height));
  if (format == kFormatI420) {
    std::memcpy(uPlane, u, PlaneBytes(uStride, rows));
    std::memcpy(vPlane, v, PlaneBytes(vStride, rows));
    return;
  }
  const uint8_t* src = u;
  uint8_t* du = uPlane;
  uint8_t* dv = vPlane;
  int columns = ChromaColumns();
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < columns; ++j) {
      du[j] = src[2 * j];
      dv[j] = src[2 * j + 1];
    }
    // The stride was halved by the constructor, so the interleaved source advances by twice that
    // value for each output row.
    src += 2 * uStride;
    du += uStride;
    dv += uStride;
  }
}

SmartPointer<GxBitmap> GxYuvBitmap::ConvertToRGB() const {
  if (!yPlane || !uPlane || !vPlane) return nullptr;
  SmartPointer<GxBitmap> bitmap = GxBitmap::Create(width, height, 0);
  if (!bitmap) return nullptr;
  bitmap->SetOpaque(true);
  libyuv::ConvertFromI420(yPlane, static_cast<int>(yStride), uPlane, static_cast<int>(uStride),
                          vPlane, static_cast<int>(vStride),
                          reinterpret_cast<uint8_t*>(bitmap->GetBuffer()),
                          static_cast<int>(bitmap->GetRowSize()), width, height,
                          libyuv::FOURCC_ARGB);
  return bitmap;
}

SmartPointer<GxBitmap> GxYuvBitmap::ConvertToRGBWithAlphaMask(
    const SmartPointer<GxYuvBitmap>& mask) const {
  SmartPointer<GxBitmap> bitmap = ConvertToRGB();
  // Without a usable mask the opaque conversion is returned as it is.
  if (!bitmap || !mask || !mask->yPlane) return bitmap;
  bitmap->SetOpaque(false);
  int rows = std::min(height, mask->height);
  int columns = std::min(width, mask->width);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* alpha = mask->yPlane + static_cast<size_t>(r) * mask->yStride;
    uint32_t* pixel = bitmap->GetBuffer(0, r);
    // The alpha byte is widened to unsigned first, since 0x80 << 24 does not fit a signed int.
    // With alpha 0x80, pixel 0xFF102030 becomes 0x80102030.
    for (int c = 0; c < columns; ++c) pixel[c] = (pixel[c] & 0x00FFFFFFu) | uint32_t{alpha[c]} << 24;
  }
  return bitmap;
}

SmartPointer<GxYuvBitmap> GxYuvBitmap::ScaledTo(int newWidth, int newHeight) const {
  if (!yPlane || !uPlane || !vPlane || newWidth <= 0 || newHeight <= 0) return nullptr;
  // Rounded up so that an odd last column keeps its chroma sample: width 5 needs 3.
  const unsigned long chromaStride = static_cast<unsigned long>((newWidth + 1) / 2);
  SmartPointer<GxYuvBitmap> scaled(new GxYuvBitmap(kFormatI420, newWidth, newHeight, nullptr, nullptr, nullptr,
                                                   static_cast<unsigned long>(newWidth), chromaStride, chromaStride,
                                                   false));
  if (!scaled->Init()) return nullptr;
  if (libyuv::I420Scale(yPlane, static_cast<int>(yStride), uPlane, static_cast<int>(uStride), vPlane,
                        static_cast<int>(vStride), width, height, scaled->yPlane, static_cast<int>(scaled->yStride),
                        scaled->uPlane, static_cast<int>(scaled->uStride), scaled->vPlane,
                        static_cast<int>(scaled->vStride), newWidth, newHeight, libyuv::kFilterBox) != 0) {
    return nullptr;
  }
  return scaled;
}

}  // namespace quorvex
