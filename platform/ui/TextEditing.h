#pragma once

#include <string>

#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/TextLayout.h"

namespace platform::ui {

class View;

// The editing rules text fields and text areas share: UTF-16 text, a
// selection and a composition, every edit offered to the owner first
// (its delegate's should-change), offsets moved to grapheme starts, deletion
// of whole clusters. Typing never alters what it is given. Secure text is
// never copied or cut.
// Main thread only; a part of the control that derives from it.
class TextEditing : public TextInputClient, public EditTarget {
 public:
  const std::u16string& Text16() const override { return m_text; }
  TextRange SelectedRange() const override { return m_selection; }
  void SetSelectedRange(TextRange range) override;
  TextRange MarkedRange() const override { return m_marked; }
  void InsertText(const std::u16string& text) override;
  void DeleteBackward() override;
  void SetMarkedText(const std::u16string& text, TextRange selection) override;
  void UnmarkText() override;
  void ReplaceRange(TextRange range, const std::u16string& text) override;
  std::u16string TextInRange(TextRange range) const override;

  bool AllowsEdit(const std::string& action) const override;
  void PerformEdit(const std::string& action) override;

 protected:
  // Whether the edit may happen (the delegate's should-change).
  virtual bool MayChange(TextRange range, const std::u16string& replacement) = 0;
  // After range of the old text became inserted code units (also after a
  // commit, with an empty range: the composition ended).
  virtual void TextDidChange(TextRange replaced, int64_t inserted) = 0;
  virtual void SelectionDidChange() = 0;
  virtual bool Secure() const = 0;
  virtual bool Editable() const { return true; }
  // The view the edit menu points from.
  virtual View* EditView() = 0;

  // Adds the input's gestures to EditView(): a tap calls TapAt, a long press
  // PressAt, with the point in the view.
  void AddEditingGestures();
  // A tap: focus, and the caret where it landed.
  virtual void TapAt(Point point);
  // A long press: focus, the caret there unless text is selected, and the
  // edit menu over it.
  virtual void PressAt(Point point);

  // Replaces the whole text without asking (the owner's own SetText): the
  // caret goes to the end, any composition ends.
  void ResetText(std::u16string text);
  // A range clamped to the text, both ends moved to grapheme starts.
  TextRange Clamp(TextRange range) const;
  bool Apply(TextRange range, const std::u16string& replacement, TextRange selection, TextRange marked);

  std::u16string m_text;
  TextRange m_selection{0, 0};
  TextRange m_marked;
};

// The editing marks over a layout of the text from offset base, its top-left
// at origin: the selection (painted before the text), and the caret and
// the composition's underline (painted after it).
inline const Color kSelectionColor(0.70, 0.82, 1.0, 1);
inline const Color kCaretColor(0.0, 0.48, 1.0, 1);
void PaintSelection(GraphicsContext& ctx, const TextLayout& layout, Point origin, int64_t base, TextRange selection);
void PaintCaretAndMarks(GraphicsContext& ctx, const TextLayout& layout, Point origin, int64_t base,
                        TextRange selection, TextRange marked, bool caret, Color underline);

}  // namespace platform::ui
