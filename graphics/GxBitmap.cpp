/*
 * Holds 32-bit pixels and the drawing done on them. Construction checks the size, charges the
 * bytes to the image budget and only then takes memory. The opaque flag decides whether drawing
 * may copy whole rows, whether premultiplying does nothing and which format the platform image
 * gets. Premultiplying rewrites the pixels in place under a lock, because the first requests for a
 * platform image may come from several threads.
 */
#include "graphics/GxBitmap.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/memory/MemoryBucketManager.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

namespace {

std::atomic<uint64_t> g_maxPixels{GxBitmap::kDefaultMaxPixels};

inline void FillWords(uint32_t* p, size_t count, uint32_t color) { std::fill(p, p + count, color); }

}  // namespace

// Relaxed order is enough, as the cap is a lone number that guards no other data.
uint64_t GxBitmap::MaxPixels() { return g_maxPixels.load(std::memory_order_relaxed); }

uint64_t GxBitmap::SetMaxPixels(uint64_t pixels) { return g_maxPixels.exchange(pixels); }

bool GxBitmap::IsSizeAllowed(int64_t width, int64_t height) {
  if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX) return false;
  // Both sides are at most INT32_MAX here, so the 64-bit product cannot overflow.
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= MaxPixels();
}

GxBitmap::GxBitmap(int width, int height, uint32_t color) : m_width(width), m_height(height) {
  // Each early return leaves m_pixels null, which Create and Duplicate turn into a null result.
  if (!IsSizeAllowed(width, height)) return;
  size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // An empty bitmap still gets a buffer, so a non-null buffer means success.
  const size_t bytes = std::max<size_t>(count, 1) * 4;
  if (!GxImageBudget::ChargeCurrent(bytes, &m_charge)) {
    m_budgetRefused = true;
    return;
  }
  m_pixels = static_cast<uint32_t*>(CommonBase::MediaMemoryManager()->Allocate(bytes));
  // The bytes were charged before the allocation, so a failed one drops the charge at once.
  if (!m_pixels) m_charge.Reset();
  if (m_pixels && color != 0) {
    FillWords(m_pixels, count, color);
    // 0xFF000000 is the smallest word with alpha 255.
    m_opaque = color >= 0xFF000000u;
  }
}

GxBitmap::~GxBitmap() {
  if (m_pixels) CommonBase::MediaMemoryManager()->Free(m_pixels);
}

SmartPointer<GxBitmap> GxBitmap::Create(int width, int height, uint32_t color) {
  SmartPointer<GxBitmap> bitmap(new GxBitmap(width, height, color));
  if (!bitmap->m_pixels) {
    if (!bitmap->m_budgetRefused) {
      DebugStringPrintf("GxBitmap::Create failed for [%dx%d]", width, height);
    }
    return nullptr;
  }
  return bitmap;
}

void GxBitmap::Fill(uint32_t color) {
  FillWords(m_pixels, static_cast<size_t>(m_width) * m_height, color);
  m_opaque = color >= 0xFF000000u;
}

void GxBitmap::FillRect(uint32_t color, const GxRect& rect) {
  GxRect r;
  r.Intersect(rect, GxRect{0, 0, m_width, m_height});
  if (r.width < 1 || r.height < 1) return;
  for (int y = r.y; y < r.y + r.height; ++y) FillWords(GetBuffer(r.x, y), r.width, color);
}

void GxBitmap::DrawBitmap(const GxBitmap& source, GxPoint at, bool copy) {
  // Clipped on every side; a negative point reads the source from inside.
  int64_t sx = at.x < 0 ? -int64_t{at.x} : 0;
  int64_t sy = at.y < 0 ? -int64_t{at.y} : 0;
  int64_t dx = std::max(0, at.x);
  int64_t dy = std::max(0, at.y);
  int64_t rows = std::max<int64_t>(0, std::min<int64_t>(m_height - dy, source.m_height - sy));
  // A source 10 wide drawn at x = -3 on a bitmap 5 wide has sx 3 and dx 0, so min(5 - 0, 10 - 3)
  // copies 5 columns, source columns 3 to 7. Without overlap the count is negative and is raised
  // to 0.
  int64_t cols = std::max<int64_t>(0, std::min<int64_t>(m_width - dx, source.m_width - sx));
  if (copy || (source.m_opaque && m_opaque)) {
    // The copy may cover only part of this bitmap, so the result is opaque only when both were.
    if (copy) m_opaque = source.m_opaque && m_opaque;
    for (int64_t r = 0; r < rows; ++r) {
      std::memcpy(GetBuffer(dx, dy + r), source.GetBuffer(sx, sy + r), cols * 4);
    }
    return;
  }
  for (int64_t r = 0; r < rows; ++r) {
    const uint32_t* s = source.GetBuffer(sx, sy + r);
    uint32_t* d = GetBuffer(dx, dy + r);
    for (int64_t c = 0; c < cols; ++c) {
      uint32_t sp = s[c];
      uint32_t sa = sp >> 24;
      if (sa == 0) continue;
      // Needed for exact colours too: by the formula below, a channel of 255 over 0 would come out
      // as 65025 >> 8 = 254.
      if (sa == 255) {
        d[c] = sp;
        continue;
      }
      uint32_t dp = d[c];
      // The weights add up to 256, so no channel can pass 255. With sa 128, a source of 200 over
      // 100 gives (25600 + 12800) >> 8 = 150.
      uint32_t m = 256 - sa;
      uint32_t red = ((((sp >> 16) & 0xFF) * sa + ((dp >> 16) & 0xFF) * m) >> 8);
      uint32_t green = ((((sp >> 8) & 0xFF) * sa + ((dp >> 8) & 0xFF) * m) >> 8);
      uint32_t blue = (((sp & 0xFF) * sa + (dp & 0xFF) * m) >> 8);
      // Source alpha 128 over alpha 0 gives 256 - 128 = 128; over alpha 255 it gives 256 - 0 =
      // 256, hence the clamp.
      uint32_t alpha = 256 - (((256 - (dp >> 24)) * m) >> 8);
      if (alpha > 255) alpha = 255;
      d[c] = alpha << 24 | red << 16 | green << 8 | blue;
    }
  }
}

SmartPointer<GxBitmap> GxBitmap::Duplicate() const {
  SmartPointer<GxBitmap> copy(new GxBitmap(m_width, m_height, 0));
  if (!copy->m_pixels) return nullptr;
  std::memcpy(copy->m_pixels, m_pixels, static_cast<size_t>(m_width) * m_height * 4);
  copy->m_opaque = m_opaque;
  return copy;
}

bool GxBitmap::IsPremultiplied() const {
  std::lock_guard<std::mutex> hold(m_premultiplyLock);
  return m_premultiplied;
}

void GxBitmap::PremultiplyAlpha() {
  std::lock_guard<std::mutex> hold(m_premultiplyLock);
  PremultiplyLocked();
}

void GxBitmap::PremultiplyLocked() {
  // An opaque bitmap would not change, so it is left alone and stays unflagged.
  if (m_opaque) return;
  uint32_t* p = m_pixels;
  uint32_t* end = p + static_cast<size_t>(m_width) * m_height;
  // Branch-free so that it vectorises: alpha 255 keeps every channel and
  // alpha 0 zeroes the whole word by the same arithmetic.
  for (; p < end; ++p) {
    uint32_t v = *p;
    uint32_t a = v >> 24;
    // Integer division rounds down: red 200 at alpha 128 becomes 25600 / 255 = 100.
    uint32_t red = ((v >> 16) & 0xFF) * a / 255;
    uint32_t green = ((v >> 8) & 0xFF) * a / 255;
    uint32_t blue = (v & 0xFF) * a / 255;
    *p = a << 24 | red << 16 | green << 8 | blue;
  }
  m_premultiplied = true;
}

RetainPtr<platform::Image> GxBitmap::GetCGImage() {
  bool opaque;
  {
    std::lock_guard<std::mutex> hold(m_premultiplyLock);
    // Tested under the lock, since a second pass would multiply the colours by alpha twice.
    if (!m_opaque && !m_premultiplied) PremultiplyLocked();
    opaque = m_opaque;
  }
  // The release callback holds this reference, so the image cannot outlive the pixels it points
  // into. It also means the bitmap must itself be held by SmartPointers, not live on the stack.
  SmartPointer<GxBitmap> self(this);
  platform::RefPtr<platform::Image> image = platform::Image::CreateWithData(
      m_pixels, m_width, m_height, GetRowSize(),
      opaque ? platform::PixelFormat::kOpaqueBGRX : platform::PixelFormat::kPremultipliedBGRA,
      [self]() mutable { self = nullptr; });
  return RetainPtr<platform::Image>::Adopt(image.leak());
}

}  // namespace quorvex
