#include "ui/Bookmark/HLTextFieldTableViewCell.h"

#include "platform/foundation/MainThread.h"

namespace talvo {

std::shared_ptr<HLTextFieldTableViewCell> HLTextFieldTableViewCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLTextFieldTableViewCell>(style, std::move(reuseId));
}

void HLTextFieldTableViewCell::DidInit() {
  ListCell::DidInit();
  // The content view takes its size at the first layout; it gets the row's
  // size now so that the field's flexible margins start from it.
  platform::Rect bounds = ContentView()->Bounds();
  if (bounds.width <= 0 || bounds.height <= 0) {
    ContentView()->SetFrame(Bounds());
    bounds = ContentView()->Bounds();
  }
  const double width = bounds.width;
  const double height = bounds.height;
  // The rectangle (8, (H - 32) / 2, W - 16, 32) inset by 8 and 4 points.
  m_textField = platform::ui::TextField::Create(platform::Rect(16, (height - 32) / 2 + 4, width - 32, 24));
  m_textField->SetFont(platform::ui::SystemFont(17));
  m_textField->SetMinimumFontSize(8);
  m_textField->SetShrinksToFit(true);
  m_textField->SetResizing(platform::ui::kFlexibleWidth | platform::ui::kFlexibleTop | platform::ui::kFlexibleBottom);
  m_textField->SetClearButtonMode(platform::ui::ClearButtonMode::kWhileEditing);
  ContentView()->AddChild(m_textField);
}

void HLTextFieldTableViewCell::SetSelected(bool) { PLATFORM_MAIN_ONLY(); }

void HLTextFieldTableViewCell::SetHighlighted(bool) { PLATFORM_MAIN_ONLY(); }

}  // namespace talvo
