#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextEditing.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextLayout.h"

namespace platform::ui {

class TextArea;

// Optional calls of a text area's delegate; "not answered" lets it go on.
class TextAreaDelegate {
 public:
  virtual ~TextAreaDelegate() = default;
  virtual Answer<bool> ShouldBeginEditing(TextArea&) { return {}; }
  virtual void DidBeginEditing(TextArea&) {}
  virtual Answer<bool> ShouldEndEditing(TextArea&) { return {}; }
  virtual void DidEndEditing(TextArea&) {}
  virtual Answer<bool> ShouldChange(TextArea&, TextRange /*range*/, const std::u16string& /*replacement*/) {
    return {};
  }
  virtual void DidChange(TextArea&) {}
  virtual void DidChangeSelection(TextArea&) {}
};

// A scrolling text input of many lines, wrapping at its width or not; return
// breaks the line. The text is kept as paragraphs, each laid out on its own:
// an edit lays out again only the paragraphs it touched, and drawing paints
// only the visible part into a canvas as large as the view (a long
// unwrapped line gives a wide content size, never a wide picture). Laid-out
// paragraphs are kept for at most kCachedParagraphs paragraphs; the others
// keep only their size. The content size covers the text and the content
// view's frame, so an owner may widen the content view (or set the content
// size, until the next edit). The caret is steady. Each change posts
// kTextAreaDidChange.
// Main thread only. Held like any view; the delegates are weak.
class TextArea : public ScrollView, public TextEditing {
 public:
  static constexpr size_t kCachedParagraphs = 256;
  // Room between the text and the view's edges (before the content inset).
  static constexpr double kPadX = 5;
  static constexpr double kPadY = 8;

  static std::shared_ptr<TextArea> Create(const Rect& frame = {});

  std::string Text() const { return Utf8FromUtf16(m_text); }
  void SetText(const std::string& text);
  void SetText16(std::u16string text);

  void SetFont(const TextFont& font);
  const TextFont& Font() const { return m_font; }
  void SetTextColor(Color color);
  void SetAlignment(TextAlignment alignment);
  bool Wraps() const { return m_wraps; }
  void SetWraps(bool wraps);
  bool Editable() const override { return m_editable; }
  void SetEditable(bool editable) { m_editable = editable; }
  void SetPlaceholder(std::string placeholder, std::optional<Color> color = std::nullopt);
  void SetTraits(const TextTraits& traits) { m_traits = traits; }
  void SetTextDelegate(Weak<TextAreaDelegate> delegate) { m_textDelegate = std::move(delegate); }
  // The bar the keyboard shows above itself while this control has focus.
  void SetInputAccessory(std::shared_ptr<View> accessory) { m_inputAccessory = std::move(accessory); }
  std::shared_ptr<View> InputAccessory() const override { return m_inputAccessory; }

  // The view spanning the content, drawing nothing; an owner may widen it.
  std::shared_ptr<View> ContentView() const { return m_content; }
  // The extent of the laid-out text, with the padding.
  Size TextExtent() const;
  size_t ParagraphCount() const { return m_paras.size(); }
  size_t CachedParagraphCount() const;

  // TextInputClient (geometry in the area's content coordinates).
  Rect CaretRect(int64_t offset) const override;
  int64_t OffsetAtPoint(Point point) const override;
  void InsertReturn() override;
  TextTraits Traits() const override { return m_traits; }

  bool CanTakeFocus() const override { return true; }
  bool TakeFocus() override;
  bool ReleaseFocus() override;
  bool AcceptsText() const override { return m_editable; }

  void SetBounds(const Rect& bounds) override;
  void SetFrame(const Rect& frame) override;
  void Layout() override;

  // Paints the text that meets visible (content coordinates); the canvas calls it.
  void PaintVisible(GraphicsContext& ctx, const Rect& visible);

 protected:
  TextArea() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

  bool MayChange(TextRange range, const std::u16string& replacement) override;
  void TextDidChange(TextRange replaced, int64_t inserted) override;
  void SelectionDidChange() override;
  bool Secure() const override { return m_traits.secure; }
  View* EditView() override { return this; }

 private:
  struct Para {
    int64_t start = 0;
    int64_t length = 0;  // without the line break
    double top = 0;
    Size size;
    mutable std::shared_ptr<TextLayout> layout;
    mutable uint64_t used = 0;
  };
  double WrapWidth() const;
  TextStyle Style() const;
  const TextLayout& LayoutOf(const Para& para) const;
  // The paragraphs of text[from, to) (to a line break's end), measured.
  std::vector<Para> Split(int64_t from, int64_t to) const;
  void Rebuild();
  void Restack(size_t from);
  size_t ParaAt(int64_t offset) const;
  size_t ParaAtY(double y) const;
  void Evict() const;
  // dirty: what to paint again (content coordinates); all when none.
  void UpdateContent(std::optional<Rect> dirty = std::nullopt);
  Rect MarksBand(TextRange selection, TextRange marked) const;
  // The band of the marks painted last and of the current ones; the current
  // ones count as painted from now on.
  Rect TakeMarksBand();
  void RevealCaret();
  void PlaceCanvas();

  TextFont m_font = SystemFont(17);
  Color m_color = Color::Black();
  TextAlignment m_alignment = TextAlignment::kLeft;
  bool m_wraps = true;
  bool m_editable = true;
  std::string m_placeholder;
  std::optional<Color> m_placeholderColor;
  TextTraits m_traits;
  Weak<TextAreaDelegate> m_textDelegate;
  std::shared_ptr<View> m_inputAccessory;
  std::vector<Para> m_paras;
  double m_laidWidth = -1;
  double m_widest = 0;
  mutable uint64_t m_stamp = 0;
  mutable size_t m_cached = 0;
  std::shared_ptr<View> m_content;
  Rect m_ownContentFrame;
  TextRange m_shownSelection{0, 0};
  TextRange m_shownMarked;
  std::shared_ptr<View> m_canvas;
};

}  // namespace platform::ui
