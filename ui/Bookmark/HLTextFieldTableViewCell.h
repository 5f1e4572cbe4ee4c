#pragma once

#include <memory>
#include <string>

#include "platform/ui/ListView.h"
#include "platform/ui/TextField.h"

namespace talvo {

// A list row holding one text field across its width (17-point text that
// shrinks down to 8 points, a clear button while editing). It never shows a
// selection. The row's background view stays empty until someone sets it.
// Main thread only (checked). Held by its list and its form.
class HLTextFieldTableViewCell : public platform::ui::ListCell {
 public:
  static std::shared_ptr<HLTextFieldTableViewCell> Create(Style style, std::string reuseId);

  const std::shared_ptr<platform::ui::TextField>& TextField() const { return m_textField; }
  void SetSelected(bool selected) override;
  void SetHighlighted(bool highlighted) override;

 protected:
  using ListCell::ListCell;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  std::shared_ptr<platform::ui::TextField> m_textField;
};

}  // namespace talvo
