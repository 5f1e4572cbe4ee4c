/*
 * Measures a message, places a label for it inside the given view and starts a one-shot timer that
 * takes the label away again. The toast object keeps no record of what it has shown.
 */
#include "clientlib/ZRToastView.h"

#include <algorithm>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextLayout.h"

namespace talvo {

std::shared_ptr<ZRToastView> ZRToastView::Create() { return platform::Make<ZRToastView>(); }

std::shared_ptr<platform::ui::View> ZRToastView::MakeToast(const std::string& message,
                                                           const std::shared_ptr<platform::ui::View>& view,
                                                           const std::string& position, double seconds) {
  PLATFORM_MAIN_ONLY();
  if (!view) return nullptr;
  const platform::Rect bounds = view->Bounds();
  platform::ui::TextStyle style;
  style.font = platform::ui::SystemFont(15);
  // The lower limit of 1 keeps the wrapping width positive in a view of zero width.
  const double maxWidth = std::max(1.0, bounds.width * kMaxWidthFraction);
  const platform::Size text = platform::ui::TextLayout::MeasureText(message, style, maxWidth);
  // The margin is added after the width limit: in a view 400 wide, text wraps at 320 and the label
  // can be 340 wide.
  const double w = std::min(maxWidth, text.width) + 2 * kMargin;
  const double h = std::min(bounds.height, text.height + 2 * kMargin);
  // Both axes start centred; a named position then replaces only one of them.
  double x = (bounds.width - w) / 2;
  double y = (bounds.height - h) / 2;
  if (position == "top") {
    y = kMargin;
  } else if (position == "bottom") {
    y = bounds.height - h - kMargin;
  } else if (position == "left") {
    x = kMargin;
  } else if (position == "right") {
    x = bounds.width - w - kMargin;
  } else if (position != "center") {
    platform::LogWrite("Warning: Invalid position for toast.");
  }
  auto label = platform::ui::Label::Create(platform::Rect(bounds.Origin().x + x, bounds.Origin().y + y, w, h));
  label->SetText(message);
  label->SetFont(style.font);
  label->SetLines(0);
  label->SetAlignment(platform::ui::TextAlignment::kCenter);
  label->SetTextColor(platform::Color::White());
  label->SetBackground(platform::Color(0, 0, 0, 0.8));
  label->Layer()->SetCornerRadius(8);
  view->AddChild(label);
  // The closure holds the label, so it outlives an early removal by the view. Negative seconds
  // count as 0.
  platform::Timer::Once(std::max(0.0, seconds), [label] { label->RemoveFromParent(); }).Detach();
  return label;
}

}  // namespace talvo
