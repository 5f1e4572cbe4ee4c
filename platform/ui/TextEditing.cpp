/*
 * Turns typing, composition, deletion, paste and menu actions into range replacements on one
 * UTF-16 string, and paints the marks that go with them. Each edit works out a range plus the
 * selection and composition to follow, then goes through Apply, which asks the owner, changes the
 * text and calls the hooks. Selection moves go through Clamp, which keeps their ends off the
 * middle of a cluster. ResetText and UnmarkText ask nobody. The paint functions take one layout
 * and its base offset, so a control may keep its text in one layout or in several.
 */
#include "platform/ui/TextEditing.h"

#include <algorithm>

#include "platform/foundation/MainThread.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/LongPressGesture.h"
#include "platform/ui/TapGesture.h"

namespace platform::ui {

void TextEditing::AddEditingGestures() {
  View* view = EditView();
  // The gestures are attached to this view, so their actions hold it weakly and do not keep it
  // alive.
  Weak<View> weak = view->WeakSelf<View>();
  // Crosses from the View base to the TextEditing base of the same object. The result is used
  // unchecked, so EditView() must return the control that derives from TextEditing.
  auto edited = [](const std::shared_ptr<View>& v) { return dynamic_cast<TextEditing*>(v.get()); };
  auto tap = TapGesture::Create();
  tap->AddAction([weak, edited](Gesture& g) {
    if (g.State() != GestureState::kEnded) return;
    if (auto v = weak.Lock()) edited(v)->TapAt(g.Position(v.get()));
  });
  view->AddGesture(tap);
  auto press = LongPressGesture::Create();
  press->AddAction([weak, edited](Gesture& g) {
    if (g.State() != GestureState::kBegan) return;
    if (auto v = weak.Lock()) edited(v)->PressAt(g.Position(v.get()));
  });
  view->AddGesture(press);
}

void TextEditing::TapAt(Point point) {
  // Focus comes first: a refusal leaves the selection alone, and taking focus may scroll the text,
  // so the point is mapped only afterwards.
  if (!EditView()->TakeFocus()) return;
  SetSelectedRange(TextRange{OffsetAtPoint(point), 0});
}

void TextEditing::PressAt(Point point) {
  View* view = EditView();
  if (!view->TakeFocus()) return;
  // Selected text stays selected, so that the menu can act on it.
  if (m_selection.length == 0) SetSelectedRange(TextRange{OffsetAtPoint(point), 0});
  auto menu = EditMenu::Shared();
  menu->SetTarget(CaretRect(m_selection.location), view->Self<View>());
  menu->SetVisible(true);
}

// A range that is not found becomes a caret at the end. With "a", a two-unit emoji and "b", {0, 2}
// ends inside the emoji and grows to {0, 3}, while the caret {2, 0} moves back to {1, 0}.
TextRange TextEditing::Clamp(TextRange range) const {
  const int64_t size = static_cast<int64_t>(m_text.size());
  if (!range.Found()) return TextRange{size, 0};
  int64_t start = std::clamp<int64_t>(range.location, 0, size);
  // Limiting the length to what is left after start also keeps a huge length from overflowing the
  // sum.
  int64_t end = start + std::clamp<int64_t>(range.length, 0, size - start);
  // Noted before start moves back, or a caret inside a cluster would turn into a selection.
  const bool empty = end == start;
  start = GraphemeStart(m_text, start);
  if (empty) return TextRange{start, 0};
  int64_t snapped = GraphemeStart(m_text, end);
  // An end inside a cluster takes in the whole cluster.
  if (snapped != end) end = NextGrapheme(m_text, snapped);
  return TextRange{start, end - start};
}

// Calls no hooks, so the caller has to drop its layout and repaint.
void TextEditing::ResetText(std::u16string text) {
  m_text = std::move(text);
  m_selection = TextRange{static_cast<int64_t>(m_text.size()), 0};
  m_marked = TextRange::None();
}

// The range is used as given and must lie within the text. A refusal returns false with nothing
// changed. Selection and composition are stored before the hooks run, so these see text and
// offsets that agree.
bool TextEditing::Apply(TextRange range, const std::u16string& replacement, TextRange selection, TextRange marked) {
  PLATFORM_MAIN_ONLY();
  if (!Editable() || !MayChange(range, replacement)) return false;
  m_text.replace(static_cast<size_t>(range.location), static_cast<size_t>(range.length), replacement);
  m_selection = selection;
  m_marked = marked;
  TextDidChange(range, static_cast<int64_t>(replacement.size()));
  SelectionDidChange();
  return true;
}

void TextEditing::SetSelectedRange(TextRange range) {
  PLATFORM_MAIN_ONLY();
  TextRange clamped = Clamp(range);
  if (clamped == m_selection) return;
  m_selection = clamped;
  SelectionDidChange();
}

void TextEditing::InsertText(const std::u16string& text) {
  // A composition is replaced before any selection: with {1, 2} marked, inserting three units
  // leaves the caret at 4.
  TextRange range = m_marked.Found() ? m_marked : m_selection;
  int64_t caret = range.location + static_cast<int64_t>(text.size());
  Apply(range, text, TextRange{caret, 0}, TextRange::None());
}

void TextEditing::DeleteBackward() {
  TextRange range = m_selection;
  if (range.length == 0) {
    if (range.location == 0) return;
    int64_t start = PreviousGrapheme(m_text, range.location);
    range = TextRange{start, range.location - start};
  }
  TextRange marked = TextRange::None();
  // Deleting inside a composition keeps the rest marked: {2, 3} less its last unit becomes {2, 2}.
  // Deleting all of it, or text outside it, ends the composition.
  if (m_marked.Found() && range.location >= m_marked.location && range.End() <= m_marked.End() &&
      m_marked.length > range.length)
    marked = TextRange{m_marked.location, m_marked.length - range.length};
  Apply(range, std::u16string(), TextRange{range.location, 0}, marked);
}

// The selection is relative to the new text. Three units placed at offset 4 with selection {1, 1}
// give the marked range {4, 3} and the selection {5, 1}. Without a selection the caret goes after
// the text; empty text removes the composition.
void TextEditing::SetMarkedText(const std::u16string& text, TextRange selection) {
  TextRange range = m_marked.Found() ? m_marked : m_selection;
  const auto length = static_cast<int64_t>(text.size());
  int64_t at = selection.Found() ? std::clamp<int64_t>(selection.location, 0, length) : length;
  int64_t span = std::clamp<int64_t>(selection.length, 0, length - at);
  if (text.empty() && range.length == 0 && !m_marked.Found()) return;
  Apply(range, text, TextRange{range.location + at, span},
        text.empty() ? TextRange::None() : TextRange{range.location, length});
}

void TextEditing::UnmarkText() {
  PLATFORM_MAIN_ONLY();
  if (!m_marked.Found()) return;
  m_marked = TextRange::None();
  // The text stays as it is, but the hook still runs, because the end of a composition counts as a
  // change.
  TextDidChange(TextRange{m_selection.location, 0}, 0);
}

void TextEditing::ReplaceRange(TextRange range, const std::u16string& text) {
  TextRange clamped = Clamp(range);
  Apply(clamped, text, TextRange{clamped.location + static_cast<int64_t>(text.size()), 0}, TextRange::None());
}

std::u16string TextEditing::TextInRange(TextRange range) const {
  const auto size = static_cast<int64_t>(m_text.size());
  // Out-of-range input gives an empty string, not a clamped one. Comparing with size - location
  // avoids an overflowing sum.
  if (!range.Found() || range.location < 0 || range.location > size || range.length < 0 ||
      range.length > size - range.location)
    return std::u16string();
  return m_text.substr(static_cast<size_t>(range.location), static_cast<size_t>(range.length));
}

bool TextEditing::AllowsEdit(const std::string& action) const {
  const bool any = !m_text.empty();
  if (action == edit_action::kCopy) return m_selection.length > 0 && !Secure();
  if (action == edit_action::kCut) return m_selection.length > 0 && !Secure() && Editable();
  if (action == edit_action::kPaste) return Editable() && Clipboard::General()->HasText();
  if (action == edit_action::kSelect) return any && m_selection.length == 0;
  if (action == edit_action::kSelectAll) return any && m_selection.length < static_cast<int64_t>(m_text.size());
  return false;
}

void TextEditing::PerformEdit(const std::string& action) {
  PLATFORM_MAIN_ONLY();
  if (!AllowsEdit(action)) return;
  if (action == edit_action::kCopy || action == edit_action::kCut) {
    // The copy has to come before the cut, which empties the selection.
    Clipboard::General()->SetText(Utf8FromUtf16(TextInRange(m_selection)));
    if (action == edit_action::kCut) ReplaceRange(m_selection, std::u16string());
  } else if (action == edit_action::kPaste) {
    InsertText(Utf16FromUtf8(Clipboard::General()->Text().value_or(std::string()), "Paste"));
  } else if (action == edit_action::kSelectAll) {
    SetSelectedRange(TextRange{0, static_cast<int64_t>(m_text.size())});
  } else if (action == edit_action::kSelect) {
    // The word around the caret: up to the nearest spaces either side.
    auto isSpace = [](char16_t c) { return c == u' ' || c == u'\n' || c == u'\t'; };
    // Scans outwards from the caret: in "ab  cd", a caret at 1 or at 2 selects {0, 2}.
    auto start = static_cast<size_t>(m_selection.location), end = start;
    while (start > 0 && !isSpace(m_text[start - 1])) --start;
    while (end < m_text.size() && !isSpace(m_text[end])) ++end;
    // Between two spaces there is no word, so the next character is taken: a caret at 3 in "ab
    // cd" selects {3, 1}.
    if (start == end && end < m_text.size()) ++end;
    SetSelectedRange(TextRange{static_cast<int64_t>(start), static_cast<int64_t>(end - start)});
  }
}

namespace {
// The part of range inside the layout, relative to it.
std::optional<TextRange> Within(const TextLayout& layout, int64_t base, TextRange range) {
  // With base 10 and a layout of 5 units, {8, 4} gives {0, 2} and {20, 2} gives none. An empty
  // range touching either end still counts as inside.
  if (!range.Found()) return std::nullopt;
  int64_t from = std::max<int64_t>(range.location - base, 0);
  int64_t to = std::min<int64_t>(range.End() - base, layout.Length16());
  if (to < from || range.End() < base) return std::nullopt;
  return TextRange{from, to - from};
}
}  // namespace

void PaintSelection(GraphicsContext& ctx, const TextLayout& layout, Point origin, int64_t base, TextRange selection) {
  std::optional<TextRange> part = Within(layout, base, selection);
  if (!part || selection.length == 0) return;
  ctx.SaveGState();
  ctx.SetFillColor(kSelectionColor);
  // The minimum width keeps a rectangle without width visible.
  for (const Rect& r : layout.RangeRects(part->location, part->End()))
    ctx.FillRect(Rect(r.x + origin.x, r.y + origin.y, std::max(r.width, 1.0), r.height));
  ctx.RestoreGState();
}

void PaintCaretAndMarks(GraphicsContext& ctx, const TextLayout& layout, Point origin, int64_t base,
                        TextRange selection, TextRange marked, bool caret, Color underline) {
  ctx.SaveGState();
  if (std::optional<TextRange> part = Within(layout, base, marked); part && part->length > 0) {
    ctx.SetFillColor(underline);
    for (const Rect& r : layout.RangeRects(part->location, part->End()))
      ctx.FillRect(Rect(r.x + origin.x, r.y + origin.y + r.height - 2, r.width, 1));
  }
  // Both ends count, so a caret after the last character is still drawn. Selected text shows no
  // caret.
  if (caret && selection.Found() && selection.length == 0 && selection.location >= base &&
      selection.location <= base + layout.Length16()) {
    Rect c = layout.CaretRect(selection.location - base);
    ctx.SetFillColor(kCaretColor);
    ctx.FillRect(Rect(c.x + origin.x - 1, c.y + origin.y, 2, c.height));
  }
  ctx.RestoreGState();
}

}  // namespace platform::ui
