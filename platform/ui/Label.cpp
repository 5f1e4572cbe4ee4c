/*
 * Draws a text with optional styled spans, a shadow and a highlight colour, and avoids redrawing
 * what is already on screen. Setters store their value and invalidate the drawing, except between
 * ClearForReuse and the next Layout: then the decision waits until Layout can compare the current
 * look with the one last drawn in full. Draw records that look, along with the area its ink may
 * reach. A one-line label with a minimum scale or size may shrink its font, which is worked out
 * afresh whenever the layout is needed.
 */
#include "platform/ui/Label.h"

#include <algorithm>

#include "platform/foundation/MainThread.h"

namespace platform::ui {
namespace {

// Points around Pango's ink box of a text where its drawn glyphs may still
// leave ink (antialiased and hinted outlines).
constexpr double kInkMargin = 2;

}  // namespace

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

void Label::Changed() {
  if (!m_lookPending) InvalidateDrawing();
}

void Label::ClearForReuse() {
  // Cleared directly, because SetText would invalidate the drawing at once and defeat the later
  // comparison.
  m_text.clear();
  m_spans.clear();
  if (m_lookPending) return;
  m_lookPending = true;
  InvalidateLayout();
}

// Everything that affects the drawing has to be in here and in the comparison below; a property
// left out would let a reused label keep a stale picture.
Label::Look Label::CurrentLook() const {
  return Look{m_text,  m_spans,         m_style,          m_color,       m_highlightedColor, m_highlighted,
              m_shadowColor, m_shadowOffset, m_minimumScale, m_minimumFontSize, Bounds(), TextRect()};
}

bool Label::Look::operator==(const Look& o) const {
  auto sameSpan = [](const TextSpan& a, const TextSpan& b) {
    return a.start == b.start && a.length == b.length && a.font == b.font && a.color == b.color;
  };
  // This form of std::equal also compares the lengths, so a differing number of spans counts as
  // different.
  return text == o.text && std::equal(spans.begin(), spans.end(), o.spans.begin(), o.spans.end(), sameSpan) &&
         style.font == o.style.font && style.alignment == o.style.alignment && style.lineBreak == o.style.lineBreak &&
         style.maxLines == o.style.maxLines && color == o.color && highlightedColor == o.highlightedColor &&
         highlighted == o.highlighted && shadowColor == o.shadowColor && shadowOffset == o.shadowOffset &&
         minimumScale == o.minimumScale && minimumFontSize == o.minimumFontSize && bounds == o.bounds &&
         textRect == o.textRect;
}

void Label::Layout() {
  View::Layout();
  if (!m_lookPending) return;
  // From here on setters invalidate at once again.
  m_lookPending = false;
  // The backing already shows this look (a reused row showing the same
  // text again): nothing to draw.
  if (!Layer()->Backing() || !m_drawn || !(*m_drawn == CurrentLook())) InvalidateDrawing();
}

void Label::SetText(std::string text) {
  // Equal text is not enough to return early: plain text must also drop the spans of an earlier
  // styled text.
  if (text == m_text && m_spans.empty()) return;
  m_text = std::move(text);
  m_spans.clear();
  Changed();
}

void Label::SetStyledText(std::string text, std::vector<TextSpan> spans) {
  m_text = std::move(text);
  m_spans = std::move(spans);
  Changed();
}

void Label::SetMinimumScale(double scale) {
  // Only values strictly between 0 and 1 count; 1, 1.5, -1 and NaN all become 0, which turns
  // scaling off.
  m_minimumScale = scale > 0 && scale < 1 ? scale : 0;
  Changed();
}

void Label::SetMinimumFontSize(double size) {
  m_minimumFontSize = size > 0 ? size : 0;
  Changed();
}

bool Label::Shrinks() const { return m_style.maxLines == 1 && (m_minimumScale > 0 || m_minimumFontSize > 0); }

double Label::ShownFontSize() const {
  if (!Shrinks() || m_text.empty()) return m_style.font.size;
  // The stricter limit wins: a font of 20 with scale 0.5 and minimum size 12 may shrink to 12, not
  // 10.
  double floor = std::max(m_minimumScale > 0 ? m_style.font.size * m_minimumScale : 0.0, m_minimumFontSize);
  return TextLayout::FittingFontSize(m_text, m_style, TextRect().width, floor, m_spans);
}

TextLayout Label::ShownLayout() const { return *Shown(); }

// The layout as drawn. Without shrinking it uses the label's own style and line break mode.
std::shared_ptr<const TextLayout> Label::Shown() const {
  Rect bounds = TextRect();
  if (!Shrinks()) return TextLayout::Shared(m_text, m_style, bounds.width, m_spans);
  TextStyle style = m_style;
  double size = ShownFontSize();
  style.font.size = size;
  // Shrunk text stays on its line; what still does not fit is cut at the tail.
  style.lineBreak = LineBreak::kTruncateTail;
  // Span fonts shrink by the same ratio as the base font: 20 shown at 15 scales them by 0.75.
  return TextLayout::Shared(m_text, style, bounds.width, TextLayout::ScaledSpans(m_spans, size / m_style.font.size));
}

void Label::SetFont(const TextFont& font) {
  m_style.font = font;
  Changed();
}

void Label::SetTextColor(Color color) {
  m_color = color;
  Changed();
}

void Label::SetHighlightedTextColor(std::optional<Color> color) {
  m_highlightedColor = color;
  Changed();
}

void Label::SetHighlighted(bool highlighted) {
  if (m_highlighted == highlighted) return;
  m_highlighted = highlighted;
  Changed();
}

void Label::SetAlignment(TextAlignment alignment) {
  m_style.alignment = alignment;
  Changed();
}

void Label::SetLineBreak(ui::LineBreak mode) {
  m_style.lineBreak = mode;
  Changed();
}

void Label::SetLines(int lines) {
  // Negative counts become 0.
  m_style.maxLines = lines < 0 ? 0 : lines;
  Changed();
}

void Label::SetShadowColor(std::optional<Color> color) {
  m_shadowColor = color;
  Changed();
}

void Label::SetShadowOffset(Size offset) {
  m_shadowOffset = offset;
  Changed();
}

// Measures at the full font size even when the label may shrink, so it asks for the room that
// makes shrinking needless. Only the width of fitting is used.
Size Label::PreferredSize(Size fitting) const {
  return TextLayout::Shared(m_text, m_style, fitting.width, m_spans)->Measure();
}

void Label::Draw(GraphicsContext& ctx, const Rect& dirty) {
  // What the backing shows, when all of it is drawn now.
  if (&ctx == Layer()->Backing()) {
    // A partial draw may leave older pixels beside new ones, so no look is recorded and the next
    // comparison asks for a redraw. This comes before the return for empty text, so that an empty
    // look is remembered too.
    if (dirty.Intersection(Bounds()) == Bounds())
      m_drawn = CurrentLook();
    else
      m_drawn.reset();
  }
  // Starts from nothing on each draw, so empty text leaves no reach behind.
  m_inkReach = Rect::Null();
  if (m_text.empty()) return;
  Rect bounds = TextRect();
  std::shared_ptr<const TextLayout> shown = Shown();
  const TextLayout& layout = *shown;
  Size size = layout.Measure();
  // Centred vertically: text 20 high in bounds of 40 starts 10 down. Text taller than the bounds
  // sticks out equally above and below.
  Point origin{bounds.x, bounds.y + (bounds.height - size.height) / 2};
  bool spanColors = std::any_of(m_spans.begin(), m_spans.end(), [](const TextSpan& s) { return s.color.has_value(); });
  // A shadow and the highlight colour cover every run alike.
  auto plain = [&]() -> std::shared_ptr<const TextLayout> {
    // Without span colours the layout at hand already serves.
    if (!spanColors) return shown;
    std::vector<TextSpan> spans = m_spans;
    for (TextSpan& span : spans) span.color.reset();
    TextStyle style = m_style;
    // Must shrink exactly as Shown does, or the shadow and highlighted text would not line up with
    // the normal text.
    if (Shrinks()) {
      style.font.size = ShownFontSize();
      style.lineBreak = LineBreak::kTruncateTail;
      spans = TextLayout::ScaledSpans(spans, style.font.size / m_style.font.size);
    }
    return TextLayout::Shared(m_text, style, bounds.width, spans);
  };
  auto draw = [&](const TextLayout& text, Point at, Color color) {
    text.Draw(ctx, at, color);
    // The negative inset grows the ink box by 2 on each side, and the union covers both shadow and
    // text.
    m_inkReach = m_inkReach.Union(text.InkBox().Offset(at.x, at.y).Inset(-kInkMargin, -kInkMargin));
  };
  // Drawn first so that the text lies over it.
  if (m_shadowColor) draw(*plain(), {origin.x + m_shadowOffset.width, origin.y + m_shadowOffset.height}, *m_shadowColor);
  // A highlighted label without a highlight colour keeps its normal and span colours.
  if (m_highlighted && m_highlightedColor)
    draw(*plain(), origin, *m_highlightedColor);
  else
    draw(layout, origin, m_color);
}

}  // namespace platform::ui
