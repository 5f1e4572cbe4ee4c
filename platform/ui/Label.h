#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/View.h"

namespace platform::ui {

// Shows text in one font and colour (or styled: byte ranges in their own
// fonts and colours), laid out to its width and centred vertically; one
// line by default, the end cut with an ellipsis. A one-line label may
// shrink its text to fit its width, down to a minimum scale of its font or
// a minimum font size (the larger floor holds); text too wide even then is
// cut at the tail. A shadow colour draws the text once more behind itself
// at the shadow offset.
// Main thread only. Held like any view.
class Label : public View {
 public:
  static std::shared_ptr<Label> Create(const Rect& frame = {}, std::string text = {});

  const std::string& Text() const { return m_text; }
  // Plain text: drops the styled ranges.
  void SetText(std::string text);
  void SetStyledText(std::string text, std::vector<TextSpan> spans);
  const std::vector<TextSpan>& Spans() const { return m_spans; }
  // Shrinking: a scale in (0, 1) or a font size above 0 turns it on.
  double MinimumScale() const { return m_minimumScale; }
  void SetMinimumScale(double scale);
  double MinimumFontSize() const { return m_minimumFontSize; }
  void SetMinimumFontSize(double size);
  // The font size the text is drawn at in the current bounds.
  double ShownFontSize() const;
  // The layout drawn in the current bounds.
  TextLayout ShownLayout() const;
  const TextFont& Font() const { return m_style.font; }
  void SetFont(const TextFont& font);
  Color TextColor() const { return m_color; }
  void SetTextColor(Color color);
  std::optional<Color> HighlightedTextColor() const { return m_highlightedColor; }
  void SetHighlightedTextColor(std::optional<Color> color);
  bool Highlighted() const { return m_highlighted; }
  void SetHighlighted(bool highlighted);
  TextAlignment Alignment() const { return m_style.alignment; }
  void SetAlignment(TextAlignment alignment);
  ui::LineBreak LineBreak() const { return m_style.lineBreak; }
  void SetLineBreak(ui::LineBreak mode);
  // 0 for as many as fit.
  int Lines() const { return m_style.maxLines; }
  void SetLines(int lines);
  std::optional<Color> ShadowColor() const { return m_shadowColor; }
  void SetShadowColor(std::optional<Color> color);
  Size ShadowOffset() const { return m_shadowOffset; }
  void SetShadowOffset(Size offset);

  // The text's size at the label's width limit (none when fitting.width is 0).
  Size PreferredSize(Size fitting) const override;
  void Layout() override;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override;
  // Around the glyphs Draw drew last (a subclass that draws more in Draw
  // widens it).
  Rect InkReach() const override { return m_inkReach; }

  // Clears the text (and its styled ranges) for a view being reused, whose
  // owner sets its contents again before the next layout pass: the label
  // is drawn again at that pass only when it then looks other than its
  // backing shows (a list row coming into view with the text the reused
  // row had keeps its picture).
  void ClearForReuse();

 protected:
  Label() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  // Where the text is laid out and drawn: the bounds unless a subclass
  // insets it.
  virtual Rect TextRect() const { return Bounds(); }

 private:
  bool Shrinks() const;
  // Everything the drawing depends on.
  struct Look {
    std::string text;
    std::vector<TextSpan> spans;
    TextStyle style;
    Color color;
    std::optional<Color> highlightedColor;
    bool highlighted = false;
    std::optional<Color> shadowColor;
    Size shadowOffset;
    double minimumScale = 0, minimumFontSize = 0;
    Rect bounds, textRect;
    bool operator==(const Look& o) const;
  };
  Look CurrentLook() const;
  // Invalidates the drawing, unless the decision waits for the layout pass.
  void Changed();
  // The layout drawn in the current bounds, shared with other labels
  // showing the same text in the same style and width.
  std::shared_ptr<const TextLayout> Shown() const;
  std::string m_text;
  std::vector<TextSpan> m_spans;
  double m_minimumScale = 0;
  double m_minimumFontSize = 0;
  TextStyle m_style{SystemFont(17), TextAlignment::kLeft, ui::LineBreak::kTruncateTail, 1};
  Color m_color = Color::Black();
  std::optional<Color> m_highlightedColor;
  bool m_highlighted = false;
  std::optional<Color> m_shadowColor;
  Size m_shadowOffset{0, -1};
  // What the backing shows when known; whether a reuse left the decision
  // to draw to the layout pass.
  std::optional<Look> m_drawn;
  bool m_lookPending = false;
  Rect m_inkReach = Rect::Infinite();
};

}  // namespace platform::ui
