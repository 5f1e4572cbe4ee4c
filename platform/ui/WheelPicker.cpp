/*
 * Shows columns of rows that turn behind a fixed middle band, with views only for the rows in
 * sight. A column's position is its offset, the distance in points from row 0 being in the middle;
 * touches, SelectRow and the ticker change it and then call Place, which reuses and moves the row
 * views. Lifting the finger starts an eased spin to a whole row, which Tick advances by the clock.
 * The delegate hears of a row only when a spin begun by a touch settles somewhere other than where
 * the wheel stood before it.
 */
#include "platform/ui/WheelPicker.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/MainThread.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Event.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"

namespace platform::ui {

namespace {

constexpr double kTick = 1.0 / 60;
// A release keeps turning for about this long at the finger's speed.
constexpr double kFlingSeconds = 0.35;
// A touch that moved less than this is a tap on a row.
constexpr double kTapSlop = 6;
// Row views kept for reuse per column: as many as can be in sight at once.
size_t SpareLimit(double height, double rowHeight) {
  // With height 216 and rows of 40, 5.4 rounds up to 6 and the limit is 9. The row height must be
  // above zero, which ReloadComponent sees to.
  return static_cast<size_t>(std::ceil(std::max(0.0, height) / rowHeight)) + 3;
}

double EaseOutCubic(double t) {
  // Fast at first, then slowing: half the time covers 0.875 of the way. The clamp keeps a late
  // tick from running past the end.
  t = std::clamp(t, 0.0, 1.0);
  return 1 - std::pow(1 - t, 3);
}

}  // namespace

// One component: clips its rows and takes the touches that turn it.
class WheelColumn : public View {
 public:
  // Weak because the wheel holds its columns.
  Weak<WheelPicker> picker;
  int component = 0;

  void OnTouchesBegan(const TouchList& touches, const Event&) override {
    // The first touch alone turns the column. Its position is taken in the column's space, which
    // stays still while the rows move.
    if (auto p = picker.Lock(); p && !touches.empty())
      p->TouchBegan(component, touches.front()->Position(this).y, touches.front()->Time());
  }
  void OnTouchesMoved(const TouchList& touches, const Event&) override {
    if (auto p = picker.Lock(); p && !touches.empty())
      p->TouchMoved(component, touches.front()->Position(this).y, touches.front()->Time());
  }
  void OnTouchesEnded(const TouchList& touches, const Event&) override {
    if (auto p = picker.Lock(); p && !touches.empty())
      p->TouchEnded(component, touches.front()->Position(this).y, touches.front()->Time());
  }
  // A cancelled touch ends like a lifted one, so the wheel settles on a row instead of resting
  // between two.
  void OnTouchesCancelled(const TouchList& touches, const Event& event) override { OnTouchesEnded(touches, event); }

 protected:
  WheelColumn() = default;
  friend struct platform::ObjectAccess;
};

std::shared_ptr<WheelPicker> WheelPicker::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto picker = Make<WheelPicker>();
  // The default size is used only when both sides are zero; the origin asked for is kept.
  picker->SetFrame(frame.width == 0 && frame.height == 0 ? Rect(frame.x, frame.y, 320, 216) : frame);
  return picker;
}

void WheelPicker::DidInit() {
  View::DidInit();
  SetClipsChildren(true);
  SetBackground(Color(0.92, 0.92, 0.94, 1));
}

void WheelPicker::SetDataSource(Weak<WheelPickerDataSource> source) {
  m_source = std::move(source);
  ReloadAll();
}

void WheelPicker::SetDelegate(Weak<WheelPickerDelegate> delegate) {
  m_delegate = std::move(delegate);
  // The delegate supplies row heights, column widths and row contents, so a new one means asking
  // for everything again.
  ReloadAll();
}

void WheelPicker::SetShowsSelectionIndicator(bool shows) {
  m_indicator = shows;
  InvalidateLayout();
  LayoutNow();
}

int WheelPicker::RowCount(int component) const {
  return component >= 0 && component < ComponentCount() ? m_columns[static_cast<size_t>(component)].rows : 0;
}

double WheelPicker::RowHeight(int component) const {
  return component >= 0 && component < ComponentCount() ? m_columns[static_cast<size_t>(component)].rowHeight
                                                        : kDefaultRowHeight;
}

// The offset that puts the last row in the middle: 5 rows of 40 give 160, and one row or none
// gives 0.
double WheelPicker::MaxOffset(const Column& c) const { return std::max(0, c.rows - 1) * c.rowHeight; }

int WheelPicker::SelectedRow(int component) const {
  if (component < 0 || component >= ComponentCount()) return -1;
  const Column& c = m_columns[static_cast<size_t>(component)];
  if (c.rows == 0) return -1;
  // The row nearest the middle, also while the wheel is turning: offset 95 with rows of 40 is
  // 2.375, so row 2.
  return std::clamp(static_cast<int>(std::lround(c.offset / c.rowHeight)), 0, c.rows - 1);
}

void WheelPicker::SelectRow(int row, int component, bool animated) {
  PLATFORM_MAIN_ONLY();
  if (component < 0 || component >= ComponentCount()) return LogIgnoredIndex("wheel component", component, ComponentCount());
  Column& c = m_columns[static_cast<size_t>(component)];
  if (row < 0 || row >= c.rows) return LogIgnoredIndex("wheel row", row, c.rows);
  // Passing false means a selection made by code is not reported to the delegate.
  if (animated) return SpinTo(component, row * c.rowHeight, false);
  // A running spin has to stop here, or the next tick would overwrite the new offset. The ticker
  // cancels itself when it finds nothing spinning.
  c.spinning = false;
  m_tellOnSettle.erase(component);
  c.offset = row * c.rowHeight;
  Place(component);
}

void WheelPicker::ReloadAll() {
  PLATFORM_MAIN_ONLY();
  auto source = m_source.Lock();
  int count = source ? std::max(0, source->ComponentCount(*this)) : 0;
  // Columns are kept across reloads so their selections survive.
  while (ComponentCount() > count) {
    m_columns.back().view->RemoveFromParent();
    m_columns.pop_back();
  }
  while (ComponentCount() < count) {
    auto column = Make<WheelColumn>();
    column->picker = WeakSelf<WheelPicker>();
    // The count before the push is the new column's index. Columns are added and removed at the
    // end only, so the stored indices stay right.
    column->component = ComponentCount();
    column->SetClipsChildren(true);
    AddChild(column);
    Column c;
    c.view = column;
    m_columns.push_back(std::move(c));
  }
  for (int i = 0; i < count; ++i) ReloadComponent(i);
  // The loop above placed rows using the columns' old sizes; layout now sets the frames and places
  // the rows again.
  InvalidateLayout();
  LayoutNow();
}

void WheelPicker::ReloadComponent(int component) {
  PLATFORM_MAIN_ONLY();
  if (component < 0 || component >= ComponentCount()) return LogIgnoredIndex("wheel component", component, ComponentCount());
  Column& c = m_columns[static_cast<size_t>(component)];
  auto source = m_source.Lock();
  auto delegate = m_delegate.Lock();
  c.rows = source ? std::max(0, source->RowCount(*this, component)) : 0;
  double h = delegate ? delegate->RowHeight(*this, component) : 0;
  c.rowHeight = h > 0 ? h : kDefaultRowHeight;
  // The offset stays unless the component has shrunk: at 160 with rows of 40, a cut to 3 rows
  // pulls it back to 80, the last row.
  c.offset = std::clamp(c.offset, 0.0, MaxOffset(c));
  // Shown rows are asked again: their views go back to the spares.
  for (auto& [row, view] : c.shown) {
    view->RemoveFromParent();
    if (c.spare.size() < SpareLimit(c.view->Bounds().height, c.rowHeight)) c.spare.push_back(view);
  }
  // With nothing marked as shown, Place asks the delegate afresh for each row in sight.
  c.shown.clear();
  Place(component);
}

std::shared_ptr<View> WheelPicker::ShownRowView(int row, int component) const {
  if (component < 0 || component >= ComponentCount()) return nullptr;
  const Column& c = m_columns[static_cast<size_t>(component)];
  auto it = c.shown.find(row);
  // Rows out of sight have no view, so they give null just as a bad index does.
  return it == c.shown.end() ? nullptr : it->second;
}

std::shared_ptr<View> WheelPicker::ColumnView(int component) const {
  return component >= 0 && component < ComponentCount() ? m_columns[static_cast<size_t>(component)].view : nullptr;
}

bool WheelPicker::Spinning() const {
  return std::any_of(m_columns.begin(), m_columns.end(), [](const Column& c) { return c.spinning; });
}

void WheelPicker::Layout() {
  Rect b = Bounds();
  auto delegate = m_delegate.Lock();
  std::vector<double> widths;
  double given = 0;
  int open = 0;
  for (int i = 0; i < ComponentCount(); ++i) {
    double w = delegate ? delegate->ComponentWidth(*this, i) : 0;
    widths.push_back(w > 0 ? w : 0);
    given += widths.back();
    open += w > 0 ? 0 : 1;
  }
  // Columns without a width of their own split what is left: in 320 points, widths of 100, 0 and 0
  // give the last two 110 each.
  double share = open > 0 ? std::max(0.0, b.width - given) / open : 0;
  double total = given + share * open;
  // When each column has its own width, the group is centred: two of 100 in 320 start at 60.
  // Otherwise the shares fill the width from the left edge.
  double x = open > 0 ? 0 : std::max(0.0, (b.width - total) / 2);
  for (int i = 0; i < ComponentCount(); ++i) {
    double w = widths[static_cast<size_t>(i)] > 0 ? widths[static_cast<size_t>(i)] : share;
    m_columns[static_cast<size_t>(i)].view->SetFrame(Rect(x, 0, w, b.height));
    x += w;
    // Place reads the column's bounds, so it has to follow SetFrame.
    Place(i);
  }
  // The selection indicator: a band across the middle, above the rows.
  if (!m_indicatorView) {
    m_indicatorView = View::Create();
    m_indicatorView->SetBackground(Color(0.3, 0.45, 0.9, 0.25));
    m_indicatorView->SetInteractive(false);
    m_indicatorView->SetTestId("wheel-indicator");
    AddChild(m_indicatorView);
  }
  // Columns added by a reload land above the band, so it is raised again at each layout.
  BringToFront(m_indicatorView);
  // The band takes its height from the first component, even when others have rows of another
  // height.
  double h = RowHeight(0);
  m_indicatorView->SetFrame(Rect(0, (b.height - h) / 2, b.width, h));
  m_indicatorView->SetHidden(!m_indicator || ComponentCount() == 0);
}

void WheelPicker::Place(int component) {
  Column& c = m_columns[static_cast<size_t>(component)];
  Rect b = c.view->Bounds();
  const double h = c.rowHeight, centre = b.height / 2;
  // Row r spans centre + (r - 1/2) h - offset to centre + (r + 1/2) h - offset:
  // it is in sight when that band overlaps the column (0 to 2 centre).
  int first = 0, last = -1;
  // Without rows the range stays 0 to -1, so the loops below take away what is shown and add
  // nothing.
  if (c.rows > 0) {
    // With height 200, rows of 40 and offset 80, this gives 0 and the next line gives 4. Row 5
    // would start at 200, and a row that merely touches an edge is left out.
    first = std::max(0, static_cast<int>(std::floor((c.offset - centre) / h - 0.5)) + 1);
    last = std::min(c.rows - 1, static_cast<int>(std::ceil((c.offset + centre) / h + 0.5)) - 1);
  }
  // Rows out of sight give their views back first, so rows coming in reuse them.
  for (auto it = c.shown.begin(); it != c.shown.end();) {
    if (it->first >= first && it->first <= last) {
      ++it;
      continue;
    }
    it->second->RemoveFromParent();
    if (c.spare.size() < SpareLimit(b.height, h)) c.spare.push_back(it->second);
    it = c.shown.erase(it);
  }
  auto delegate = m_delegate.Lock();
  for (int row = first; row <= last; ++row) {
    std::shared_ptr<View>& view = c.shown[row];
    if (!view) {
      std::shared_ptr<View> reusing;
      if (!c.spare.empty()) {
        reusing = c.spare.back();
        c.spare.pop_back();
      }
      // The delegate is offered a spare view and may return it, another view, or null to have a
      // title shown instead.
      if (delegate) view = delegate->RowView(*this, row, component, reusing);
      if (!view) {
        // The spare may be a view the delegate made earlier; it is reused for a title only when it
        // is a Label.
        auto label = std::dynamic_pointer_cast<Label>(reusing);
        if (!label) {
          label = Label::Create();
          label->SetAlignment(TextAlignment::kCenter);
          label->SetFont(BoldSystemFont(20));
        }
        label->SetText(delegate ? delegate->RowTitle(*this, row, component) : std::string());
        view = label;
      }
      c.view->AddChild(view);
    }
    // Rows already in sight are moved too, which is what turns the wheel. With centre 100, rows of
    // 40 and offset 80, row 2 gets y 80 and sits in the middle.
    view->SetFrame(Rect(0, centre + row * h - c.offset - h / 2, b.width, h));
  }
}

void WheelPicker::SpinTo(int component, double offset, bool tell) {
  Column& c = m_columns[static_cast<size_t>(component)];
  // Starting from the present offset lets a new spin take over from a running one without a jump.
  c.from = c.offset;
  // A fling past either end is cut to the first or last row.
  c.to = std::clamp(offset, 0.0, MaxOffset(c));
  c.start = AnimationNow();
  c.spinning = true;
  if (tell) m_tellOnSettle[component] = true;
  else m_tellOnSettle.erase(component);
  // One ticker serves all columns, so a second spin joins it. The weak binding keeps the timer
  // from holding the wheel alive.
  if (!m_ticker.IsActive())
    m_ticker = Timer::Repeating(kTick, BindWeak(this, [](const auto& self) { self->Tick(); }));
}

void WheelPicker::Tick() {
  auto self = Self<WheelPicker>();  // the delegate may drop the wheel
  double now = AnimationNow();
  std::vector<int> settled;
  for (int i = 0; i < ComponentCount(); ++i) {
    Column& c = m_columns[static_cast<size_t>(i)];
    if (!c.spinning) continue;
    double t = (now - c.start) / kSettleSeconds;
    // Worked out from the start time instead of added up tick by tick, so late ticks don't
    // lengthen the spin.
    c.offset = c.from + (c.to - c.from) * EaseOutCubic(t);
    if (t >= 1) {
      c.offset = c.to;
      c.spinning = false;
      settled.push_back(i);
    }
    Place(i);
  }
  // Cancelling comes before the delegate is told: a spin it starts from DidSelectRow then gets a
  // ticker of its own, which nothing here cancels.
  if (!Spinning()) m_ticker.Cancel();
  for (int i : settled) Settled(i);
}

void WheelPicker::Settled(int component) {
  auto tell = m_tellOnSettle.find(component);
  if (tell == m_tellOnSettle.end()) return;
  // The mark is used up before the delegate runs, so one set during the call is kept.
  m_tellOnSettle.erase(tell);
  Column& c = m_columns[static_cast<size_t>(component)];
  int row = SelectedRow(component);
  // A wheel that comes back to the row it had before the touch has selected nothing new.
  if (row == c.rowAtTouch) return;
  if (auto delegate = m_delegate.Lock()) delegate->DidSelectRow(*this, row, component);
}

void WheelPicker::TouchBegan(int component, double y, double time) {
  if (component >= ComponentCount()) return;
  Column& c = m_columns[static_cast<size_t>(component)];
  // A finger on a spinning wheel stops it where it is; the row it left
  // counts as the one before the touch only when nothing was to be told.
  if (!c.spinning || !m_tellOnSettle.count(component)) c.rowAtTouch = SelectedRow(component);
  // Cleared only after the check above, which needs the state from before the touch. A wheel flung
  // from row 2 and caught at row 4 keeps 2 as its earlier row, so settling on 4 is still told.
  c.spinning = false;
  m_tellOnSettle.erase(component);
  // One column is followed at a time; moves and lifts in others are ignored.
  m_touchComponent = component;
  m_touchStartY = m_lastY = y;
  m_lastTime = time;
  m_velocity = 0;
  m_moved = 0;
}

void WheelPicker::TouchMoved(int component, double y, double time) {
  if (component != m_touchComponent) return;
  Column& c = m_columns[static_cast<size_t>(component)];
  double dy = y - m_lastY;
  // Points per second over the latest step, positive downwards. Two events with the same time keep
  // the earlier speed, which also avoids dividing by zero.
  if (time > m_lastTime) m_velocity = dy / (time - m_lastTime);
  // The furthest distance counts, so a drag out and back is not taken for a tap.
  m_moved = std::max(m_moved, std::abs(y - m_touchStartY));
  m_lastY = y;
  m_lastTime = time;
  // Dragging down lowers the offset and brings earlier rows to the middle.
  c.offset = std::clamp(c.offset - dy, 0.0, MaxOffset(c));
  Place(component);
}

void WheelPicker::TouchEnded(int component, double y, double time) {
  if (component != m_touchComponent) return;
  TouchMoved(component, y, time);
  m_touchComponent = -1;
  Column& c = m_columns[static_cast<size_t>(component)];
  if (c.rows == 0) return;
  double target;
  if (m_moved < kTapSlop) {
    // A tap turns the tapped row to the middle.
    double centre = c.view->Bounds().height / 2;
    // With height 200, rows of 40 and offset 80, a tap at y 170 gives 150 / 40 = 3.75, so row 4
    // and a target of 160.
    target = std::round((c.offset + y - centre) / c.rowHeight) * c.rowHeight;
  } else {
    // An upward speed of -300 adds 105 to an offset of 80; 185 / 40 = 4.625 rounds to row 5, a
    // target of 200.
    target = std::round((c.offset - m_velocity * kFlingSeconds) / c.rowHeight) * c.rowHeight;
  }
  SpinTo(component, target, true);
}

std::shared_ptr<View> WheelPicker::HitTest(Point p, const Event* /*event*/) {
  if (Hidden() || !Interactive() || Alpha() <= 0.01 || !Bounds().Contains(p)) return nullptr;
  // The column is returned, never a row view or the band above it, so a touch anywhere in a column
  // turns it.
  for (const Column& c : m_columns)
    if (c.view->Frame().Contains(p)) return c.view;
  return Self<WheelPicker>();
}

Size WheelPicker::PreferredSize(Size fitting) const { return Size{fitting.width > 0 ? fitting.width : 320, 216}; }

void WheelPicker::Draw(GraphicsContext& ctx, const Rect& /*dirty*/) {
  // Lines along the top and bottom edges; the rows and the indicator are children.
  Rect b = Bounds();
  ctx.SetFillColor(Color(0.6, 0.6, 0.65, 1));
  ctx.FillRect(Rect(b.x, b.y, b.width, 1));
  // Begins one point above the bottom so that the line lies inside the bounds.
  ctx.FillRect(Rect(b.x, b.y + b.height - 1, b.width, 1));
}

}  // namespace platform::ui
