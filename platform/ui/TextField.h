#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/ui/Control.h"
#include "platform/ui/TextEditing.h"
#include "platform/ui/TextLayout.h"

namespace platform::ui {

namespace notify {
// Posted after every change of a field's or an area's text (a composition
// too), with the control as sender.
inline constexpr const char* kTextFieldDidChange = "TextFieldDidChange";
inline constexpr const char* kTextAreaDidChange = "TextAreaDidChange";
}  // namespace notify

class TextField;

// Optional calls of a field's delegate; "not answered" lets the field go on.
class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual Answer<bool> ShouldBeginEditing(TextField&) { return {}; }
  virtual void DidBeginEditing(TextField&) {}
  virtual Answer<bool> ShouldEndEditing(TextField&) { return {}; }
  virtual void DidEndEditing(TextField&) {}
  virtual Answer<bool> ShouldChange(TextField&, TextRange /*range*/, const std::u16string& /*replacement*/) {
    return {};
  }
  virtual Answer<bool> ShouldClear(TextField&) { return {}; }
  virtual Answer<bool> ShouldReturn(TextField&) { return {}; }
};

enum class ClearButtonMode { kNever = 0, kWhileEditing = 1, kUnlessEditing = 2, kAlways = 3 };

// A one-line text input. It takes focus on a tap (placing the caret where
// the tap landed) and shows the edit menu on a long press; the line scrolls
// sideways to keep the caret in view. Marked text is underlined; secure text
// shows one bullet per code unit. The caret is steady (no blink timer).
// Action events: editing did-begin, changed (for every change, marked text
// too), did-end, did-end-on-exit (return, unless the delegate says no;
// return inserts nothing). Each change also posts kTextFieldDidChange.
// Main thread only. Held like any view; the delegate is weak.
class TextField : public Control, public TextEditing {
 public:
  static constexpr double kCaretWidth = 2;
  static constexpr double kClearButtonSize = 19;

  static std::shared_ptr<TextField> Create(const Rect& frame = {});

  // The text as UTF-8 (converted from the UTF-16 it lives in); setting it
  // asks nobody, ends any composition and puts the caret at the end.
  std::string Text() const { return Utf8FromUtf16(m_text); }
  void SetText(const std::string& text);
  void SetText16(std::u16string text);
  // What the field shows: bullets for secure text.
  std::u16string DisplayText() const;

  const std::string& Placeholder() const { return m_placeholder; }
  void SetPlaceholder(std::string placeholder, std::optional<Color> color = std::nullopt);
  static Color DefaultPlaceholderColor() { return Color(0.7, 0.7, 0.7, 1); }
  const TextFont& Font() const { return m_font; }
  void SetFont(const TextFont& font);
  // Shrinking: the text's font shrinks until the text fits the field's
  // width on its line, never below the minimum font size; beyond that the
  // line is cut at the field's edge.
  bool ShrinksToFit() const { return m_shrinks; }
  void SetShrinksToFit(bool shrinks);
  double MinimumFontSize() const { return m_minimumFontSize; }
  void SetMinimumFontSize(double size);
  // The font size the text is laid out at now.
  double ShownFontSize() const { return LineLayoutFontSize(); }
  void SetTextColor(Color color);
  void SetAlignment(TextAlignment alignment);
  bool Secure() const override { return m_traits.secure; }
  void SetSecure(bool secure);
  // Centred vertically in the bounds (the default), else at the top.
  void SetCentresVertically(bool centred);
  void SetClearButtonMode(ClearButtonMode mode);
  ClearButtonMode GetClearButtonMode() const { return m_clearMode; }
  void SetTraits(const TextTraits& traits);
  // Room between the text and the left and right edges.
  void SetHorizontalPadding(double padding);
  void SetDelegate(Weak<TextFieldDelegate> delegate) { m_delegate = std::move(delegate); }
  // The bar the keyboard shows above itself while this control has focus.
  void SetInputAccessory(std::shared_ptr<View> accessory) { m_inputAccessory = std::move(accessory); }
  std::shared_ptr<View> InputAccessory() const override { return m_inputAccessory; }

  // Where the text line is drawn: the bounds less the clear button.
  Rect TextRect() const;
  Rect ClearButtonRect() const;
  bool ClearButtonShown() const;
  // How far the line is scrolled to keep the caret in view.
  double ScrollX() const { return m_scrollX; }

  // TextInputClient.
  Rect CaretRect(int64_t offset) const override;
  int64_t OffsetAtPoint(Point point) const override;
  void InsertReturn() override;
  TextTraits Traits() const override { return m_traits; }

  // Responder.
  bool CanTakeFocus() const override { return Enabled(); }
  bool TakeFocus() override;
  bool ReleaseFocus() override;
  bool AcceptsText() const override { return true; }

  void Draw(GraphicsContext& ctx, const Rect& dirty) override;
  Size PreferredSize(Size fitting) const override;
  void SetFrame(const Rect& frame) override;

 protected:
  TextField() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

  bool MayChange(TextRange range, const std::u16string& replacement) override;
  void TextDidChange(TextRange replaced, int64_t inserted) override;
  void SelectionDidChange() override;
  bool Editable() const override { return Enabled(); }
  View* EditView() override { return this; }

 private:
  const TextLayout& LineLayout() const;
  // The layout's origin in the view.
  Point LineOrigin() const;
  void KeepCaretVisible();
  void Clear();
  void TapAt(Point p) override;
  void PressAt(Point p) override;

  std::string m_placeholder;
  std::optional<Color> m_placeholderColor;
  TextFont m_font = SystemFont(17);
  Color m_color = Color::Black();
  TextAlignment m_alignment = TextAlignment::kLeft;
  bool m_centred = true;
  ClearButtonMode m_clearMode = ClearButtonMode::kNever;
  TextTraits m_traits;
  Weak<TextFieldDelegate> m_delegate;
  std::shared_ptr<View> m_inputAccessory;
  double m_scrollX = 0;
  double m_padX = 0;
  mutable std::optional<TextLayout> m_layout;
  mutable double m_layoutWidth = -1;  // the width a shrunk layout was fitted to
  mutable double m_layoutSize = 0;
  bool m_shrinks = false;
  double m_minimumFontSize = 0;
  double LineLayoutFontSize() const;
};

}  // namespace platform::ui
