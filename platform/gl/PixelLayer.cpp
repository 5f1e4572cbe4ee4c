/*
 * Keeps the latest presented image and draws it as the layer's content when the layer is
 * composited.
 */
#include "platform/gl/PixelLayer.h"

#include "platform/foundation/MainThread.h"
#include "platform/ui/DrawingContext.h"

namespace platform::gl {

std::shared_ptr<PixelLayer> PixelLayer::Create() {
  PLATFORM_MAIN_ONLY();
  return Make<PixelLayer>();
}

void PixelLayer::Present(RefPtr<Image> frame) {
  PLATFORM_MAIN_ONLY();
  m_frame = std::move(frame);
  PictureChanged();
  ++m_presented;
}

void PixelLayer::CompositeContent(GraphicsContext& ctx, double scale, const Rect& bounds) {
  // Before the first frame, or after a null one, the base layer's drawing applies.
  if (!m_frame) {
    ui::Layer::CompositeContent(ctx, scale, bounds);
    return;
  }
  ui::DrawImageUpright(ctx, bounds, *m_frame);
}

}  // namespace platform::gl
