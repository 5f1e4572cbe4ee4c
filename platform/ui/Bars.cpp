/*
 * Builds toolbar items, lays them out, and paints toolbars and segment bars. Toolbar::SetItems
 * gets a view for each item from MakeShown, stores it in m_views at the item's index and lays out
 * at once from ItemFrames. Item and button know each other only weakly: changes to title, width or
 * enabled state reach the view while it lives, and a tap comes back through BarItem::Press.
 * SegmentBar makes no child views; it turns touches into an index, holds the pressed segment until
 * the touch ends, and draws its cells from m_selected and m_pressed.
 */
#include "platform/ui/Bars.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/graphics/Path.h"
#include "platform/ui/Button.h"

namespace platform::ui {

namespace {

// A tint wins over style and translucency and brings its own alpha. kBlackTranslucent is
// see-through whatever the flag says; the other two styles are so only when it is set.
Color BarColor(BarStyle style, bool translucent, std::optional<Color> tint) {
  if (tint) return *tint;
  switch (style) {
    case BarStyle::kBlack:
      return translucent ? Color(0, 0, 0, 0.6) : Color(0.08, 0.08, 0.08, 1);
    case BarStyle::kBlackTranslucent:
      return Color(0, 0, 0, 0.6);
    case BarStyle::kDefault:
      break;
  }
  return Color(0.43, 0.52, 0.64, translucent ? 0.8 : 1);
}

// Built on first use and shared by MakeShown and NaturalWidth, so a title is measured in the font
// its button draws with.
const TextFont& ItemFont() {
  static const TextFont font = BoldSystemFont(13);
  return font;
}

constexpr double kItemPadding = 10;
constexpr double kItemHeight = 30;

}  // namespace

// Returns void so that a void setter can log and leave in one return statement.
void LogIgnoredIndex(const char* what, int index, int count) {
  LogWrite(std::string("view kit: ignored ") + what + " " + std::to_string(index) + " (have " + std::to_string(count) +
           ")");
}

// Bar items.

std::shared_ptr<BarItem> BarItem::Title(std::string title, Style style, Action action) {
  PLATFORM_MAIN_ONLY();
  auto item = Make<BarItem>();
  item->m_kind = Kind::kTitle;
  item->m_title = std::move(title);
  item->m_style = style;
  item->m_action = std::move(action);
  return item;
}

// The bordered style makes MakeShown choose a rounded button. For Done, Cancel and Save the text
// comes from the kind, so m_title stays empty.
std::shared_ptr<BarItem> BarItem::System(Kind kind, Action action) {
  PLATFORM_MAIN_ONLY();
  auto item = Make<BarItem>();
  item->m_kind = kind;
  item->m_style = Style::kBordered;
  item->m_action = std::move(action);
  return item;
}

std::shared_ptr<BarItem> BarItem::FlexibleSpace() {
  auto item = Make<BarItem>();
  item->m_kind = Kind::kFlexibleSpace;
  return item;
}

std::shared_ptr<BarItem> BarItem::FixedSpace(double width) {
  auto item = Make<BarItem>();
  item->m_kind = Kind::kFixedSpace;
  // A negative width becomes 0, so a space cannot pull the items after it back to the left.
  item->m_width = std::max(0.0, width);
  return item;
}

// The bar takes the view's size from its own frame, so the view needs a size before the items are
// laid out.
std::shared_ptr<BarItem> BarItem::Custom(std::shared_ptr<View> view) {
  auto item = Make<BarItem>();
  item->m_kind = Kind::kCustom;
  item->m_custom = std::move(view);
  return item;
}

std::string BarItem::TitleText() const {
  switch (m_kind) {
    case Kind::kDone:
      return "Done";
    case Kind::kCancel:
      return "Cancel";
    case Kind::kSave:
      return "Save";
    default:
      return m_title;
  }
}

// The text goes through TitleText, so a Done, Cancel or Save button keeps its fixed word whatever
// is stored here. The parent is laid out again because the text decides the item's width while
// m_width is 0. With no shown view, only the stored title changes.
void BarItem::SetTitle(std::string title) {
  m_title = std::move(title);
  if (auto button = std::dynamic_pointer_cast<Button>(m_shown.Lock())) {
    button->SetTitle(TitleText());
    if (auto parent = button->Parent()) parent->InvalidateLayout();
  }
}

void BarItem::SetWidth(double width) {
  m_width = std::max(0.0, width);
  if (auto view = m_shown.Lock())
    if (auto parent = view->Parent()) parent->InvalidateLayout();
}

// The flag is stored as well as passed on, since MakeShown copies it into a button made later. A
// custom view follows it only if it is a Control.
void BarItem::SetEnabled(bool enabled) {
  m_enabled = enabled;
  if (auto control = std::dynamic_pointer_cast<Control>(m_shown.Lock())) control->SetEnabled(enabled);
}

void BarItem::Press() {
  PLATFORM_MAIN_ONLY();
  if (!m_enabled || !m_action) return;
  // Holds the item through the call, because the action may replace the bar's items and drop the
  // last other reference.
  auto self = Self<BarItem>();
  Action action = m_action;  // the action may replace itself
  action(*this);
}

// Toolbars.

std::shared_ptr<Toolbar> Toolbar::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto bar = Make<Toolbar>();
  // Only a frame with both sides zero gets the default size: (10, 20, 0, 0) becomes 320 by 44 at
  // (10, 20), while 0 by 30 is kept as given.
  bar->SetFrame(frame.width == 0 && frame.height == 0 ? Rect(frame.x, frame.y, 320, kHeight) : frame);
  return bar;
}

void Toolbar::DidInit() {
  View::DidInit();
  SetResizing(kFlexibleWidth);
}

void Toolbar::SetStyle(BarStyle style) {
  m_style = style;
  InvalidateDrawing();
}

void Toolbar::SetTranslucent(bool translucent) {
  m_translucent = translucent;
  InvalidateDrawing();
}

void Toolbar::SetTint(std::optional<Color> tint) {
  m_tint = tint;
  InvalidateDrawing();
}

// Returns null for spaces, which take up room but have no view, and the caller's own view for a
// custom item. Other kinds get a new button on each call, set up from the item's present title,
// style and enabled flag.
std::shared_ptr<View> Toolbar::MakeShown(BarItem& item) {
  switch (item.m_kind) {
    case BarItem::Kind::kFlexibleSpace:
    case BarItem::Kind::kFixedSpace:
      return nullptr;
    case BarItem::Kind::kCustom:
      return item.m_custom;
    default:
      break;
  }
  auto button = Button::Create(item.m_style == BarItem::Style::kBordered ? Button::Kind::kRounded : Button::Kind::kPlain);
  button->SetTitle(item.TitleText());
  button->SetFont(ItemFont());
  bool bordered = item.m_style == BarItem::Style::kBordered;
  button->SetTitleColor(bordered ? Color(0.15, 0.15, 0.2, 1) : Color::White());
  button->SetTitleColor(Color::White(), kStateHighlighted);
  button->SetTitleColor(Color(0.6, 0.6, 0.6, 1), kStateDisabled);
  button->SetEnabled(item.m_enabled);
  button->SetAccessibilityLabel(item.TitleText());
  // The button's handler holds the item weakly, so the button does not keep it alive and a tap
  // after the item is gone does nothing.
  Weak<BarItem> weak = item.WeakSelf<BarItem>();
  button->AddAction(control_event::kTouchUpInside, [weak](const std::shared_ptr<Object>&, const ActionEvent*) {
    if (auto it = weak.Lock()) it->Press();
  });
  return button;
}

void Toolbar::SetItems(std::vector<std::shared_ptr<BarItem>> items, bool animated) {
  PLATFORM_MAIN_ONLY();
  // The old views leave before new ones are added, because a custom view may be in both lists and
  // would otherwise be taken out again after its adding.
  for (const auto& view : m_views)
    if (view) view->RemoveFromParent();
  m_items = std::move(items);
  m_views.clear();
  for (const auto& item : m_items) {
    // A null item still gets a null entry in m_views, which keeps the indices in step with
    // ItemFrames.
    std::shared_ptr<View> view = item ? MakeShown(*item) : nullptr;
    if (item) item->m_shown = view;
    if (view) {
      AddChild(view);
      if (animated) {
        // The start value is set outside animation, so the fade runs from 0 to 1 even when the
        // caller is itself inside an animation.
        View::WithoutAnimation([&] { view->SetAlpha(0); });
        View::Animate(AnimateOptions{}, [&] { view->SetAlpha(1); });
      }
    }
    m_views.push_back(std::move(view));
  }
  // Laid out at once, so the items have their frames before the next frame.
  InvalidateLayout();
  LayoutNow();
}

// The width an item asks for before spare room is shared out. Flexible spaces ask for 0, and a set
// width overrides the measured text only for items shown as buttons.
double Toolbar::NaturalWidth(const BarItem& item) const {
  switch (item.m_kind) {
    case BarItem::Kind::kFlexibleSpace:
      return 0;
    case BarItem::Kind::kFixedSpace:
      return item.m_width;
    case BarItem::Kind::kCustom:
      return item.m_custom ? item.m_custom->Frame().width : 0;
    default:
      break;
  }
  if (item.m_width > 0) return item.m_width;
  TextStyle style{ItemFont(), TextAlignment::kCenter, LineBreak::kTruncateTail, 1};
  // Rounded up so that the title is not cut for a fraction of a point: a text 31.2 wide gives 32 +
  // 20 = 52.
  return std::ceil(TextLayout::MeasureText(item.TitleText(), style).width) + 2 * kItemPadding;
}

// The first pass adds up the widths and counts the flexible spaces; the last one places the items
// from the left edge. Null items take neither width nor gap, but still get an empty rectangle so
// that positions match m_items.
std::vector<Rect> Toolbar::ItemFrames() const {
  Rect b = Bounds();
  std::vector<Rect> out;
  double used = 0;
  int flexible = 0;
  for (const auto& item : m_items) {
    if (!item) continue;
    if (item->m_kind == BarItem::Kind::kFlexibleSpace) ++flexible;
    used += NaturalWidth(*item);
  }
  size_t count = 0;
  for (const auto& item : m_items) count += item ? 1 : 0;
  double gaps = count > 1 ? kGap * static_cast<double>(count - 1) : 0;
  // In a 320 wide bar with items of 60, flexible and 80, this leaves 320 - 12 - 140 - 16 = 152.
  // The space gets all of it and the last item ends at 314, one edge short of the end. When the
  // items need more than the bar has, this is 0 and they run past the right edge at their natural
  // widths.
  double left = std::max(0.0, b.width - 2 * kEdge - used - gaps);
  double share = flexible > 0 ? left / flexible : 0;
  double x = kEdge;
  for (const auto& item : m_items) {
    if (!item) {
      out.push_back(Rect());
      continue;
    }
    double w = item->m_kind == BarItem::Kind::kFlexibleSpace ? share : NaturalWidth(*item);
    // A custom view keeps its own height, even one taller than the bar; the rest are at most 30
    // high. In a 44 high bar those sit at y = 7.
    double h = item->m_kind == BarItem::Kind::kCustom && item->m_custom ? item->m_custom->Frame().height
                                                                        : std::min(kItemHeight, b.height);
    out.push_back(Rect(x, std::round((b.height - h) / 2), w, h));
    x += w + kGap;
  }
  return out;
}

void Toolbar::Layout() {
  std::vector<Rect> frames = ItemFrames();
  for (size_t i = 0; i < m_views.size() && i < frames.size(); ++i)
    if (m_views[i]) m_views[i]->SetFrame(frames[i]);
}

// Takes the width it is offered and falls back to 320 when that is zero or less; the height
// offered is ignored.
Size Toolbar::PreferredSize(Size fitting) const { return Size{fitting.width > 0 ? fitting.width : 320, kHeight}; }

void Toolbar::Draw(GraphicsContext& ctx, const Rect& /*dirty*/) {
  Rect b = Bounds();
  ctx.SetFillColor(BarColor(m_style, m_translucent, m_tint));
  ctx.FillRect(b);
  ctx.SetFillColor(Color(0, 0, 0, 0.3));
  ctx.FillRect(Rect(b.x, b.y, b.width, 1));
}

// Segment bars.

std::shared_ptr<SegmentBar> SegmentBar::Create(std::vector<std::string> titles, const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto bar = Make<SegmentBar>();
  bar->m_titles = std::move(titles);
  bar->m_titleColors[kStateNormal] = Color(0.3, 0.3, 0.35, 1);
  bar->m_titleColors[kStateSelected] = Color::White();
  Rect placed = frame;
  if (frame.width == 0 && frame.height == 0) {
    // PreferredSize reads m_titles, so the titles must be in place before this call.
    Size size = bar->PreferredSize({});
    placed = Rect(frame.x, frame.y, size.width, size.height);
  }
  bar->SetFrame(placed);
  return bar;
}

std::string SegmentBar::SegmentTitle(int index) const {
  return index >= 0 && index < SegmentCount() ? m_titles[static_cast<size_t>(index)] : std::string();
}

void SegmentBar::SetSegmentTitle(int index, std::string title) {
  if (index < 0 || index >= SegmentCount()) return LogIgnoredIndex("segment", index, SegmentCount());
  m_titles[static_cast<size_t>(index)] = std::move(title);
  InvalidateDrawing();
}

void SegmentBar::SetSelectedIndex(int index) {
  PLATFORM_MAIN_ONLY();
  // kNoSegment is let through as the way to clear the selection. Setting the index here sends no
  // value-changed action; only a touch does.
  if (index != kNoSegment && (index < 0 || index >= SegmentCount()))
    return LogIgnoredIndex("segment", index, SegmentCount());
  m_selected = index;
  InvalidateDrawing();
}

void SegmentBar::SetStyle(BarStyle style) {
  m_style = style;
  InvalidateDrawing();
}

void SegmentBar::SetTitleColor(Color color, unsigned state) {
  m_titleColors[state] = color;
  InvalidateDrawing();
}

// Looks for the exact state, then normal, then gives black. Combined states are not split into
// single bits as Button does.
Color SegmentBar::TitleColor(unsigned state) const {
  if (auto it = m_titleColors.find(state); it != m_titleColors.end()) return it->second;
  if (auto it = m_titleColors.find(kStateNormal); it != m_titleColors.end()) return it->second;
  return Color::Black();
}

// Gives kNoSegment when there are no segments or no width, which also keeps the division below
// from dividing by zero.
int SegmentBar::SegmentAt(Point p) const {
  Rect b = Bounds();
  if (m_titles.empty() || b.width <= 0 || !b.Contains(p)) return kNoSegment;
  // With three segments over 300 points each is 100 wide, so x = 150 gives 1. The clamp keeps
  // rounding at the right edge from giving 3.
  int index = static_cast<int>((p.x - b.x) / (b.width / SegmentCount()));
  return std::clamp(index, 0, SegmentCount() - 1);
}

void SegmentBar::OnTouchesBegan(const TouchList& touches, const Event& event) {
  // Tracking is checked before the base class handles the touch, so a further finger put down
  // during a press does not move the pressed segment.
  if (Enabled() && !Tracking() && !touches.empty()) {
    m_pressed = SegmentAt(touches.front()->Position(this));
    InvalidateDrawing();
  }
  Control::OnTouchesBegan(touches, event);
}

void SegmentBar::OnTouchesEnded(const TouchList& touches, const Event& event) {
  // Keeps the bar alive while the actions run, since one of them may remove it. The pressed
  // segment and the inside test are taken before the base class call, after which the tracking
  // state may differ.
  auto self = Self<SegmentBar>();
  int pressed = m_pressed;
  bool inside = false;
  if (Tracking() && !touches.empty()) inside = Bounds().Contains(touches.front()->Position(this));
  Control::OnTouchesEnded(touches, event);
  if (Tracking()) return;  // not the tracked touch
  m_pressed = kNoSegment;
  InvalidateDrawing();
  // The segment under the finger at touch-down is the one that counts; the lift only has to fall
  // within the bar's bounds.
  if (!inside || pressed == kNoSegment) return;
  if (m_momentary) {
    // The pressed segment shows as selected while the actions run, then none.
    m_selected = pressed;
    SendActions(control_event::kValueChanged, &event);
    m_selected = kNoSegment;
    return;
  }
  // Tapping the segment already selected sends nothing.
  if (pressed == m_selected) return;
  m_selected = pressed;
  SendActions(control_event::kValueChanged, &event);
}

void SegmentBar::OnTouchesCancelled(const TouchList& touches, const Event& event) {
  m_pressed = kNoSegment;
  InvalidateDrawing();
  Control::OnTouchesCancelled(touches, event);
}

Size SegmentBar::PreferredSize(Size /*fitting*/) const {
  TextStyle style{m_font, TextAlignment::kCenter, LineBreak::kTruncateTail, 1};
  double widest = 0;
  for (const auto& title : m_titles) widest = std::max(widest, TextLayout::MeasureText(title, style).width);
  // Each segment gets the width of the widest title: 41.3 plus 20 rounds up to 62, so three
  // segments need 186. With no titles the size is that of one empty segment, 20 by 30.
  return Size{std::ceil(widest + 2 * kItemPadding) * std::max<size_t>(1, m_titles.size()), kItemHeight};
}

void SegmentBar::Draw(GraphicsContext& ctx, const Rect& /*dirty*/) {
  Rect b = Bounds();
  if (m_titles.empty()) return;
  bool dark = m_style != BarStyle::kDefault;
  Color plate = dark ? Color(0.2, 0.2, 0.22, 1) : Color(0.95, 0.95, 0.96, 1);
  Color chosen = dark ? Color(0.05, 0.05, 0.05, 1) : Color(0.2, 0.45, 0.95, 1);
  double w = b.width / SegmentCount();
  TextStyle style{m_font, TextAlignment::kCenter, LineBreak::kTruncateTail, 1};
  for (int i = 0; i < SegmentCount(); ++i) {
    Rect cell(b.x + i * w, b.y, w, b.height);
    // A pressed segment is painted as chosen before the selection moves, so during a press two
    // cells can be lit.
    bool on = i == m_selected || i == m_pressed;
    ctx.SetFillColor(on ? chosen : plate);
    ctx.FillRect(cell);
    ctx.SetFillColor(Color(0.5, 0.5, 0.55, 1));
    if (i > 0) ctx.FillRect(Rect(cell.x, cell.y, 1, cell.height));
    unsigned state = !Enabled() ? kStateDisabled : (on ? kStateSelected : kStateNormal);
    // The highlighted colour is used only if one was set; otherwise an enabled pressed segment
    // takes the selected colour.
    if (i == m_pressed && m_titleColors.count(kStateHighlighted)) state = kStateHighlighted;
    // The text is 8 narrower than its cell to match the inset of 4 on either side, and the floor
    // of 0 covers very narrow cells.
    TextLayout layout(m_titles[static_cast<size_t>(i)], style, std::max(0.0, w - 8));
    Size size = layout.Measure();
    layout.Draw(ctx, {cell.x + 4, cell.y + (cell.height - size.height) / 2}, TitleColor(state));
  }
}

}  // namespace platform::ui
