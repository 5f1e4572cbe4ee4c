/*
 * Lays out a string as one clipped line, draws it shifted sideways so that the caret stays
 * visible, and reports focus and text changes to a delegate, action listeners and the notification
 * hub. LineLayout builds the line on demand and caches it; measuring, hit testing and drawing
 * share that cache. Edits arrive from TextEditing through MayChange, TextDidChange and
 * SelectionDidChange. A change to the shown text or its font must drop the layout before
 * KeepCaretVisible runs, since that measures the line to set the scroll offset LineOrigin uses.
 */
#include "platform/ui/TextField.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"

namespace platform::ui {

namespace {
constexpr char16_t kBullet = u'\u2022';
// Room kept between the caret and the line's ends when it scrolls.
constexpr double kCaretMargin = 2;
}  // namespace

std::shared_ptr<TextField> TextField::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto field = Make<TextField>();
  field->SetFrame(frame);
  return field;
}

void TextField::DidInit() {
  Control::DidInit();
  AddEditingGestures();
}

void TextField::SetText(const std::string& text) { SetText16(Utf16FromUtf8(text, "TextField")); }

void TextField::SetText16(std::u16string text) {
  PLATFORM_MAIN_ONLY();
  // Setting the same text leaves the caret where it is, unless a composition has to be ended.
  if (text == m_text && !m_marked.Found()) return;
  ResetText(std::move(text));
  m_layout.reset();
  KeepCaretVisible();
  InvalidateDrawing();
}

std::u16string TextField::DisplayText() const {
  // One bullet per code unit keeps offsets in the layout equal to offsets in m_text, so carets and
  // selections need no conversion.
  return Secure() ? std::u16string(m_text.size(), kBullet) : m_text;
}

void TextField::SetPlaceholder(std::string placeholder, std::optional<Color> color) {
  m_placeholder = std::move(placeholder);
  m_placeholderColor = color;
  InvalidateDrawing();
}

void TextField::SetFont(const TextFont& font) {
  m_font = font;
  m_layout.reset();
  KeepCaretVisible();
  InvalidateDrawing();
}

void TextField::SetTextColor(Color color) {
  m_color = color;
  // The colour is passed in when drawing, so the layout can stay.
  InvalidateDrawing();
}

void TextField::SetAlignment(TextAlignment alignment) {
  m_alignment = alignment;
  InvalidateDrawing();
}

void TextField::SetSecure(bool secure) {
  if (m_traits.secure == secure) return;
  m_traits.secure = secure;
  m_layout.reset();
  InvalidateDrawing();
}

void TextField::SetCentresVertically(bool centred) {
  m_centred = centred;
  InvalidateDrawing();
}

void TextField::SetClearButtonMode(ClearButtonMode mode) {
  m_clearMode = mode;
  InvalidateDrawing();
}

void TextField::SetTraits(const TextTraits& traits) {
  bool secure = traits.secure != m_traits.secure;
  m_traits = traits;
  // Of the traits, only secrecy alters the shown string, so only that drops the layout.
  if (secure) m_layout.reset();
  InvalidateDrawing();
}

void TextField::SetHorizontalPadding(double padding) {
  m_padX = std::max(0.0, padding);
  KeepCaretVisible();
  InvalidateDrawing();
}

void TextField::SetFrame(const Rect& frame) {
  Control::SetFrame(frame);
  KeepCaretVisible();
}

void TextField::SetShrinksToFit(bool shrinks) {
  m_shrinks = shrinks;
  m_layout.reset();
  InvalidateDrawing();
}

void TextField::SetMinimumFontSize(double size) {
  m_minimumFontSize = std::max(0.0, size);
  m_layout.reset();
  InvalidateDrawing();
}

double TextField::LineLayoutFontSize() const {
  // Called for its side effect: it brings m_layoutSize up to date.
  LineLayout();
  return m_layoutSize;
}

const TextLayout& TextField::LineLayout() const {
  // A shrinking field fits its text again when its width changed.
  double width = m_shrinks ? std::max(0.0, TextRect().width - kCaretMargin) : -1;
  // A field that does not shrink uses -1 as its width, so resizing it never drops the layout. For
  // a shrinking field the clear button's coming or going also changes the width and forces a new
  // fit.
  if (m_layout && width != m_layoutWidth) m_layout.reset();
  if (!m_layout) {
    TextStyle style;
    style.font = m_font;
    style.lineBreak = LineBreak::kClip;
    std::string text = Utf8FromUtf16(DisplayText());
    // With a minimum size of 0 no fitting takes place and the font keeps its own size.
    if (m_shrinks && m_minimumFontSize > 0 && !text.empty())
      style.font.size = TextLayout::FittingFontSize(text, style, width, m_minimumFontSize);
    m_layoutWidth = width;
    m_layoutSize = style.font.size;
    m_layout.emplace(std::move(text), style);
  }
  return *m_layout;
}

bool TextField::ClearButtonShown() const {
  if (m_text.empty()) return false;
  switch (m_clearMode) {
    case ClearButtonMode::kNever: return false;
    case ClearButtonMode::kWhileEditing: return HasFocus();
    case ClearButtonMode::kUnlessEditing: return !HasFocus();
    case ClearButtonMode::kAlways: return true;
  }
  // Reached only by a value outside the enumeration.
  return false;
}

Rect TextField::ClearButtonRect() const {
  Rect b = Bounds();
  // The button sits 4 from the right edge, and TextRect gives up 8 more than its size, leaving 4
  // on either side. In a field 200 wide without padding, the text ends at 173 and the button spans
  // 177 to 196.
  return Rect(b.x + b.width - kClearButtonSize - 4, b.y + (b.height - kClearButtonSize) / 2, kClearButtonSize,
              kClearButtonSize);
}

Rect TextField::TextRect() const {
  Rect b = Bounds();
  b.x += m_padX;
  b.width = std::max(0.0, b.width - 2 * m_padX);
  if (ClearButtonShown()) b.width = std::max(0.0, b.width - kClearButtonSize - 8);
  return b;
}

Point TextField::LineOrigin() const {
  Rect r = TextRect();
  const TextLayout& layout = LineLayout();
  double lineHeight = layout.Lines().empty() ? 0 : layout.Lines().front().frame.height;
  double width = layout.Measure().width;
  double x = r.x - m_scrollX;
  // Alignment applies only to a line that fits; a longer one starts at the left, less the scroll.
  // In a width of 100, a line of 60 starts at 20 when centred and at 38 when right-aligned, which
  // keeps room for the caret.
  if (width + kCaretMargin <= r.width) {
    if (m_alignment == TextAlignment::kCenter) x = r.x + (r.width - width) / 2;
    if (m_alignment == TextAlignment::kRight) x = r.x + r.width - width - kCaretMargin;
  }
  double y = m_centred ? r.y + (r.height - lineHeight) / 2 : r.y;
  return Point{x, y};
}

void TextField::KeepCaretVisible() {
  Rect r = TextRect();
  const TextLayout& layout = LineLayout();
  double width = layout.Measure().width;
  if (width + kCaretMargin <= r.width) {
    m_scrollX = 0;
    return;
  }
  // For a selection it is the far end that is kept in view.
  double caret = layout.CaretRect(m_selection.Found() ? m_selection.End() : 0).x;
  // With a line of 250 in a width of 100, a caret at 180 scrolls to 82, putting it 2 inside the
  // right edge. Moving it back to 50 then scrolls to 50.
  if (caret - m_scrollX > r.width - kCaretMargin) m_scrollX = caret - r.width + kCaretMargin;
  if (caret - m_scrollX < 0) m_scrollX = caret;
  // Pulls the line back after a deletion, so that no empty room is left at its right; in the same
  // example the limit is 152.
  m_scrollX = std::clamp(m_scrollX, 0.0, std::max(0.0, width + kCaretMargin - r.width));
}

Rect TextField::CaretRect(int64_t offset) const {
  Rect c = LineLayout().CaretRect(offset);
  Point o = LineOrigin();
  return Rect(c.x + o.x - kCaretWidth / 2, c.y + o.y, kCaretWidth, c.height);
}

int64_t TextField::OffsetAtPoint(Point point) const {
  Point o = LineOrigin();
  int64_t offset = LineLayout().OffsetAtPoint({point.x - o.x, point.y - o.y});
  // A secure cluster of several units shows several bullets, and a point may land between them, so
  // the offset moves back to the cluster's start.
  return GraphemeStart(m_text, offset);
}

bool TextField::MayChange(TextRange range, const std::u16string& replacement) {
  // No delegate, or one that does not answer, allows the edit.
  if (auto delegate = m_delegate.Lock()) return delegate->ShouldChange(*this, range, replacement).value_or(true);
  return true;
}

void TextField::TextDidChange(TextRange, int64_t) {
  // Apply has already stored the new text and selection, so the scroll is worked out from the new
  // line and caret before listeners are told.
  m_layout.reset();
  KeepCaretVisible();
  InvalidateDrawing();
  // Holds the field while listeners run, as one of them may let go of it.
  auto self = Self<TextField>();
  SendActions(control_event::kEditingChanged);
  NotificationHub::Default()->Post(notify::kTextFieldDidChange, self);
}

void TextField::SelectionDidChange() {
  KeepCaretVisible();
  InvalidateDrawing();
}

void TextField::InsertReturn() {
  PLATFORM_MAIN_ONLY();
  auto self = Self<TextField>();
  if (auto delegate = m_delegate.Lock())
    if (!delegate->ShouldReturn(*this).value_or(true)) return;
  // Focus is not given up here; that is left to the listeners.
  SendActions(control_event::kEditingDidEndOnExit);
}

bool TextField::TakeFocus() {
  PLATFORM_MAIN_ONLY();
  if (HasFocus()) return true;
  if (!CanTakeFocus()) return false;
  auto self = Self<TextField>();
  if (auto delegate = m_delegate.Lock())
    if (!delegate->ShouldBeginEditing(*this).value_or(true)) return false;
  // The delegate is asked before focus moves and told only once it has moved; a refusal by either
  // side reports nothing.
  if (!Control::TakeFocus()) return false;
  KeepCaretVisible();
  InvalidateDrawing();
  SendActions(control_event::kEditingDidBegin);
  // Locked again, since the actions just sent may have released or replaced the delegate.
  if (auto delegate = m_delegate.Lock()) delegate->DidBeginEditing(*this);
  return true;
}

bool TextField::ReleaseFocus() {
  PLATFORM_MAIN_ONLY();
  if (!HasFocus()) return Control::ReleaseFocus();
  auto self = Self<TextField>();
  if (auto delegate = m_delegate.Lock())
    if (!delegate->ShouldEndEditing(*this).value_or(true)) return false;
  // Ends the composition while the field still has focus, so its change event comes before
  // did-end.
  UnmarkText();
  Control::ReleaseFocus();
  InvalidateDrawing();
  SendActions(control_event::kEditingDidEnd);
  if (auto delegate = m_delegate.Lock()) delegate->DidEndEditing(*this);
  return true;
}

void TextField::Clear() {
  if (auto delegate = m_delegate.Lock())
    if (!delegate->ShouldClear(*this).value_or(true)) return;
  // Runs before the replacement, so a delegate hears of editing beginning before it is asked about
  // the change.
  TakeFocus();
  ReplaceRange(TextRange{0, static_cast<int64_t>(m_text.size())}, std::u16string());
}

void TextField::TapAt(Point p) {
  if (!Enabled()) return;
  // Checked first, so that a tap on the button clears the text and does not place the caret.
  if (ClearButtonShown() && ClearButtonRect().Contains(p)) {
    Clear();
    return;
  }
  TextEditing::TapAt(p);
}

void TextField::PressAt(Point p) {
  if (Enabled()) TextEditing::PressAt(p);
}

Size TextField::PreferredSize(Size) const {
  const TextLayout& layout = LineLayout();
  // Without a line the height is estimated from the font: size 17 gives 20.4, rounded up to 21,
  // plus 8 makes 29.
  double h = layout.Lines().empty() ? m_font.size * 1.2 : layout.Lines().front().frame.height;
  return Size{layout.Measure().width + kCaretMargin, std::ceil(h) + 8};
}

void TextField::Draw(GraphicsContext& ctx, const Rect&) {
  Rect r = TextRect();
  const bool focused = HasFocus();
  ctx.SaveGState();
  // Keeps a scrolled line out of the padding and from under the clear button.
  ctx.ClipToRect(r);
  Point origin = LineOrigin();
  if (m_text.empty() && !m_placeholder.empty()) {
    TextStyle style;
    style.font = m_font;
    style.lineBreak = LineBreak::kClip;
    TextLayout placeholder(m_placeholder, style);
    double lineHeight = placeholder.Lines().empty() ? 0 : placeholder.Lines().front().frame.height;
    double width = placeholder.Measure().width;
    double x = m_alignment == TextAlignment::kCenter ? r.x + (r.width - width) / 2
               : m_alignment == TextAlignment::kRight ? r.x + r.width - width - kCaretMargin
                                                      : r.x;
    placeholder.Draw(ctx, {x, m_centred ? r.y + (r.height - lineHeight) / 2 : r.y},
                     m_placeholderColor.value_or(DefaultPlaceholderColor()));
  }
  const TextLayout& layout = LineLayout();
  // The selection goes under the glyphs, the caret and underline over them. Selection and caret
  // show only with focus.
  if (focused) PaintSelection(ctx, layout, origin, 0, m_selection);
  layout.Draw(ctx, origin, m_color, r);
  PaintCaretAndMarks(ctx, layout, origin, 0, m_selection, m_marked, focused, m_color);
  ctx.RestoreGState();
  // Drawn after the clip is restored, because the button lies outside the text rectangle.
  if (ClearButtonShown()) {
    Rect c = ClearButtonRect();
    ctx.SaveGState();
    ctx.SetFillColor(Color(0.75, 0.75, 0.78, 1));
    ctx.FillEllipseInRect(c);
    ctx.SetStrokeColor(Color::White());
    ctx.SetLineWidth(1.5);
    // Each arm of the cross reaches k / 1.5, about 3.7, from the centre both ways, well inside the
    // circle's radius of 9.5.
    const double k = 5.5;
    Point m{c.x + c.width / 2, c.y + c.height / 2};
    ctx.BeginPath();
    ctx.MoveToPoint({m.x - k / 1.5, m.y - k / 1.5});
    ctx.AddLineToPoint({m.x + k / 1.5, m.y + k / 1.5});
    ctx.MoveToPoint({m.x + k / 1.5, m.y - k / 1.5});
    ctx.AddLineToPoint({m.x - k / 1.5, m.y + k / 1.5});
    ctx.StrokePath();
    ctx.RestoreGState();
  }
}

}  // namespace platform::ui
