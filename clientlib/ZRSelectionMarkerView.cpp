/*
 * Builds a fixed-size, see-through marker and paints it as a vertical bar ending in a knob. The
 * shape is worked out from the current bounds at draw time, so no drawing state is kept.
 */
#include "clientlib/ZRSelectionMarkerView.h"

#include "platform/foundation/MainThread.h"
#include "platform/graphics/GraphicsContext.h"

namespace talvo {

namespace {
const platform::Color kMarkerColor(0.16, 0.42, 0.92, 1.0);
constexpr double kBarWidth = 3;
constexpr double kKnob = 12;
}  // namespace

std::shared_ptr<ZRSelectionMarkerView> ZRSelectionMarkerView::Create() {
  PLATFORM_MAIN_ONLY();
  auto marker = platform::Make<ZRSelectionMarkerView>();
  marker->SetFrame(platform::Rect(0, 0, kWidth, kHeight));
  marker->SetOpaque(false);
  marker->SetTestId("selection-marker");
  return marker;
}

void ZRSelectionMarkerView::Draw(platform::GraphicsContext& ctx, const platform::Rect& /*dirty*/) {
  // The bar runs through the centre (the selection's end) down to the knob.
  const platform::Rect b = Bounds();
  const double mid = b.x + b.width / 2;
  ctx.SetFillColor(kMarkerColor);
  // At 32 by 44 the bar covers y 4 to 32 and the knob y 30 to 42, so the 2-point overlap leaves no
  // gap.
  ctx.FillRect(platform::Rect(mid - kBarWidth / 2, b.y + 4, kBarWidth, b.height - 4 - kKnob));
  ctx.FillEllipseInRect(platform::Rect(mid - kKnob / 2, b.y + b.height - kKnob - 2, kKnob, kKnob));
}

}  // namespace talvo
