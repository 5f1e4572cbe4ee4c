/*
 * Draws a mouse pointer from two stacked child views: a progress ring and, added after it so that
 * it lies on top, a picture that changes while dragging. Create builds both children, so the
 * pointer's other calls rely on an object made there. The ring's setters only store a value and
 * invalidate; Draw later turns the stored progress, colour and width into one stroked arc.
 */
#include "clientlib/ZRMousePointerView.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Layer.h"

namespace talvo {

platform::ui::Picture HaldenPitPicture(const std::string& name) {
  return platform::ui::Picture::FromPngFile(platform::Bundle::Named("halden_pit").Root() + "/" + name + ".png");
}

// ---------------------------------------------------------------- ring

std::shared_ptr<ZRCircleProgressView> ZRCircleProgressView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRCircleProgressView>();
  view->SetFrame(frame);
  view->SetOpaque(false);
  view->SetInteractive(false);
  return view;
}

void ZRCircleProgressView::SetProgress(float progress) {
  PLATFORM_MAIN_ONLY();
  m_progress = progress;
  InvalidateDrawing();
}

void ZRCircleProgressView::SetRingColor(const platform::Color& color) {
  PLATFORM_MAIN_ONLY();
  m_color = color;
  InvalidateDrawing();
}

void ZRCircleProgressView::SetWidth(double width) {
  PLATFORM_MAIN_ONLY();
  m_width = width;
  InvalidateDrawing();
}

void ZRCircleProgressView::Draw(platform::GraphicsContext& ctx, const platform::Rect& /*dirty*/) {
  PLATFORM_MAIN_ONLY();
  if (m_progress == 0) return;
  const platform::Rect b = Bounds();
  const platform::Point centre{b.x + b.width * 0.5, b.y + b.height * 0.5};
  // The stroke straddles its path, so half the line width comes off, plus one spare point. A 64 ×
  // 64 ring of width 6 gets 32 - 3 - 1 = 28, and its outer edge reaches 31.
  const double radius = std::min(b.width, b.height) * 0.5 - m_width * 0.5 - 1;
  // Twelve o'clock when y grows downwards; a progress of 0.25 ends the arc at 2π, three o'clock.
  constexpr double kTop = 3 * std::numbers::pi / 2;
  ctx.SaveGState();
  ctx.SetLineWidth(m_width);
  ctx.SetStrokeColor(m_color);
  ctx.BeginPath();
  // Growing angles run clockwise on screen in the y-down space.
  ctx.AddArc(centre, radius, kTop, kTop + m_progress * 2 * std::numbers::pi, false);
  ctx.StrokePath();
  ctx.RestoreGState();
}

// ---------------------------------------------------------------- pointer

std::shared_ptr<ZRMousePointerView> ZRMousePointerView::Create() {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRMousePointerView>();
  view->SetFrame(platform::Rect(0, 0, 32, 32));
  view->SetOpaque(false);
  view->SetInteractive(false);
  // Its centre is -32 + 64 / 2 = 0 on both axes: the view's origin, not the middle of the 32 × 32
  // frame.
  view->m_progressView = ZRCircleProgressView::Create(platform::Rect(-32, -32, 64, 64));
  view->m_progressView->SetWidth(6);
  view->AddChild(view->m_progressView);
  view->m_imageView = platform::ui::ImageView::Create();
  view->m_imageView->SetInteractive(false);
  view->AddChild(view->m_imageView);
  // Called directly because SetDragging(false) would return early: the flag is already false.
  view->ShowImage(kPointerImage);
  return view;
}

// The centre equals the origin only for an untransformed frame without size. At the initial 32 ×
// 32 frame the centre is (16, 16), so that case reads the frame's origin instead.
platform::Point ZRMousePointerView::HotSpot() const {
  const platform::ui::Layer& layer = *Layer();
  const platform::Rect bounds = layer.Bounds();
  if (bounds.x == 0 && bounds.y == 0 && bounds.width == 0 && bounds.height == 0 && layer.Transform().IsIdentity())
    return layer.Position();
  return Frame().Origin();
}

void ZRMousePointerView::SetDragging(bool dragging) {
  PLATFORM_MAIN_ONLY();
  if (dragging == m_dragging) return;
  m_dragging = dragging;
  ShowImage(dragging ? kDragImage : kPointerImage);
}

void ZRMousePointerView::ShowImage(const char* name) {
  m_imageName = name;
  // The size is read for the frame before the picture is moved into the image view; the move has
  // to stay last.
  platform::ui::Picture picture = HaldenPitPicture(name);
  // The image's top-left corner is the hot spot.
  m_imageView->SetFrame(platform::Rect(platform::Point{0, 0}, picture.PointSize()));
  m_imageView->SetPicture(std::move(picture));
}

}  // namespace talvo
