#pragma once

#include <memory>

#include "platform/ui/Button.h"

namespace talvo {

// A floating button of the tab view (mouse, keyboard, camera, menu, tabs).
// Least form: a plain button that the edge slide-in gesture does not start
// on; its pictures, places and actions come with the tab view.
// Threads: main thread only (checked). Held by the tab view.
class HLFloatingButton : public platform::ui::Button {
 public:
  // The first one made tells the edge slide-in gesture how to know them.
  static std::shared_ptr<HLFloatingButton> Create();

 protected:
  HLFloatingButton() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
