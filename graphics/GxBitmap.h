#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/memory/RetainPtr.h"
#include "base/memory/SmartPointer.h"
#include "graphics/GxGeometry.h"
#include "graphics/GxImageBudget.h"
#include "platform/graphics/Image.h"

namespace quorvex {

template <>
struct RetainTraits<platform::Image> : platform::RefCountedTraits<platform::Image> {};

// A 32-bit colour bitmap: native words 0xAARRGGBB (bytes blue, green, red,
// alpha in memory) in packed rows, top row first, straight alpha until
// premultiplied in place.
//
// Threads: filled by one thread, then handed on through a SmartPointer and
// only read, except that the first GetCGImage of a translucent bitmap
// premultiplies it in place under the bitmap's own lock, so concurrent first
// calls premultiply once. Ownership: reference-counted; the platform images
// made by GetCGImage hold a reference too, and the last of them or of the
// SmartPointers destroys it, returning its pixels to the media memory manager
// and its bytes to the image budget it was charged to (GxImageBudget::Scope).
class GxBitmap : public SmartObjectBase {
 public:
  // Largest width x height any bitmap may have; sizes are checked against it
  // in 64 bits before memory is asked for.
  static constexpr uint64_t kDefaultMaxPixels = 0x20000000;
  static uint64_t MaxPixels();
  // Process-wide; returns the previous cap. Fuzzers and tests lower it.
  static uint64_t SetMaxPixels(uint64_t pixels);
  // True for non-negative sizes within the cap.
  static bool IsSizeAllowed(int64_t width, int64_t height);

  // Null when the size is refused, the image budget has too little left or
  // memory is out; a log line for the size and for memory (the owner of the
  // decode reports a budget refusal, once per image).
  static SmartPointer<GxBitmap> Create(int width, int height, uint32_t color);

  // Pixels not cleared with colour 0; otherwise filled, opaque when the
  // colour's alpha is 255. The bytes are charged to the calling thread's
  // image budget first. GetBuffer() is null when the memory was refused.
  GxBitmap(int width, int height, uint32_t color);
  ~GxBitmap() override;

  void Fill(uint32_t color);
  // Sets the pixels inside rect (cut to the bitmap); flags stay.
  void FillRect(uint32_t color, const GxRect& rect);
  // Copies (copy true, or both opaque) or blends source onto this bitmap with
  // its top-left pixel at `at`, clipped to this bitmap.
  void DrawBitmap(const GxBitmap& source, GxPoint at, bool copy);

  uint32_t* GetBuffer() { return m_pixels; }
  const uint32_t* GetBuffer() const { return m_pixels; }
  uint32_t* GetBuffer(int x, int y) { return m_pixels + static_cast<ptrdiff_t>(y) * m_width + x; }
  const uint32_t* GetBuffer(int x, int y) const {
    return m_pixels + static_cast<ptrdiff_t>(y) * m_width + x;
  }
  unsigned long GetRowSize() const { return static_cast<unsigned long>(m_width) * 4; }
  int GetWidth() const { return m_width; }
  int GetHeight() const { return m_height; }
  virtual GxSize GetSize() const { return {m_width, m_height}; }
  virtual bool IsBitmap() const { return true; }

  // An independent copy (not premultiplied-flagged), charged as a new
  // bitmap; null when the budget or memory refuses it.
  SmartPointer<GxBitmap> Duplicate() const;

  void SetOpaque(bool opaque) { m_opaque = opaque; }
  bool IsOpaque() const { return m_opaque; }
  bool IsPremultiplied() const;

  // Multiplies colour by alpha in place, every call (callers check the flag).
  void PremultiplyAlpha();

  // A new platform image over this bitmap's memory (no copy) that keeps the
  // bitmap alive; a translucent bitmap is premultiplied first, once.
  RetainPtr<platform::Image> GetCGImage();

 private:
  void PremultiplyLocked();

  int m_width;
  int m_height;
  uint32_t* m_pixels = nullptr;
  bool m_opaque = false;
  bool m_premultiplied = false;
  bool m_budgetRefused = false;
  GxImageCharge m_charge;
  mutable std::mutex m_premultiplyLock;
};

}  // namespace quorvex
