#include "platform/ui/Label.h"

#include <algorithm>

#include "platform/foundation/MainThread.h"

namespace platform::ui {

std::shared_ptr<Label> Label::Create(const Rect& frame, std::string text) {
  PLATFORM_MAIN_ONLY();
  auto label = Make<Label>();
  label->SetFrame(frame);
  label->SetText(std::move(text));
  return label;
}

void Label::DidInit() {
  View::DidInit();
  SetInteractive(false);
}

void Label::SetText(std::string text) {
  if (text == m_text && m_spans.empty()) return;
  m_text = std::move(text);
  m_spans.clear();
  InvalidateDrawing();
}

void Label::SetStyledText(std::string text, std::vector<TextSpan> spans) {
  m_text = std::move(text);
  m_spans = std::move(spans);
  InvalidateDrawing();
}

void Label::SetMinimumScale(double scale) {
  m_minimumScale = scale > 0 && scale < 1 ? scale : 0;
  InvalidateDrawing();
}

void Label::SetMinimumFontSize(double size) {
  m_minimumFontSize = size > 0 ? size : 0;
  InvalidateDrawing();
}

bool Label::Shrinks() const { return m_style.maxLines == 1 && (m_minimumScale > 0 || m_minimumFontSize > 0); }

double Label::ShownFontSize() const {
  if (!Shrinks() || m_text.empty()) return m_style.font.size;
  double floor = std::max(m_minimumScale > 0 ? m_style.font.size * m_minimumScale : 0.0, m_minimumFontSize);
  return TextLayout::FittingFontSize(m_text, m_style, TextRect().width, floor, m_spans);
}

TextLayout Label::ShownLayout() const {
  Rect bounds = TextRect();
  if (!Shrinks()) return TextLayout(m_text, m_style, bounds.width, m_spans);
  TextStyle style = m_style;
  double size = ShownFontSize();
  style.font.size = size;
  // Shrunk text stays on its line; what still does not fit is cut at the tail.
  style.lineBreak = LineBreak::kTruncateTail;
  return TextLayout(m_text, style, bounds.width, TextLayout::ScaledSpans(m_spans, size / m_style.font.size));
}

void Label::SetFont(const TextFont& font) {
  m_style.font = font;
  InvalidateDrawing();
}

void Label::SetTextColor(Color color) {
  m_color = color;
  InvalidateDrawing();
}

void Label::SetHighlightedTextColor(std::optional<Color> color) {
  m_highlightedColor = color;
  InvalidateDrawing();
}

void Label::SetHighlighted(bool highlighted) {
  if (m_highlighted == highlighted) return;
  m_highlighted = highlighted;
  InvalidateDrawing();
}

void Label::SetAlignment(TextAlignment alignment) {
  m_style.alignment = alignment;
  InvalidateDrawing();
}

void Label::SetLineBreak(ui::LineBreak mode) {
  m_style.lineBreak = mode;
  InvalidateDrawing();
}

void Label::SetLines(int lines) {
  m_style.maxLines = lines < 0 ? 0 : lines;
  InvalidateDrawing();
}

void Label::SetShadowColor(std::optional<Color> color) {
  m_shadowColor = color;
  InvalidateDrawing();
}

void Label::SetShadowOffset(Size offset) {
  m_shadowOffset = offset;
  InvalidateDrawing();
}

Size Label::PreferredSize(Size fitting) const {
  return TextLayout(m_text, m_style, fitting.width, m_spans).Measure();
}

void Label::Draw(GraphicsContext& ctx, const Rect& /*dirty*/) {
  if (m_text.empty()) return;
  Rect bounds = TextRect();
  TextLayout layout = ShownLayout();
  Size size = layout.Measure();
  Point origin{bounds.x, bounds.y + (bounds.height - size.height) / 2};
  bool spanColors = std::any_of(m_spans.begin(), m_spans.end(), [](const TextSpan& s) { return s.color.has_value(); });
  // A shadow and the highlight colour cover every run alike.
  auto plain = [&]() -> TextLayout {
    if (!spanColors) return layout;
    std::vector<TextSpan> spans = m_spans;
    for (TextSpan& span : spans) span.color.reset();
    TextStyle style = m_style;
    if (Shrinks()) {
      style.font.size = ShownFontSize();
      style.lineBreak = LineBreak::kTruncateTail;
      spans = TextLayout::ScaledSpans(spans, style.font.size / m_style.font.size);
    }
    return TextLayout(m_text, style, bounds.width, spans);
  };
  if (m_shadowColor)
    plain().Draw(ctx, {origin.x + m_shadowOffset.width, origin.y + m_shadowOffset.height}, *m_shadowColor);
  if (m_highlighted && m_highlightedColor)
    plain().Draw(ctx, origin, *m_highlightedColor);
  else
    layout.Draw(ctx, origin, m_color);
}

}  // namespace platform::ui
