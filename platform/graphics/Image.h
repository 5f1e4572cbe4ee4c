#pragma once

#include <cairo.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsTypes.h"
#include "platform/graphics/RefCounted.h"

typedef union pixman_image pixman_image_t;

namespace platform {

// An immutable picture over a Cairo image surface. Colour images hold 32-bit
// pixels (PixelFormat::kPremultipliedBGRA or kOpaqueBGRX: bytes blue, green,
// red, alpha in memory); masks (kAlpha8) hold coverage and paint the fill
// colour where they are drawn.
//
// Drawn into a rectangle, an image stands upright in a bottom-up space: its
// first row lands at the rectangle's largest y. A top-down context therefore
// flips the transform before drawing (translate to the bottom edge, scale y by
// -1), as bitmap-context conventions require.
class Image : public RefCounted<Image> {
 public:
  using ReleaseCallback = std::function<void()>;

  // Wraps pixel memory without copying. The memory must stay valid and
  // unchanged in size until release runs, which happens once the image, its
  // sub-images and every drawing that still reads it are gone (possibly on
  // another thread). Rows of kAlpha8 data must be 4-byte aligned; otherwise,
  // and for bad arguments, the data is copied and release runs at once. Null
  // for empty sizes or short rows.
  static RefPtr<Image> CreateWithData(void* data, int width, int height, size_t bytesPerRow,
                                      PixelFormat format, ReleaseCallback release);
  // A new image holding a copy of the pixels.
  static RefPtr<Image> CreateCopyOfData(const void* data, int width, int height,
                                        size_t bytesPerRow, PixelFormat format);
  // A coverage mask (255 paints fully) copied from rows of pitch bytes.
  static RefPtr<Image> CreateMask(const uint8_t* coverage, int width, int height, size_t pitch);
  // Takes a Cairo image surface over (one reference is adopted).
  static RefPtr<Image> AdoptSurface(cairo_surface_t* surface);

  // The part of the image inside r (rounded out to whole pixels and cut to the
  // image), sharing the pixels; null when nothing is left.
  RefPtr<Image> CreateSubImage(const Rect& r) const;

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  size_t BytesPerRow() const { return m_stride; }
  PixelFormat Format() const { return m_format; }
  bool IsMask() const { return m_format == PixelFormat::kAlpha8; }
  const uint8_t* Data() const;
  // The underlying surface; the image keeps ownership.
  cairo_surface_t* CairoSurface() const { return m_surface; }
  // The pixels as a pixman image, rows as stored or last first, for
  // compositing them without Cairo: made on first use, kept with the image
  // and ready to be read from any thread at once. Null when it cannot be
  // made.
  pixman_image_t* PixmanImage(bool rowsReversed) const;

  bool WritePng(const std::string& path) const;
  // The image as PNG file bytes (straight alpha, as PNG keeps it); empty
  // when Cairo cannot encode it.
  std::string EncodePng() const;

 private:
  explicit Image(cairo_surface_t* surface);
  ~Image();
  friend class RefCounted<Image>;

  cairo_surface_t* m_surface;
  mutable std::atomic<pixman_image_t*> m_pixman[2] = {nullptr, nullptr};  // by rowsReversed
  int m_width;
  int m_height;
  size_t m_stride;
  PixelFormat m_format;
};

cairo_format_t CairoFormat(PixelFormat format);

}  // namespace platform
