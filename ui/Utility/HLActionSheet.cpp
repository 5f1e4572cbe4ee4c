/*
 * Carries a tap from the sheet, acting as its own delegate, to a stored block through the main run
 * loop. Without a block the tap is dropped.
 */
#include "ui/Utility/HLActionSheet.h"

#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"

namespace talvo {

std::shared_ptr<HLActionSheet> HLActionSheet::Create(std::string title) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLActionSheet>(std::move(title));
}

void HLActionSheet::SetClickedButtonAtIndex(ClickedBlock block) {
  PLATFORM_MAIN_ONLY();
  m_clicked = std::move(block);
  SetDelegate(platform::WeakFrom<platform::ui::ChoiceSheetDelegate>(Self<HLActionSheet>()));
}

void HLActionSheet::Clicked(platform::ui::ChoiceSheet&, int buttonIndex) {
  PLATFORM_MAIN_ONLY();
  if (!m_clicked) return;
  // The closure owns a copy of the block, so replacing m_clicked or destroying the sheet does not
  // affect a report already posted.
  platform::RunLoop::Main().Post([block = m_clicked, buttonIndex] { block(buttonIndex); });
}

}  // namespace talvo
