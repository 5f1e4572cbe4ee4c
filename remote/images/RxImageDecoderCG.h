#pragma once

#include <cstdint>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/RetainPtr.h"
#include "base/memory/SmartPointer.h"
#include "base/system/PlatformUtil.h"
#include "base/system/TickTimestamp.h"
#include "base/thread/Lock.h"
#include "graphics/GxAnimation.h"
#include "graphics/GxBitmap.h"
#include "platform/graphics/Image.h"
#include "remote/images/RxImageDecoderRemote.h"

namespace quorvex {

// The platform image decoder: recognises the format of the bytes (JPEG, PNG,
// GIF, BMP, WebP, ICO, in that order), checks that memory allows the pixels,
// decodes into platform images (large JPEG images at a reduced scale) charged
// to the session's image budget, keeps the frames of animated images (as
// many as the budget allows) and picks the frame to show when drawn. An image
// the budget refuses is logged once and stays without frames, drawn as the
// placeholder.
//
// Threads: decoding on the "ImageDecoder" thread; GetCGImage, IsAnimation
// and GetSize on drawing threads; releases from any thread. The image lock
// guards frames, animation and size and comes after the state lock.
// Ownership and death as RxImageDecoderRemote; the destructor first leaves
// the decoder manager's lists.
class RxImageDecoderCG : public RxImageDecoderRemote {
 public:
  // Above this many pixels on both sides a JPEG image is loaded scaled.
  static constexpr int kMaxJpegSide = 2048;
  // Frames shorter than this many milliseconds last this long.
  static constexpr int kMinFrameDurationMs = 60;
  // The least free memory a decode must leave.
  static constexpr uint64_t kMinFreeBytes = 8u << 20;
  // Free memory above which the frames of a GIF image may take a quarter of
  // it (in bytes) instead of the decoder's default.
  static constexpr uint64_t kGifBudgetFreeBytes = 20000000;

  explicit RxImageDecoderCG(SmartPointer<RepObject> repObject);

  bool IsAnimation() override;
  bool OnDecodeData(BlockStream::Iterator it, const RxIntSize& expected) override;
  bool FreePlatformImageResource() override;
  virtual RxIntSize GetSize();

  // The frame to show now, or null; drives decoding, restoring and the next
  // animation update by the decoder's state.
  RetainPtr<platform::Image> GetCGImage();
  // False (logged, and every tracked decoder released) when the pixels would
  // leave too little free memory while the application holds more than half
  // of the physical memory.
  bool CheckFreeMemoryForImageSize(GxSize size);

  // Sets the moment every animation drawn in one pass shows.
  static void SetReferenceTime(TickTimestamp time);
  // The divisor a JPEG image of that size is loaded with.
  static double JpegLoadScale(int width, int height);
  // The image drawn into new memory at 1/scale of its pixel size. The memory
  // is charged to the calling thread's image budget: *charge holds the
  // returned image's bytes; null when the budget or memory refuses.
  static RetainPtr<platform::Image> ForceImageLoad(const RetainPtr<platform::Image>& image, bool opaque,
                                                   double scale, GxImageCharge* charge);

  using MemoryStatusSource = MemoryStatus (*)();
  // Replaces the system's memory figures (null restores them).
  static void SetMemoryStatusSourceForTesting(MemoryStatusSource source);
  size_t GetFrameCountForTesting() const;
  uint32_t GetTotalDurationForTesting() const;

 protected:
  ~RxImageDecoderCG() override;

 private:
  // The frame of the animation at the reference time; *remaining < 0 is the
  // time until that frame ends.
  RetainPtr<platform::Image> CurrentFrameLocked(int64_t* remaining) REQUIRES(m_imageLock);

  mutable Lock m_imageLock;
  std::vector<RetainPtr<platform::Image>> m_frames GUARDED_BY(m_imageLock);
  // The bytes of a frame that is no bitmap's (a JPEG image loaded scaled);
  // bitmaps hold their own.
  GxImageCharge m_frameCharge GUARDED_BY(m_imageLock);
  SmartPointer<GxAnimation> m_animation GUARDED_BY(m_imageLock);
  uint32_t m_totalDuration GUARDED_BY(m_imageLock) = 0;
  TickTimestamp m_animationStart GUARDED_BY(m_imageLock);
  RxIntSize m_size GUARDED_BY(m_imageLock);
};

}  // namespace quorvex
