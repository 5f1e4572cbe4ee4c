/*
 * Edits and paints text as a stack of paragraphs split at newlines, each with its start offset,
 * size and top. Rebuild measures them all, while TextDidChange measures just those an edit touched
 * and shifts the rest; both end in UpdateContent, which sizes the scrolled content and invalidates
 * the canvas. The canvas then calls back into PaintVisible for the part on show. Text layouts are
 * a cache filled by LayoutOf, marked with m_stamp and trimmed by Evict. Offsets count UTF-16 units
 * in m_text, and paragraph tops leave out kPadY.
 */
#include "platform/ui/TextArea.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"

namespace platform::ui {

namespace {

// The view the area's visible text is painted into: as large as the area,
// following its content offset.
class TextAreaCanvas : public View {
 public:
  // Weak, so the canvas does not keep the area alive; Draw does nothing once the area is gone.
  Weak<TextArea> area;
  void Draw(GraphicsContext& ctx, const Rect& dirty) override {
    auto owner = area.Lock();
    if (!owner) return;
    Rect b = Bounds();
    Rect f = Frame();
    ctx.SaveGState();
    // Maps the canvas's bounds space to the area's content space. With b.y 0 and f.y 300, content
    // at y 320 lands at canvas y 20, and a dirty y of 20 is passed on as 320.
    ctx.TranslateCTM(b.x - f.x, b.y - f.y);
    owner->PaintVisible(ctx, Rect(dirty.x - b.x + f.x, dirty.y - b.y + f.y, dirty.width, dirty.height));
    ctx.RestoreGState();
  }

 protected:
  TextAreaCanvas() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace

std::shared_ptr<TextArea> TextArea::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto area = Make<TextArea>();
  area->SetFrame(frame);
  return area;
}

void TextArea::DidInit() {
  ScrollView::DidInit();
  m_content = View::Create();
  m_content->SetInteractive(false);
  // Noted before Rebuild, so that UpdateContent takes the content view as sized by the area and
  // not by its owner.
  m_ownContentFrame = m_content->Frame();
  AddChild(m_content);
  auto canvas = Make<TextAreaCanvas>();
  canvas->area = WeakSelf<TextArea>();
  canvas->SetInteractive(false);
  m_canvas = canvas;
  AddChild(m_canvas);
  AddEditingGestures();
  Rebuild();
}

void TextArea::SetText(const std::string& text) { SetText16(Utf16FromUtf8(text, "TextArea")); }

void TextArea::SetText16(std::u16string text) {
  PLATFORM_MAIN_ONLY();
  ResetText(std::move(text));
  Rebuild();
  if (HasFocus()) RevealCaret();
}

void TextArea::SetFont(const TextFont& font) {
  m_font = font;
  Rebuild();
}

void TextArea::SetTextColor(Color color) {
  m_color = color;
  m_canvas->InvalidateDrawing();
}

void TextArea::SetAlignment(TextAlignment alignment) {
  m_alignment = alignment;
  Rebuild();
}

void TextArea::SetWraps(bool wraps) {
  if (m_wraps == wraps) return;
  m_wraps = wraps;
  Rebuild();
}

void TextArea::SetPlaceholder(std::string placeholder, std::optional<Color> color) {
  m_placeholder = std::move(placeholder);
  m_placeholderColor = color;
  m_canvas->InvalidateDrawing();
}

double TextArea::WrapWidth() const {
  if (!m_wraps) return 0;
  const Insets& inset = ContentInset();
  // The floor of 1 keeps a very narrow area from returning 0, the width used when not wrapping.
  return std::max(1.0, Bounds().width - inset.left - inset.right - 2 * kPadX);
}

TextStyle TextArea::Style() const {
  TextStyle style;
  style.font = m_font;
  style.alignment = m_alignment;
  style.lineBreak = m_wraps ? LineBreak::kWordWrap : LineBreak::kClip;
  return style;
}

const TextLayout& TextArea::LayoutOf(const Para& para) const {
  // Stamped on a cache hit too, which is what saves the layout from the next Evict. The returned
  // reference lasts only while para.layout does, so don't hold it across an Evict under a newer
  // stamp.
  para.used = m_stamp;
  if (!para.layout) {
    para.layout = std::make_shared<TextLayout>(
        Utf8FromUtf16(m_text.data() + para.start, static_cast<size_t>(para.length)), Style(), WrapWidth());
    ++m_cached;
  }
  return *para.layout;
}

// Cuts whole paragraphs from m_text, starting at from (which must be a paragraph's start) until
// one reaches to or the text's end. Lengths leave out the newline. There is at least one
// paragraph, even for empty text, and "a\n" gives two: start 0 length 1, then start 2 length 0.
std::vector<TextArea::Para> TextArea::Split(int64_t from, int64_t to) const {
  std::vector<Para> out;
  int64_t start = from;
  while (true) {
    int64_t end = start;
    const auto size = static_cast<int64_t>(m_text.size());
    while (end < size && m_text[static_cast<size_t>(end)] != u'\n') ++end;
    Para para;
    para.start = start;
    para.length = end - start;
    para.size = LayoutOf(para).Measure();
    out.push_back(std::move(para));
    if (end >= to || end >= size) break;
    start = end + 1;
  }
  return out;
}

// Relies on the tops before from being right already.
void TextArea::Restack(size_t from) {
  double top = from == 0 ? 0 : m_paras[from - 1].top + m_paras[from - 1].size.height;
  for (size_t i = from; i < m_paras.size(); ++i) {
    m_paras[i].top = top;
    top += m_paras[i].size.height;
  }
  // Taken over all paragraphs again, since an edit may have shortened or removed the widest.
  m_widest = 0;
  for (const Para& p : m_paras) m_widest = std::max(m_widest, p.size.width);
}

void TextArea::Rebuild() {
  m_laidWidth = Bounds().width;
  // Zeroed before Split, which counts each layout it makes.
  m_cached = 0;
  m_paras.clear();
  m_paras = Split(0, static_cast<int64_t>(m_text.size()));
  Restack(0);
  // Measuring laid every paragraph out; painting lays out again what it shows.
  ++m_stamp;
  // Up to kCachedParagraphs layouts stay; beyond that none carries the new stamp, so all of them
  // go.
  Evict();
  UpdateContent();
}

// Finds the last paragraph starting at or before offset. For "ab\ncd" the starts are 0 and 3, so
// offset 2, just before the newline, gives 0 and offset 3 gives 1.
size_t TextArea::ParaAt(int64_t offset) const {
  auto it = std::upper_bound(m_paras.begin(), m_paras.end(), offset,
                             [](int64_t o, const Para& p) { return o < p.start; });
  return it == m_paras.begin() ? 0 : static_cast<size_t>(it - m_paras.begin()) - 1;
}

size_t TextArea::ParaAtY(double y) const {
  auto it = std::upper_bound(m_paras.begin(), m_paras.end(), y, [](double v, const Para& p) { return v < p.top; });
  return it == m_paras.begin() ? 0 : static_cast<size_t>(it - m_paras.begin()) - 1;
}

size_t TextArea::CachedParagraphCount() const {
  return static_cast<size_t>(std::count_if(m_paras.begin(), m_paras.end(), [](const Para& p) { return p.layout; }));
}

void TextArea::Evict() const {
  if (m_cached <= kCachedParagraphs) return;
  // Keep what the last paint and edit used, drop the rest.
  m_cached = 0;
  // The count can stay above kCachedParagraphs when the current stamp alone used more than that.
  for (const Para& p : m_paras) {
    if (p.layout && p.used != m_stamp) p.layout.reset();
    if (p.layout) ++m_cached;
  }
}

Size TextArea::TextExtent() const {
  double height = m_paras.empty() ? 0 : m_paras.back().top + m_paras.back().size.height;
  // Wrapped text takes the full wrapping width however short its lines are, so the content does
  // not narrow with them.
  double width = m_wraps ? WrapWidth() : m_widest;
  return Size{std::ceil(width + 2 * kPadX), std::ceil(height + 2 * kPadY)};
}

void TextArea::UpdateContent(std::optional<Rect> dirty) {
  Size text = TextExtent();
  Rect content = m_content->Frame();
  // A content view the owner resized is a floor; one the area sized follows
  // the text, shrinking too.
  const bool owned = content == m_ownContentFrame;
  Rect frame(0, 0, text.width, text.height);
  // An owner's frame 500 high stays so for text needing 300, and grows to 700 for text needing
  // 700. m_ownContentFrame is left alone here, so the grown frame is not mistaken for one the area
  // chose.
  if (!owned) frame = content.Union(frame);
  if (frame != content) m_content->SetFrame(frame);
  if (owned) m_ownContentFrame = frame;
  SetContentSize(Size{frame.x + frame.width, frame.y + frame.height});
  PlaceCanvas();
  if (!dirty) {
    m_canvas->InvalidateDrawing();
    return;
  }
  // The canvas shows the content from the content offset.
  Rect f = m_canvas->Frame();
  m_canvas->InvalidateDrawing(Rect(dirty->x - f.x, dirty->y - f.y, dirty->width, dirty->height));
}

void TextArea::PlaceCanvas() {
  // m_canvas is null until DidInit sets it.
  if (!m_canvas) return;
  Rect b = Bounds();
  if (m_canvas->Frame() != b) m_canvas->SetFrame(b);
}

void TextArea::SetBounds(const Rect& bounds) {
  Rect old = Bounds();
  ScrollView::SetBounds(bounds);
  if (!m_canvas) return;
  PlaceCanvas();
  if (old.Origin() != bounds.Origin()) m_canvas->InvalidateDrawing();
  // Compared with the width last laid out rather than the old bounds, so a change put off here is
  // still seen by Layout. Scrolling alone moves the origin and wraps nothing again.
  if (std::abs(bounds.width - m_laidWidth) > 1e-9 && m_wraps) InvalidateLayout();
}

void TextArea::SetFrame(const Rect& frame) {
  ScrollView::SetFrame(frame);
  if (!m_canvas) return;
  PlaceCanvas();
  // Wraps at once, where SetBounds leaves it to Layout. Rebuild records the width, so a Layout
  // that follows at the same width does not repeat the work.
  if (std::abs(Bounds().width - m_laidWidth) > 1e-9 && m_wraps) Rebuild();
}

void TextArea::Layout() {
  ScrollView::Layout();
  if (std::abs(Bounds().width - m_laidWidth) > 1e-9 && m_wraps) Rebuild();
}

Rect TextArea::CaretRect(int64_t offset) const {
  offset = std::clamp<int64_t>(offset, 0, static_cast<int64_t>(m_text.size()));
  const Para& p = m_paras[ParaAt(offset)];
  Rect c = LayoutOf(p).CaretRect(offset - p.start);
  // Half the caret's width is taken off so that it sits centred on the insertion point.
  return Rect(c.x + kPadX - TextField::kCaretWidth / 2, c.y + p.top + kPadY, TextField::kCaretWidth, c.height);
}

int64_t TextArea::OffsetAtPoint(Point point) const {
  double y = point.y - kPadY;
  if (y < 0) y = 0;
  const Para& p = m_paras[ParaAtY(y)];
  // A point below the text falls in the last paragraph, as ParaAtY picks the last top at or above
  // y. The result is held to the paragraph's length before it becomes a text offset.
  int64_t inPara = LayoutOf(p).OffsetAtPoint({point.x - kPadX, y - p.top});
  return GraphemeStart(m_text, p.start + std::min(inPara, p.length));
}

bool TextArea::MayChange(TextRange range, const std::u16string& replacement) {
  if (auto delegate = m_textDelegate.Lock()) return delegate->ShouldChange(*this, range, replacement).value_or(true);
  return true;
}

// Called once m_text holds the new text while m_paras still describes the old, so replaced is in
// old offsets and inserted is the new length.
void TextArea::TextDidChange(TextRange replaced, int64_t inserted) {
  // Keeps the area alive through the delegate and notification calls, which may drop other
  // references to it.
  auto self = Self<TextArea>();
  // Where the caret and marks were, in the paragraphs before the edit.
  std::optional<Rect> dirty = MarksBand(m_shownSelection, m_shownMarked);
  if (replaced.length != 0 || inserted != 0) {
    ++m_stamp;
    const int64_t delta = inserted - replaced.length;
    size_t first = ParaAt(replaced.location);
    // The old paragraphs the range touched; their text now ends delta later.
    size_t last = first;
    while (last + 1 < m_paras.size() && m_paras[last + 1].start <= replaced.End()) ++last;
    int64_t from = m_paras[first].start;
    // Replacing "b\nc" in "ab\ncd\nef" with "X" touches the paragraphs at 0 and 3 and has delta
    // -2, so to is 3 + 2 - 2 = 3, the end of "aXd".
    int64_t to = m_paras[last].start + m_paras[last].length + delta;
    // Takes the layouts about to be erased off the count before Split adds the fresh ones.
    for (size_t i = first; i <= last; ++i)
      if (m_paras[i].layout && m_cached > 0) --m_cached;
    std::vector<Para> fresh = Split(from, to);
    const size_t count = fresh.size();
    m_paras.erase(m_paras.begin() + static_cast<std::ptrdiff_t>(first),
                  m_paras.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    m_paras.insert(m_paras.begin() + static_cast<std::ptrdiff_t>(first), std::make_move_iterator(fresh.begin()),
                   std::make_move_iterator(fresh.end()));
    const double oldBottom = m_paras.empty() ? 0 : m_paras.back().top + m_paras.back().size.height;
    // These paragraphs keep their text, so their sizes and layouts still hold and only the starts
    // shift: in the example above, "ef" goes from 6 to 4.
    for (size_t i = first + count; i < m_paras.size(); ++i) m_paras[i].start += delta;
    Restack(first);
    Evict();
    // Only the changed paragraphs need painting again, unless the ones
    // after them moved.
    const Para& top = m_paras[first];
    const Para& end = m_paras[first + count - 1];
    const double bottom = m_paras.back().top + m_paras.back().size.height;
    double until = bottom == oldBottom ? end.top + end.size.height : std::max(bottom, oldBottom);
    double width = std::max(Bounds().width, m_widest + 2 * kPadX) + std::abs(ContentInset().left);
    dirty = dirty->Union(Rect(-std::abs(ContentInset().left), top.top + kPadY - 1, width + 1, until - top.top + 2));
  }
  dirty = dirty->Union(TakeMarksBand());
  UpdateContent(dirty);
  if (HasFocus()) RevealCaret();
  if (auto delegate = m_textDelegate.Lock()) delegate->DidChange(*this);
  NotificationHub::Default()->Post(notify::kTextAreaDidChange, self);
}

Rect TextArea::MarksBand(TextRange selection, TextRange marked) const {
  // The paragraphs the selection or composition covers (caret, highlight, underline).
  if (m_paras.empty() || !selection.Found()) return Rect::Null();
  int64_t from = selection.location, to = selection.End();
  if (marked.Found()) {
    from = std::min(from, marked.location);
    to = std::max(to, marked.End());
  }
  const Para& p = m_paras[ParaAt(from)];
  const Para& q = m_paras[ParaAt(to)];
  // Runs from -1e6 to 1e6 across, so no line's width needs working out, with 1 pt to spare above
  // and below.
  return Rect(-1e6, p.top + kPadY - 1, 2e6, q.top + q.size.height - p.top + 2);
}

// Joins where the marks were last shown with where they are now, then records the new place as
// shown. The old place is forgotten after that, so the caller must invalidate the returned band.
Rect TextArea::TakeMarksBand() {
  Rect band = MarksBand(m_shownSelection, m_shownMarked).Union(MarksBand(m_selection, m_marked));
  m_shownSelection = m_selection;
  m_shownMarked = m_marked;
  return band;
}

void TextArea::SelectionDidChange() {
  Rect band = TakeMarksBand();
  Rect f = m_canvas->Frame();
  if (!band.IsEmpty()) m_canvas->InvalidateDrawing(Rect(band.x - f.x, band.y - f.y, band.width, band.height));
  if (HasFocus()) RevealCaret();
  auto self = Self<TextArea>();
  if (auto delegate = m_textDelegate.Lock()) delegate->DidChangeSelection(*this);
}

void TextArea::RevealCaret() {
  // Follows the end of the selection, or the start of the text when there is none.
  Rect caret = CaretRect(m_selection.Found() ? m_selection.End() : 0);
  RevealRect(Rect(caret.x - kPadX, caret.y - kPadY / 2, caret.width + 2 * kPadX, caret.height + kPadY), false);
}

void TextArea::InsertReturn() { InsertText(u"\n"); }

bool TextArea::TakeFocus() {
  PLATFORM_MAIN_ONLY();
  if (HasFocus()) return true;
  auto self = Self<TextArea>();
  // The delegate can refuse before anything changes, and it is told of the start only after the
  // base class has taken focus.
  if (auto delegate = m_textDelegate.Lock())
    if (!delegate->ShouldBeginEditing(*this).value_or(true)) return false;
  if (!ScrollView::TakeFocus()) return false;
  m_canvas->InvalidateDrawing();
  if (auto delegate = m_textDelegate.Lock()) delegate->DidBeginEditing(*this);
  return true;
}

bool TextArea::ReleaseFocus() {
  PLATFORM_MAIN_ONLY();
  if (!HasFocus()) return ScrollView::ReleaseFocus();
  auto self = Self<TextArea>();
  if (auto delegate = m_textDelegate.Lock())
    if (!delegate->ShouldEndEditing(*this).value_or(true)) return false;
  // Comes after the delegate's consent, so a refusal leaves the composition as it was, and before
  // focus is given up.
  UnmarkText();
  ScrollView::ReleaseFocus();
  m_canvas->InvalidateDrawing();
  if (auto delegate = m_textDelegate.Lock()) delegate->DidEndEditing(*this);
  return true;
}

void TextArea::PaintVisible(GraphicsContext& ctx, const Rect& visible) {
  // A new stamp for each paint lets the closing Evict tell the layouts just shown from older ones.
  ++m_stamp;
  const bool focused = HasFocus();
  // The loop below still runs for empty text, whose single empty paragraph is where the caret is
  // painted.
  if (m_text.empty() && !m_placeholder.empty()) {
    TextLayout placeholder(m_placeholder, Style(), WrapWidth());
    placeholder.Draw(ctx, {kPadX, kPadY}, m_placeholderColor.value_or(TextField::DefaultPlaceholderColor()), visible);
  }
  if (m_paras.empty()) return;
  // Visits only paragraphs meeting the visible strip. Leaving padding aside, with paragraphs 20
  // high a strip from 105 to 145 paints those with tops 100, 120 and 140.
  for (size_t i = ParaAtY(visible.y - kPadY); i < m_paras.size(); ++i) {
    const Para& p = m_paras[i];
    if (p.top + kPadY > visible.y + visible.height) break;
    const TextLayout& layout = LayoutOf(p);
    Point origin{kPadX, p.top + kPadY};
    // Painted before the text so that the highlight lies beneath it; the caret and marks follow on
    // top.
    if (focused) PaintSelection(ctx, layout, origin, p.start, m_selection);
    layout.Draw(ctx, origin, m_color, visible);
    PaintCaretAndMarks(ctx, layout, origin, p.start, m_selection, m_marked, focused, m_color);
  }
  // Left until the loop is done, when no layout reference is in use any more.
  Evict();
}

}  // namespace platform::ui
