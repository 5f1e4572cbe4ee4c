#include "remote/elements/RxEmbeddedObjectCG.h"

#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

void RxEmbeddedObjectCG::PostProcessUpdatedContent() {
  ScopeLocker locker(m_lock);
  if (!m_currentContentBitmap) return;
  if (m_currentContentBitmap->IsOpaque()) {
    m_image = m_currentContentBitmap->GetCGImage();
    return;
  }
  // The frame is shared with the queue and the next region frames: the
  // premultiplied pixels of the image live in a copy of their own, so the
  // shared bitmap keeps straight colour.
  SmartPointer<GxBitmap> copy = m_currentContentBitmap->Duplicate();
  if (copy) m_image = copy->GetCGImage();
}

void RxEmbeddedObjectCG::FreePlatformResource() {
  ScopeLocker locker(m_lock);
  m_image = nullptr;
}

bool RxEmbeddedObjectCG::HasPlatformImage() const {
  ScopeLocker locker(m_lock);
  return static_cast<bool>(m_image);
}

void RxEmbeddedObjectCG::DrawImage(platform::GraphicsContext& context, const RxFloatRect& rect) {
  context.SaveGState();
  context.SetBlendMode(platform::BlendMode::kCopy);
  {
    ScopeLocker locker(m_lock);
    // Images are upright in a bottom-up space: flip the top-down user space.
    context.TranslateCTM(rect.x, static_cast<double>(rect.y) + rect.height);
    context.ScaleCTM(1, -1);
    context.DrawImage(platform::Rect{0, 0, rect.width, rect.height}, *m_image);
  }
  context.RestoreGState();
}

void RxEmbeddedObjectCG::DrawInRenderContext(platform::GraphicsContext& context, const RxFloatRect& rect) {
  if (GetDelegate() || !HasPlatformImage()) return;
  DrawImage(context, rect);
}

void RxEmbeddedObjectCG::Draw(RxRenderContextCG* context, const RxFloatRect& rect) {
  if (context && context->GetPlatformContext()) DrawInRenderContext(*context->GetPlatformContext(), rect);
}

bool RxEmbeddedObjectCG::Draw(platform::GraphicsContext& context, const RxFloatRect& rect) {
  if (!HasPlatformImage()) return false;
  DrawImage(context, rect);
  return true;
}

}  // namespace quorvex
