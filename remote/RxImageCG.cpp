/*
 * Hands out the platform image and size of a remote image, with m_kind choosing the source: a
 * decoder, a server bitmap or a snapshot of a graphics context. For snapshots,
 * PlatformSyncGraphicsContext has the process-wide painter draw onto a canvas kept between calls,
 * then puts an image of it in m_snapshot, where GetCGImage picks it up under m_bitmapLock.
 */
#include "remote/RxImageCG.h"

#include <atomic>

#include "base/PlatformUtil.h"
#include "remote/RxContext.h"
#include "remote/RxGraphicsContextRemote.h"
#include "remote/RxImageDecoderCG.h"

namespace quorvex {

namespace {

std::atomic<RxImageCG::GraphicsContextPainter> g_painter{nullptr};

RetainPtr<platform::Image> Retained(const platform::RefPtr<platform::Image>& image) {
  RetainPtr<platform::Image> out;
  out = image.get();
  return out;
}

}  // namespace

void RxImageCG::SetGraphicsContextPainter(GraphicsContextPainter painter) {
  g_painter.store(painter, std::memory_order_release);
}

RxImageCG::RxImageCG(SmartPointer<RepObject> repObject) : RxImageRemote(std::move(repObject)) {
  // Null when the decoder is of another class; the decoded kind then gives a null image and an
  // empty size.
  m_decoderCG = dynamic_cast<RxImageDecoderCG*>(GetImageDecoder().get());
}

RxImageCG::~RxImageCG() = default;

RetainPtr<platform::Image> RxImageCG::GetCGImage() {
  switch (m_kind) {
    case kKindDecoded:
      return m_decoderCG ? m_decoderCG->GetCGImage() : nullptr;
    case kKindServerBitmap: {
      ScopeLocker locker(m_bitmapLock);
      return m_bitmap ? m_bitmap->GetCGImage() : nullptr;
    }
    case kKindSnapshot: {
      ScopeLocker locker(m_bitmapLock);
      return m_snapshot;
    }
    default:
      return nullptr;
  }
}

RxIntSize RxImageCG::GetSize() const {
  switch (m_kind) {
    case kKindDecoded:
      return m_decoderCG ? m_decoderCG->GetSize() : RxIntSize();
    case kKindServerBitmap:
    case kKindSnapshot: {
      const SmartPointer<RepObject>& rep = GetRepObject();
      return rep ? rep->GetAttribute(kSizeAttribute).As<RxIntSize>() : RxIntSize();
    }
    default:
      return RxIntSize();
  }
}

RxIntSize RxImageCG::GetCanvasSizeForTesting() const {
  ScopeLocker locker(m_bitmapLock);
  return m_canvas ? RxIntSize(m_canvas->Width(), m_canvas->Height()) : RxIntSize();
}

void RxImageCG::PlatformSyncGraphicsContext() {
  RxGraphicsContextRemote* context = GetGraphicsContext().get();
  if (!context) return;
  const RxIntSize size = GetSize();
  const int scale = IsRetinaDisplay() ? 2 : 1;
  if (!m_canvas) {
    // Widened before scaling, as a width of 1500000000 doubled would overflow a 32-bit int.
    const int64_t width = static_cast<int64_t>(size.width) * scale;
    const int64_t height = static_cast<int64_t>(size.height) * scale;
    // Bounded by the bitmap pixel cap before any memory is asked for.
    if (width <= 0 || height <= 0 || !GxBitmap::IsSizeAllowed(width, height)) {
      DebugStringPrintf("WARNING: RxImage [%dx%d] snapshot canvas refused.", size.width, size.height);
      return;
    }
    platform::RefPtr<platform::GraphicsContext> canvas =
        platform::GraphicsContext::CreateBitmap(static_cast<int>(width), static_cast<int>(height));
    if (!canvas) return;
    // Together these map y to height - scale * y: for a size 100 high at scale 2, y = 10 lands on
    // 200 - 20 = 180. The painter thus works in unscaled units.
    canvas->TranslateCTM(0, static_cast<double>(height));
    canvas->ScaleCTM(1, -1);
    canvas->ScaleCTM(scale, scale);
    ScopeLocker locker(m_bitmapLock);
    m_canvas = canvas;
  }
  // With no painter set, the snapshot is still taken from the canvas as it stands.
  if (GraphicsContextPainter painter = g_painter.load(std::memory_order_acquire)) {
    painter(context, *m_canvas, RxFloatRect(0, 0, static_cast<float>(size.width), static_cast<float>(size.height)));
  }
  RetainPtr<platform::Image> snapshot = Retained(m_canvas->CreateImage());
  // Taken only after painting, so GetCGImage waits for no more than the swap.
  ScopeLocker locker(m_bitmapLock);
  m_snapshot = snapshot;
}

}  // namespace quorvex
