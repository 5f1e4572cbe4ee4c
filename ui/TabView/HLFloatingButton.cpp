/*
 * Makes floating buttons and, once per process on the first call, gives the edge slide-in gesture
 * a test that knows them by class, subclasses included.
 */
#include "ui/TabView/HLFloatingButton.h"

#include "clientlib/ZREdgeSlideInGestureRecognizer.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<HLFloatingButton> HLFloatingButton::Create() {
  PLATFORM_MAIN_ONLY();
  static const bool installed = [] {
    ZREdgeSlideInGestureRecognizer::SetFloatingButtonTest(
        [](const platform::ui::View& view) { return dynamic_cast<const HLFloatingButton*>(&view) != nullptr; });
    return true;
  }();
  (void)installed;
  return platform::Make<HLFloatingButton>();
}

}  // namespace talvo
