#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/ModalViews.h"

namespace talvo {

// A choice sheet that reports the tapped button to a block: the sheet is its
// own delegate, and the block gets the button's index on the main queue,
// after the tap has been handled and the sheet dismissed.
// Main thread only (checked). Held by itself while shown (and by callers);
// holds its block.
class HLActionSheet : public platform::ui::ChoiceSheet, public platform::ui::ChoiceSheetDelegate {
 public:
  using ClickedBlock = std::function<void(int buttonIndex)>;

  static std::shared_ptr<HLActionSheet> Create(std::string title = {});
  // The block told of the tapped button; the sheet becomes its own delegate.
  void SetClickedButtonAtIndex(ClickedBlock block);

  void Clicked(platform::ui::ChoiceSheet& sheet, int buttonIndex) override;

 protected:
  using ChoiceSheet::ChoiceSheet;
  friend struct platform::ObjectAccess;

 private:
  ClickedBlock m_clicked;
};

}  // namespace talvo
