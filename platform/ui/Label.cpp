#include "platform/ui/Label.h"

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
  if (text == m_text) return;
  m_text = std::move(text);
  InvalidateDrawing();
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
  return TextLayout::MeasureText(m_text, m_style, fitting.width);
}

void Label::Draw(GraphicsContext& ctx, const Rect& /*dirty*/) {
  if (m_text.empty()) return;
  Rect bounds = Bounds();
  TextLayout layout(m_text, m_style, bounds.width);
  Size size = layout.Measure();
  Point origin{bounds.x, bounds.y + (bounds.height - size.height) / 2};
  if (m_shadowColor)
    layout.Draw(ctx, {origin.x + m_shadowOffset.width, origin.y + m_shadowOffset.height}, *m_shadowColor);
  layout.Draw(ctx, origin, m_highlighted && m_highlightedColor ? *m_highlightedColor : m_color);
}

}  // namespace platform::ui
