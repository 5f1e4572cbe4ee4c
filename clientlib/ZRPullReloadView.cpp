/*
 * Draws a ring whose length follows the pull's progress. PullAtProgress stores the progress and
 * switches the alpha at once, PullRelease resets the progress and animates the alpha to 0, and
 * Draw works from the stored progress.
 */
#include "clientlib/ZRPullReloadView.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/MainThread.h"

namespace talvo {

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

std::shared_ptr<ZRPullReloadView> ZRPullReloadView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRPullReloadView>();
  view->SetFrame(frame);
  view->SetOpaque(false);
  view->SetBackground(platform::Color::Clear());
  view->SetAlpha(0);
  return view;
}

void ZRPullReloadView::PullAtProgress(double progress) {
  PLATFORM_MAIN_ONLY();
  // Infinity counts as 0 too; the clamp alone would turn it into 1 and highlight the ring.
  if (!std::isfinite(progress)) progress = 0;
  progress = std::clamp(progress, 0.0, 1.0);
  if (progress == m_progress && Alpha() == (progress > 0 ? 1.0 : 0.0)) return;
  m_progress = progress;
  platform::ui::View::WithoutAnimation([this] { SetAlpha(m_progress > 0 ? 1.0 : 0.0); });
  InvalidateDrawing();
}

void ZRPullReloadView::PullRelease() {
  PLATFORM_MAIN_ONLY();
  m_progress = 0;
  platform::ui::AnimateOptions options;
  options.duration = kFadeSeconds;
  platform::ui::View::Animate(options, [this] { SetAlpha(0); });
  InvalidateDrawing();
}

void ZRPullReloadView::Draw(platform::GraphicsContext& ctx, const platform::Rect& /*dirty*/) {
  const platform::Rect b = Bounds();
  // The 4 points leave room for the stroke: 40 by 40 gives radius 16, and half the 3-point line
  // reaches 17.5 of 20.
  const double radius = std::min(b.width, b.height) / 2 - 4;
  if (radius <= 0 || m_progress <= 0) return;
  const platform::Point centre{b.x + b.width / 2, b.y + b.height / 2};
  ctx.SaveGState();
  ctx.SetLineWidth(3);
  ctx.SetStrokeColor(Highlighted() ? platform::Color(0.0, 0.48, 1.0, 1) : platform::Color(0.55, 0.55, 0.58, 1));
  ctx.BeginPath();
  // The arc starts at -pi/2; a progress of 0.25 ends it at angle 0.
  ctx.AddArc(centre, radius, -kPi / 2, -kPi / 2 + 2 * kPi * m_progress, false);
  ctx.StrokePath();
  ctx.RestoreGState();
}

}  // namespace talvo
