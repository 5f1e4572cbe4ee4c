#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/ui/View.h"

namespace talvo {

// A transient message: a label shown in a view at a named position ("top",
// "bottom", "center", "left", "right"; any other name logs "Warning:
// Invalid position for toast." and uses the centre) for a number of
// seconds on the loop clock, then taken away.
// Least form: placement, the label and its time; fades and queueing of
// several toasts are still to come.
// Threads: main thread only (checked). The shown label is held by the view
// it is in and by its timer; the toast object itself may be dropped.
class ZRToastView : public platform::Object {
 public:
  static constexpr double kMargin = 10;
  static constexpr double kMaxWidthFraction = 0.8;

  static std::shared_ptr<ZRToastView> Create();
  // The label shown, for its owner and tests; null once taken away.
  std::shared_ptr<platform::ui::View> MakeToast(const std::string& message, const std::shared_ptr<platform::ui::View>& view,
                                                const std::string& position, double seconds);

 protected:
  ZRToastView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
