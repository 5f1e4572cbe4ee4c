/*
 * Shows a ring at a touch point and removes it by timer; the mode picks its colour and line width
 * at draw time. The progress bar here is created with a frame only.
 */
#include "clientlib/ZRTouchRingView.h"

#include "platform/foundation/MainThread.h"
#include "platform/foundation/Timer.h"
#include "platform/graphics/GraphicsContext.h"

namespace talvo {

std::shared_ptr<ZRTouchRingView> ZRTouchRingView::TouchRingAtLocation(platform::Point location) {
  PLATFORM_MAIN_ONLY();
  auto ring = platform::Make<ZRTouchRingView>();
  // The location becomes the centre: (100, 100) gives a frame from 78 to 122 on both axes.
  ring->SetFrame(platform::Rect(location.x - kDiameter / 2, location.y - kDiameter / 2, kDiameter, kDiameter));
  ring->SetOpaque(false);
  ring->SetInteractive(false);
  return ring;
}

void ZRTouchRingView::SetMode(int32_t mode) {
  PLATFORM_MAIN_ONLY();
  m_mode = mode;
  InvalidateDrawing();
}

void ZRTouchRingView::ShowInView(platform::ui::View& view) {
  PLATFORM_MAIN_ONLY();
  // Needs a ring already owned by a shared_ptr, as the factory returns it.
  auto self = std::static_pointer_cast<ZRTouchRingView>(shared_from_this());
  view.AddChild(self);
  platform::Timer::Once(kShowSeconds, [self] { self->RemoveFromParent(); }).Detach();
}

void ZRTouchRingView::Draw(platform::GraphicsContext& ctx, const platform::Rect& /*dirty*/) {
  const double width = m_mode == kDragMode ? 4 : 2;
  const platform::Rect b = Bounds();
  ctx.SetStrokeColor(m_mode == kDragMode ? platform::Color(0.2, 0.4, 1.0, 0.8) : platform::Color(0.5, 0.5, 0.5, 0.8));
  ctx.SetLineWidth(width);
  // A stroke straddles its path, so the inset keeps it inside the bounds: in drag mode the path
  // runs from 4 to 40 and the paint from 2 to 42.
  ctx.StrokeEllipseInRect(platform::Rect(b.x + width, b.y + width, b.width - 2 * width, b.height - 2 * width));
}

std::shared_ptr<ZRProgressBar> ZRProgressBar::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto bar = platform::Make<ZRProgressBar>();
  bar->SetFrame(frame);
  return bar;
}

}  // namespace talvo
