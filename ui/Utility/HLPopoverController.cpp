/*
 * Passes the first requested size on to the hosted content controller and ignores the rest, using
 * a flag that is never reset.
 */
#include "ui/Utility/HLPopoverController.h"

#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<HLPopoverController> HLPopoverController::Create(
    std::shared_ptr<platform::ui::ViewController> content) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLPopoverController>(std::move(content));
}

void HLPopoverController::SetPopoverContentSize(platform::Size size) {
  PLATFORM_MAIN_ONLY();
  if (m_sizeSet) return;
  // Set before the content is checked, so a call without content also uses up the one chance.
  m_sizeSet = true;
  if (Content()) Content()->SetPreferredContentSize(size);
}

}  // namespace talvo
