/*
 * Creates images over Cairo image surfaces and hands their pixels to Cairo, pixman and PNG. Each
 * creator checks its arguments, makes or takes over a surface and passes it to the constructor,
 * which keeps that one reference until the destructor. Where pixels are borrowed, a ReleaseHolder
 * is attached to the surface, so Cairo itself ends the loan when the last reference to the surface
 * goes, even if that is after the Image is gone. The cached pixman views are the one part filled
 * in after construction, and they are published through atomics.
 */
#include "platform/graphics/Image.h"

#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {

namespace {

// Cairo finds user data by the address of the key, so the contents don't matter. One key serves
// both users because a surface carries at most one holder.
const cairo_user_data_key_t kReleaseKey = {};

// What a surface with borrowed pixels must let go of at its end: CreateWithData fills in release,
// CreateSubImage fills in parent.
struct ReleaseHolder {
  Image::ReleaseCallback release;
  RefPtr<Image> parent;
};

// Cairo calls this when the surface dies. The creators call it by hand when attaching fails,
// because Cairo has not taken the holder then. Deleting the holder drops the parent reference,
// which may in turn destroy the parent image.
void RunRelease(void* p) {
  auto* holder = static_cast<ReleaseHolder*>(p);
  if (holder->release) holder->release();
  delete holder;
}

// The bytes a row really uses, without padding: 5 pixels take 5 bytes as a mask and 20 in colour.
// Widening before the multiplication keeps a large width from overflowing int.
size_t MinRowBytes(PixelFormat format, int width) {
  return format == PixelFormat::kAlpha8 ? static_cast<size_t>(width) : static_cast<size_t>(width) * 4;
}

}  // namespace

cairo_format_t CairoFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::kPremultipliedBGRA:
      return CAIRO_FORMAT_ARGB32;
    case PixelFormat::kOpaqueBGRX:
      return CAIRO_FORMAT_RGB24;
    case PixelFormat::kAlpha8:
      return CAIRO_FORMAT_A8;
  }
  return CAIRO_FORMAT_ARGB32;
}

// Takes over the caller's reference without adding one. Size, stride and format are read back from
// the surface, since Cairo may have chosen a stride wider than the pixels need.
Image::Image(cairo_surface_t* surface)
    : m_surface(surface),
      m_width(cairo_image_surface_get_width(surface)),
      m_height(cairo_image_surface_get_height(surface)),
      m_stride(static_cast<size_t>(cairo_image_surface_get_stride(surface))) {
  switch (cairo_image_surface_get_format(surface)) {
    case CAIRO_FORMAT_RGB24:
      m_format = PixelFormat::kOpaqueBGRX;
      break;
    case CAIRO_FORMAT_A8:
      m_format = PixelFormat::kAlpha8;
      break;
    default:
      m_format = PixelFormat::kPremultipliedBGRA;
      break;
  }
}

// The pixman views only point into the surface's pixels, so they are dropped before the surface
// reference.
Image::~Image() {
  for (std::atomic<pixman_image_t*>& image : m_pixman) {
    if (pixman_image_t* p = image.load(std::memory_order_acquire)) pixman_image_unref(p);
  }
  cairo_surface_destroy(m_surface);
}

// Takes no lock: threads that find the slot empty may each build a view, but one gets stored and
// the others are thrown away. The cache owns the result, so callers must not unref it.
pixman_image_t* Image::PixmanImage(bool rowsReversed) const {
  std::atomic<pixman_image_t*>& slot = m_pixman[rowsReversed ? 1 : 0];
  if (pixman_image_t* image = slot.load(std::memory_order_acquire)) return image;
  pixman_format_code_t format = PIXMAN_a8r8g8b8;
  if (m_format == PixelFormat::kOpaqueBGRX) format = PIXMAN_x8r8g8b8;
  if (m_format == PixelFormat::kAlpha8) format = PIXMAN_a8;
  auto* data = const_cast<uint8_t*>(Data());
  const int stride = static_cast<int>(m_stride);
  if (!data) return nullptr;
  // Reversed rows are the same memory read from the last row up.
  if (rowsReversed) data += static_cast<ptrdiff_t>(m_height - 1) * stride;
  // With 3 rows of 16 bytes, the reversed view starts at byte 32 and the stride of -16 leads it to
  // bytes 16 and 0.
  pixman_image_t* image = pixman_image_create_bits(format, m_width, m_height, reinterpret_cast<uint32_t*>(data),
                                                   rowsReversed ? -stride : stride);
  if (!image) return nullptr;
  // pixman works out an image's properties at its first composite; done here,
  // on one thread, every later composite only reads them.
  uint32_t scratch = 0;
  pixman_image_t* sink = pixman_image_create_bits(PIXMAN_a8r8g8b8, 1, 1, &scratch, 4);
  if (!sink) {
    pixman_image_unref(image);
    return nullptr;
  }
  // Width and height are zero, so no pixel is written; only the set-up described above takes
  // place.
  pixman_image_composite32(PIXMAN_OP_OVER, image, nullptr, sink, 0, 0, 0, 0, 0, 0, 0, 0);
  pixman_image_unref(sink);
  pixman_image_t* expected = nullptr;
  // The release half publishes the prepared view to the acquire load at the top. It has to be the
  // strong form: a weak exchange may fail with expected still null, and the function would then
  // return null.
  if (slot.compare_exchange_strong(expected, image, std::memory_order_acq_rel)) return image;
  // Another thread made it first.
  pixman_image_unref(image);
  return expected;
}

// The reference is consumed on failure too, so the caller must not destroy the surface after this
// call.
RefPtr<Image> Image::AdoptSurface(cairo_surface_t* surface) {
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
    if (surface) cairo_surface_destroy(surface);
    return nullptr;
  }
  return RefPtr<Image>::Adopt(new Image(surface));
}

RefPtr<Image> Image::CreateWithData(void* data, int width, int height, size_t bytesPerRow,
                                    PixelFormat format, ReleaseCallback release) {
  // Cairo takes the stride as an int, hence the upper limit. From here on every way out has to run
  // release exactly once, either directly or through the holder.
  if (!data || width <= 0 || height <= 0 || bytesPerRow < MinRowBytes(format, width) ||
      bytesPerRow > static_cast<size_t>(INT32_MAX)) {
    if (release) release();
    return nullptr;
  }
  // Cairo refuses strides that are not multiples of 4. A mask 5 pixels wide with 5 bytes per row
  // is therefore copied, while the same mask with 8 bytes per row at an aligned address is wrapped
  // in place.
  bool aligned = bytesPerRow % 4 == 0 && reinterpret_cast<uintptr_t>(data) % 4 == 0;
  if (!aligned) {
    RefPtr<Image> copy = CreateCopyOfData(data, width, height, bytesPerRow, format);
    if (release) release();
    return copy;
  }
  cairo_surface_t* s = cairo_image_surface_create_for_data(static_cast<unsigned char*>(data),
                                                           CairoFormat(format), width, height,
                                                           static_cast<int>(bytesPerRow));
  // Cairo reports failure through an error surface rather than null, so the status has to be
  // checked.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    if (release) release();
    return nullptr;
  }
  auto* holder = new ReleaseHolder{std::move(release), nullptr};
  if (cairo_surface_set_user_data(s, &kReleaseKey, holder, RunRelease) != CAIRO_STATUS_SUCCESS) {
    RunRelease(holder);
    cairo_surface_destroy(s);
    return nullptr;
  }
  return RefPtr<Image>::Adopt(new Image(s));
}

RefPtr<Image> Image::CreateCopyOfData(const void* data, int width, int height, size_t bytesPerRow,
                                      PixelFormat format) {
  if (!data || width <= 0 || height <= 0 || bytesPerRow < MinRowBytes(format, width)) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CairoFormat(format), width, height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  size_t dstStride = static_cast<size_t>(cairo_image_surface_get_stride(s));
  // Source and destination strides may differ, so rows are copied one by one and only their used
  // bytes: a mask 5 wide moves 5 bytes per row whatever the padding on either side.
  size_t row = MinRowBytes(format, width);
  for (int y = 0; y < height; ++y)
    std::memcpy(dst + y * dstStride, static_cast<const uint8_t*>(data) + y * bytesPerRow, row);
  // Cairo wants a flush before its pixels are written directly and this call afterwards.
  cairo_surface_mark_dirty(s);
  return RefPtr<Image>::Adopt(new Image(s));
}

RefPtr<Image> Image::CreateMask(const uint8_t* coverage, int width, int height, size_t pitch) {
  return CreateCopyOfData(coverage, width, height, pitch, PixelFormat::kAlpha8);
}

RefPtr<Image> Image::CreateSubImage(const Rect& r) const {
  if (r.IsNull()) return nullptr;
  Rect s = r.Standardized();
  // For x = 1.5 and width = 2 the columns run from floor(1.5) = 1 to ceil(3.5) = 4, so 3 are kept.
  // Cutting to the image while still in doubles keeps the int casts below in range.
  double x0 = std::max(0.0, std::floor(s.x)), y0 = std::max(0.0, std::floor(s.y));
  double x1 = std::min<double>(m_width, std::ceil(s.x + s.width));
  double y1 = std::min<double>(m_height, std::ceil(s.y + s.height));
  if (x1 <= x0 || y1 <= y0) return nullptr;
  int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
  int w = static_cast<int>(x1 - x0), h = static_cast<int>(y1 - y0);
  size_t bpp = m_format == PixelFormat::kAlpha8 ? 1 : 4;
  uint8_t* base = const_cast<uint8_t*>(Data()) + iy * m_stride + ix * bpp;
  // Colour pixels move the start in steps of 4 bytes, but a mask cut at column 3 can start off a
  // 4-byte boundary; such a cut gets its own copy instead of sharing.
  if (reinterpret_cast<uintptr_t>(base) % 4 != 0)
    return CreateCopyOfData(base, w, h, m_stride, m_format);
  // The parent's stride is kept, so each step to the next row skips the columns outside the cut.
  cairo_surface_t* sub = cairo_image_surface_create_for_data(base, CairoFormat(m_format), w, h,
                                                             static_cast<int>(m_stride));
  if (cairo_surface_status(sub) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(sub);
    return nullptr;
  }
  // The sub-image keeps its parent's pixels alive.
  auto* holder = new ReleaseHolder{nullptr, RefPtr<Image>(const_cast<Image*>(this))};
  if (cairo_surface_set_user_data(sub, &kReleaseKey, holder, RunRelease) != CAIRO_STATUS_SUCCESS) {
    RunRelease(holder);
    cairo_surface_destroy(sub);
    return nullptr;
  }
  return RefPtr<Image>::Adopt(new Image(sub));
}

// Images are not drawn into, so there is nothing to flush: reading the
// pointer leaves the surface alone and is safe from any thread.
const uint8_t* Image::Data() const { return cairo_image_surface_get_data(m_surface); }

bool Image::WritePng(const std::string& path) const {
  return cairo_surface_write_to_png(m_surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

std::string Image::EncodePng() const {
  std::string out;
  // Cairo delivers the file in pieces and takes a plain function pointer, so the lambda captures
  // nothing and reaches the string through closure.
  auto append = [](void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  if (cairo_surface_write_to_png_stream(m_surface, append, &out) != CAIRO_STATUS_SUCCESS) return {};
  return out;
}

}  // namespace platform
