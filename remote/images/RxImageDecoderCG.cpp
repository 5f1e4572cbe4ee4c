/*
 * Turns encoded image bytes into platform images and hands out the one to draw. OnDecodeData picks
 * the decoder, fills m_frames under the image lock and then registers with the decoder manager;
 * GetCGImage reads those frames or, depending on the state, starts a decode or a restore and
 * returns null for this draw. Still images and animations share m_frames: a still image has one
 * entry and no m_animation, while an animation's entries start null and are filled as
 * CurrentFrameLocked needs them. The image lock is taken after the state lock, and the manager is
 * called with neither held.
 */
#include "remote/images/RxImageDecoderCG.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "graphics/GxDecoderBmp.h"
#include "graphics/GxDecoderGif.h"
#include "graphics/GxDecoderIco.h"
#include "graphics/GxDecoderJpeg.h"
#include "graphics/GxDecoderPng.h"
#include "graphics/GxDecoderWebP.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/context/RxContext.h"
#include "remote/images/RxImageDecoderManager.h"

namespace quorvex {

namespace {

std::atomic<RxImageDecoderCG::MemoryStatusSource> g_memoryStatusSource{nullptr};
// Milliseconds of the reference time; -1 while unset.
std::atomic<int64_t> g_referenceTime{-1};

MemoryStatus ReadMemoryStatus() {
  // Loaded once into a local, so that the pointer tested is the pointer called even if another
  // thread swaps the source in between.
  RxImageDecoderCG::MemoryStatusSource source = g_memoryStatusSource.load(std::memory_order_acquire);
  return source ? source() : GetMemoryStatus();
}

RetainPtr<platform::Image> Retained(const platform::RefPtr<platform::Image>& image) {
  RetainPtr<platform::Image> out;
  out = image.get();
  return out;
}

}  // namespace

RxImageDecoderCG::RxImageDecoderCG(SmartPointer<RepObject> repObject) : RxImageDecoderRemote(std::move(repObject)) {}

RxImageDecoderCG::~RxImageDecoderCG() { RxImageDecoderManager::SharedInstance()->Remove(this); }

void RxImageDecoderCG::SetMemoryStatusSourceForTesting(MemoryStatusSource source) {
  g_memoryStatusSource.store(source, std::memory_order_release);
}

void RxImageDecoderCG::SetReferenceTime(TickTimestamp time) {
  // A null time is stored as -1, which makes CurrentFrameLocked fall back to the clock.
  g_referenceTime.store(time.IsNull() ? -1 : static_cast<int64_t>(time.GetMilliseconds()), std::memory_order_relaxed);
}

double RxImageDecoderCG::JpegLoadScale(int width, int height) {
  // Both sides must exceed 2048, and the smaller one is brought down to it: 4096x3072 gives
  // 3072/2048 = 1.5, so the image loads as 2730x2048, while 8000x1000 stays at 1.
  if (width > kMaxJpegSide && height > kMaxJpegSide) return std::min(width, height) / static_cast<double>(kMaxJpegSide);
  return 1;
}

RetainPtr<platform::Image> RxImageDecoderCG::ForceImageLoad(const RetainPtr<platform::Image>& image, bool opaque,
                                                            double scale, GxImageCharge* charge) {
  charge->Reset();
  // Written as a negated comparison so that a NaN scale is turned away along with zero and
  // negative ones.
  if (!image || !(scale > 0)) return nullptr;
  const int width = static_cast<int>(static_cast<unsigned>(image.get()->Width() / scale));
  const int height = static_cast<int>(static_cast<unsigned>(image.get()->Height() / scale));
  // The division truncates, so a thin image can lose a side entirely: 1 pixel at scale 2 becomes
  // 0.
  if (width <= 0 || height <= 0) return nullptr;
  // The drawing context for the time of the call, and the image copied out
  // of it for as long as the caller keeps the charge.
  const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
  GxImageCharge contextCharge;
  // The context and the finished image exist side by side for a moment, so the budget must have
  // room for both: 2730x2048 needs 22364160 bytes twice. The context's share ends with this call,
  // the other stays with the caller.
  if (!GxImageBudget::ChargeCurrent(bytes, &contextCharge) || !GxImageBudget::ChargeCurrent(bytes, charge)) {
    return nullptr;
  }
  platform::RefPtr<platform::GraphicsContext> context = platform::GraphicsContext::CreateBitmap(
      width, height, opaque ? platform::PixelFormat::kOpaqueBGRX : platform::PixelFormat::kPremultipliedBGRA);
  if (!context) return nullptr;
  // Copying replaces the context's pixels, alpha included, instead of blending the image over
  // them.
  context->SetBlendMode(platform::BlendMode::kCopy);
  context->SetInterpolationQuality(platform::InterpolationQuality::kHigh);
  context->DrawImage(platform::Rect(0, 0, width, height), *image);
  RetainPtr<platform::Image> loaded = Retained(context->CreateImage());
  if (!loaded) charge->Reset();
  return loaded;
}

bool RxImageDecoderCG::CheckFreeMemoryForImageSize(GxSize size) {
  const MemoryStatus status = ReadMemoryStatus();
  // Without a figure for physical memory there is nothing to judge by, so the decode goes ahead.
  if (status.physical == 0) return true;
  if (status.processResident <= status.physical / 2) return true;
  const double pixels = static_cast<double>(size.width) * static_cast<double>(size.height) * 4.0;
  // Worked out in doubles because the result may be negative, where unsigned arithmetic would wrap
  // to a huge value. With 50000000 bytes free, a 4000x3000 image takes 48000000 and leaves
  // 2000000, less than kMinFreeBytes (8388608), so it is refused.
  const double expected = static_cast<double>(status.free) - pixels;
  if (expected >= static_cast<double>(kMinFreeBytes)) return true;
  DebugStringPrintf(
      "@@ RxImageDecoderCG[%p]::CheckFreeMemoryForImageSize() cancel load image [%dx%d], expected free mem: %fMB, "
      "free all image resources.",
      static_cast<void*>(this), size.width, size.height, expected / (1024.0 * 1024.0));
  // Takes the manager's lock and then the locks of the decoders it releases, so the caller must
  // not hold a decoder's lock here.
  RxImageDecoderManager::SharedInstance()->FreeResources(0);
  return false;
}

bool RxImageDecoderCG::OnDecodeData(BlockStream::Iterator it, const RxIntSize& expected) {
  SmartPointer<GxBitmap> bitmap;
  SmartPointer<GxAnimation> animation;
  RetainPtr<platform::Image> image;
  GxImageCharge imageCharge;
  GxSize size;
  const SmartPointer<GxImageBudget>& budget = RxContext::Instance()->GetImageBudget();
  // Every bitmap the decoders make below is charged to the session.
  GxImageBudget::Scope scope(budget.get());
  // The first format whose check accepts the bytes wins, and later ones are not tried even if its
  // decode then fails.
  if (GxDecoderJpeg::Verify(it)) {
    size = GxDecoderJpeg::DecodeImageSize(it);
    if (!CheckFreeMemoryForImageSize(size)) {
      MarkRefusedForMemory();
      return false;
    }
    // Abandoned when a release is requested meanwhile.
    bitmap = GxDecoderJpeg::Decode(it, ReleaseRequestFlag());
    const double scale = bitmap ? JpegLoadScale(bitmap->GetWidth(), bitmap->GetHeight()) : 1;
    if (bitmap && scale > 1) {
      image = ForceImageLoad(bitmap->GetCGImage(), true, scale, &imageCharge);
      // Drops the full-size bitmap at once; from here on the scaled image stands in for it, and if
      // scaling was refused there is neither.
      bitmap = nullptr;
    }
  } else if (GxDecoderPng::Verify(it)) {
    size = GxDecoderPng::DecodeImageSize(it);
    if (!CheckFreeMemoryForImageSize(size)) {
      MarkRefusedForMemory();
      return false;
    }
    bitmap = GxDecoderPng::Decode(it);
  } else if (GxDecoderGif::Verify(it)) {
    size = GxDecoderGif::DecodeImageSize(it);
    if (!CheckFreeMemoryForImageSize(size)) {
      MarkRefusedForMemory();
      return false;
    }
    const MemoryStatus status = ReadMemoryStatus();
    long byteLimit = 0;
    // A limit of 0 leaves the decoder its default. With 400000000 bytes free the frames may take
    // 100000000; the cap at LONG_MAX matters where long has 32 bits.
    if (status.physical != 0 && status.free > kGifBudgetFreeBytes) {
      byteLimit = static_cast<long>(std::min<uint64_t>(status.free / 4, static_cast<uint64_t>(LONG_MAX)));
    }
    animation = GxDecoderGif::Decode(it, byteLimit);
  } else if (GxDecoderBmp::Verify(it)) {
    bitmap = GxDecoderBmp::Decode(it);
    // For this format and the two below, the size is known only from the finished bitmap.
    if (bitmap) size = bitmap->GetSize();
  } else if (GxDecoderWebP::Verify(it)) {
    bitmap = GxDecoderWebP::Decode(it);
    if (bitmap) size = bitmap->GetSize();
  } else if (GxDecoderIco::Verify(it)) {
    bitmap = GxDecoderIco::Decode(it);
    if (bitmap) size = bitmap->GetSize();
  } else {
    // Returned without the memory refusal mark, so DecodeData removes these bytes from the disk
    // cache.
    return false;
  }

  if (scope.Refused()) {
    // Kept in the disk cache: the bytes are good, the session is full.
    MarkRefusedForMemory();
    if (animation) {
      DebugStringPrintf("@@ RxImageDecoderCG[%p] animation [%dx%d] cut to %d frames by the image memory budget "
                        "(%llu of %llu bytes left).",
                        static_cast<void*>(this), size.width, size.height, animation->GetFrameCount(),
                        static_cast<unsigned long long>(budget->GetRemaining()),
                        static_cast<unsigned long long>(budget->GetCapacity()));
    } else {
      DebugStringPrintf("@@ RxImageDecoderCG[%p] image [%dx%d] refused by the image memory budget "
                        "(%llu of %llu bytes left).",
                        static_cast<void*>(this), size.width, size.height,
                        static_cast<unsigned long long>(budget->GetRemaining()),
                        static_cast<unsigned long long>(budget->GetCapacity()));
    }
  }

  // The size announced by the server wins when both sides are at least 1. It sets only the
  // reported size, not the pixels, just as a JPEG image loaded scaled still reports its unscaled
  // size.
  if (expected.width >= 1 && expected.height >= 1) size = GxSize{expected.width, expected.height};
  const RxIntSize pointSize(size.width, size.height);
  bool hasFrames = false;
  {
    ScopeLocker locker(m_imageLock);
    if (bitmap) {
      m_animation = nullptr;
      m_frames.assign(1, bitmap->GetCGImage());
      m_frameCharge.Reset();
    } else if (animation && animation->GetFrameCount() > 0) {
      m_animation = animation;
      m_frameCharge.Reset();
      const int count = animation->GetFrameCount();
      // Entries start null; CurrentFrameLocked fetches a frame the first time it is due.
      m_frames.assign(static_cast<size_t>(count), nullptr);
      SmartPointer<GxBitmap> first = animation->GetFrame(0);
      // Estimates the whole animation from its first frame: rows of 1600 bytes, 300 high and 100
      // frames make 48000000. The manager's trim compares this figure with its limit for large
      // buffers.
      const uint64_t bytes = first ? static_cast<uint64_t>(first->GetRowSize()) * first->GetHeight() * count : 0;
      SetFrameBufferSize(static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)));
      m_size = pointSize;
      uint32_t total = 0;
      // The same minimum as in CurrentFrameLocked must apply here, or the loop length would not
      // match the sum of its frames. Delays of 10, 100 and 40 ms count as 60 + 100 + 60 = 220.
      for (int i = 0; i < count; ++i) total += std::max(animation->GetDurationOfFrame(i), kMinFrameDurationMs);
      m_totalDuration = total;
    } else if (image) {
      m_animation = nullptr;
      m_frames.assign(1, image);
      m_frameCharge = std::move(imageCharge);
    }
    // An animation with a single frame still has a null entry here and so keeps the figures set
    // above.
    if (m_frames.size() == 1 && m_frames[0]) {
      platform::Image* frame = m_frames[0].get();
      SetFrameBufferSize(static_cast<uint32_t>(frame->BytesPerRow() * static_cast<size_t>(frame->Height())));
      m_size = pointSize;
    }
    hasFrames = !m_frames.empty();
    // Set once and kept through a release, so a restored animation goes on where its timeline
    // stands instead of starting over.
    if (m_animationStart.IsNull()) m_animationStart = Now();
  }
  // Called after the image lock is given up: the manager takes decoder locks while holding its
  // own, so the opposite order could deadlock.
  if (hasFrames) RxImageDecoderManager::SharedInstance()->AddDecoded(this);
  return hasFrames;
}

bool RxImageDecoderCG::FreePlatformImageResource() {
  ScopeLocker locker(m_imageLock);
  // The size, the total duration and the animation start stay, so GetSize still answers for a
  // released image.
  m_frames.clear();
  m_frameCharge.Reset();
  m_animation = nullptr;
  return true;
}

bool RxImageDecoderCG::IsAnimation() {
  ScopeLocker locker(m_imageLock);
  return m_animation != nullptr;
}

RxIntSize RxImageDecoderCG::GetSize() {
  ScopeLocker locker(m_imageLock);
  return m_size;
}

size_t RxImageDecoderCG::GetFrameCountForTesting() const {
  ScopeLocker locker(m_imageLock);
  return m_frames.size();
}

uint32_t RxImageDecoderCG::GetTotalDurationForTesting() const {
  ScopeLocker locker(m_imageLock);
  return m_totalDuration;
}

RetainPtr<platform::Image> RxImageDecoderCG::CurrentFrameLocked(int64_t* remainingOut) {
  const int64_t reference = g_referenceTime.load(std::memory_order_relaxed);
  const TickTimestamp now = reference >= 0 ? TickTimestamp(static_cast<uint32_t>(reference)) : Now();
  // A reference time earlier than the start counts as the start itself.
  const int64_t elapsed = std::max<int64_t>(0, now - m_animationStart);
  // The last frame is the default, shown once all loops have run. The caller must make sure that
  // m_frames is not empty, or this index would wrap.
  size_t index = m_frames.size() - 1;
  int64_t remaining = elapsed;
  const int count = m_animation->GetFrameCount();
  if (count >= 2 && m_totalDuration > 0) {
    const int loops = m_animation->GetLoopCount();
    // A loop count of -1 runs forever; otherwise the count gives the repeats after the first pass,
    // so 2 loops of 220 ms run for 660 ms.
    if (loops == -1 || elapsed < (static_cast<int64_t>(loops) + 1) * m_totalDuration) {
      remaining = elapsed % m_totalDuration;
      for (int i = 0; i < count && static_cast<size_t>(i) < m_frames.size(); ++i) {
        // The frame that takes the rest below zero is the current one. With frames of 60, 100 and
        // 60 ms and 500 ms elapsed, 500 % 220 = 60; the first frame leaves 0, the second -100, so
        // the second shows for another 100 ms.
        remaining -= std::max(m_animation->GetDurationOfFrame(i), kMinFrameDurationMs);
        if (remaining < 0) {
          index = static_cast<size_t>(i);
          break;
        }
      }
    }
  }
  if (!m_frames[index]) {
    SmartPointer<GxBitmap> frame = m_animation->GetFrame(static_cast<int>(index));
    if (frame) m_frames[index] = frame->GetCGImage();
  }
  *remainingOut = remaining;
  // A frame that cannot be fetched is replaced by the first one, which may be null as well.
  return m_frames[index] ? m_frames[index] : m_frames[0];
}

RetainPtr<platform::Image> RxImageDecoderCG::GetCGImage() {
  RetainPtr<platform::Image> result;
  int64_t remaining = 0;
  {
    // Held over the whole switch, so that the state cannot change between the test and the action
    // chosen for it.
    ScopeLocker state(StateLock());
    switch (GetState()) {
      case kDataReady:
        ScheduleImageDecoding();
        break;
      case kDecodeQueued:
        PrioritizeImageDecoding();
        break;
      case kDecoded: {
        ScopeLocker image(m_imageLock);
        if (!m_frames.empty()) result = m_animation ? CurrentFrameLocked(&remaining) : m_frames[0];
        break;
      }
      case kReleased:
        RestoreImageResource();
        break;
      default:
        break;
    }
  }
  // Negative only while an animation is running; still images and finished animations schedule
  // nothing.
  if (remaining < 0) ScheduleAnimationUpdate(static_cast<int>(-remaining));
  // Done on each draw, even one without a result, and only after the state lock is released,
  // because the manager's lock comes first.
  RxImageDecoderManager::SharedInstance()->AddRendered(this);
  return result;
}

}  // namespace quorvex
