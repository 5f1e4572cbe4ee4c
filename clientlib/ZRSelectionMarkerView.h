#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace talvo {

// One handle of a text selection on a remote page: a blue bar with a knob
// below it, placed by its centre. It takes no touches itself: a touch on it
// goes on to the main frame view holding it, which drags it.
// Threads: main thread only (checked). Ownership: the main frame view keeps
// it as a subview and holds it until the engine frame goes.
class ZRSelectionMarkerView : public platform::ui::View {
 public:
  static constexpr double kWidth = 32;
  static constexpr double kHeight = 44;

  static std::shared_ptr<ZRSelectionMarkerView> Create();
  void Draw(platform::GraphicsContext& ctx, const platform::Rect& dirty) override;

 protected:
  ZRSelectionMarkerView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
