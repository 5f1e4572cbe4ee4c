/*
 * Lays out a scrolling list of rows and handles their selection, deletion, insertion and
 * reordering. The list keeps the tops of all rows in m_sections, and TileRows turns the current
 * bounds into the set of rows that need a cell, recycling cells that scroll out. Cells and their
 * editing controls do not change rows themselves: they look up the enclosing list and report
 * touches to it, and the list asks its delegate and data source. Row changes rewrite m_sections
 * first, then renumber shown cells and selection through RemapRows, then move or fade the cells.
 * Reload starts over from the source's counts.
 */
#include "platform/ui/ListView.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/graphics/Path.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Event.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {
const Color kBlueSelection(0.02, 0.45, 0.9, 1);
const Color kGraySelection(0.75, 0.75, 0.77, 1);
const Color kTint(0.2, 0.33, 0.55, 1);
const Color kSeparator(0.88, 0.88, 0.9, 1);
}  // namespace

// Editing controls.

// The round red control at the left of a deletable row: a tap asks for the
// "Delete" confirmation.
class ListDeleteControl : public Control {
 public:
  void Draw(GraphicsContext& ctx, const Rect& /*dirty*/) override {
    Rect b = Bounds();
    double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
    ctx.SetFillColor(Color(0.86, 0.13, 0.13, 1));
    ctx.FillEllipseInRect(Rect(cx - 10, cy - 10, 20, 20));
    ctx.SetFillColor(Color::White());
    ctx.FillRect(Rect(cx - 6, cy - 1.5, 12, 3));
  }

 protected:
  ListDeleteControl() = default;
  friend struct platform::ObjectAccess;
};

// The three grey bars at the right of a movable row; a drag on it moves the
// row.
class ListReorderHandle : public View {
 public:
  void Draw(GraphicsContext& ctx, const Rect& /*dirty*/) override {
    Rect b = Bounds();
    double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
    ctx.SetFillColor(Color(0.6, 0.6, 0.62, 1));
    // Bar tops lie at cy - 6, cy - 1 and cy + 4, so the three bars are centred on the handle.
    for (int i = -1; i <= 1; ++i) ctx.FillRect(Rect(cx - 9, cy + i * 5 - 1, 18, 2));
  }
  // Remembers one touch for the whole drag. Positions are taken in the list's coordinates, because
  // the cell itself moves under the finger.
  void OnTouchesBegan(const TouchList& touches, const Event&) override {
    auto cell = Cell();
    auto list = cell ? ListOf(*cell) : nullptr;
    if (!list || touches.empty()) return;
    m_touch = touches.front();
    list->MoveBegan(*cell, touches.front()->Position(list.get()));
  }
  void OnTouchesMoved(const TouchList& touches, const Event&) override {
    // Mine has just found the touch in touches, which keeps it alive, so this lock cannot come
    // back empty.
    if (auto list = Mine(touches)) list->MoveChanged(m_touch.lock()->Position(list.get()));
  }
  void OnTouchesEnded(const TouchList& touches, const Event&) override {
    if (auto list = Mine(touches)) {
      // Forget the touch before the list runs, since MoveEnded calls out to the data source and
      // may come back here.
      m_touch.reset();
      list->MoveEnded(false);
    }
  }
  void OnTouchesCancelled(const TouchList& touches, const Event&) override {
    if (auto list = Mine(touches)) {
      m_touch.reset();
      list->MoveEnded(true);
    }
  }
  // Walks up the parents to the nearest list. A cell that was taken out of its list gives null,
  // and callers then drop the event.
  static std::shared_ptr<ListView> ListOf(const View& cell) {
    for (auto v = cell.Parent(); v; v = v->Parent())
      if (auto list = std::dynamic_pointer_cast<ListView>(v)) return list;
    return nullptr;
  }

 protected:
  ListReorderHandle() = default;
  friend struct platform::ObjectAccess;

 private:
  std::shared_ptr<ListCell> Cell() const { return std::dynamic_pointer_cast<ListCell>(Parent()); }
  // Gives the list only when the touch that started the drag is among those reported, so other
  // fingers on the handle are ignored.
  std::shared_ptr<ListView> Mine(const TouchList& touches) const {
    auto touch = m_touch.lock();
    if (!touch || std::find(touches.begin(), touches.end(), touch) == touches.end()) return nullptr;
    auto cell = Cell();
    return cell ? ListOf(*cell) : nullptr;
  }
  // Weak, so a handle does not prolong the life of a touch that has gone.
  std::weak_ptr<Touch> m_touch;
};

namespace {

// Empty rows' separators below the last row of a list without a footer.
class ListFiller : public View {
 public:
  // Distance between the drawn lines. It must stay above zero or the loop in Draw would not end;
  // SetRowHeight sees to that.
  double rowHeight = ListView::kDefaultRowHeight;
  void Draw(GraphicsContext& ctx, const Rect& /*dirty*/) override {
    Rect b = Bounds();
    ctx.SetFillColor(kSeparator);
    // Each line is the last point of an imagined row: with rowHeight 44 and a height of 100 from y
    // = 0, lines come at 43 and 87.
    for (double y = b.y + rowHeight - 1; y < b.y + b.height; y += rowHeight) ctx.FillRect(Rect(b.x, y, b.width, 1));
  }

 protected:
  ListFiller() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace

// Cells.

std::shared_ptr<ListCell> ListCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  return Make<ListCell>(style, std::move(reuseId));
}

// Builds the subviews a cell may need once, so that reuse only has to change and hide them. The
// editing controls start hidden until SetEditingControls or SetConfirming shows them.
void ListCell::DidInit() {
  View::DidInit();
  SetBackground(Color::White());
  m_content = View::Create();
  m_content->SetTestId("cell-content");
  AddChild(m_content);
  // The separator is a filled view, so a row without a selection or an
  // accessory to paint keeps no backing of its own.
  m_separator = View::Create();
  m_separator->SetBackground(kSeparator);
  // Touches on the separator are left to the cell.
  m_separator->SetInteractive(false);
  AddChild(m_separator);
  m_image = ImageView::Create();
  m_text = Label::Create();
  m_text->SetFont(BoldSystemFont(17));
  m_text->SetHighlightedTextColor(Color::White());
  m_detail = Label::Create();
  m_detail->SetFont(SystemFont(15));
  m_detail->SetTextColor(Color(0.45, 0.45, 0.5, 1));
  m_detail->SetHighlightedTextColor(Color::White());
  if (m_style == Style::kSubtitle) m_detail->SetFont(SystemFont(13));
  if (m_style == Style::kValue) m_detail->SetAlignment(TextAlignment::kRight);
  SetFrame(Rect(0, 0, 320, ListView::kDefaultRowHeight));
  for (const std::shared_ptr<View>& v : {std::static_pointer_cast<View>(m_image), std::static_pointer_cast<View>(m_text),
                                         std::static_pointer_cast<View>(m_detail)}) {
    v->SetInteractive(false);
    m_content->AddChild(v);
  }
  m_deleteControl = Make<ListDeleteControl>();
  m_deleteControl->SetTestId("delete-control");
  m_deleteControl->SetHidden(true);
  // The controls belong to the cell, so an action holding the cell strongly would form a cycle and
  // neither would be freed. The list is looked up at tap time, since a cell can leave it.
  Weak<ListCell> weak = WeakSelf<ListCell>();
  m_deleteControl->AddAction(control_event::kTouchUpInside, [weak](const auto&, const auto*) {
    if (auto cell = weak.Lock())
      if (auto list = ListReorderHandle::ListOf(*cell)) list->DeleteTapped(*cell);
  });
  AddChild(m_deleteControl);
  m_reorderHandle = Make<ListReorderHandle>();
  m_reorderHandle->SetTestId("reorder-handle");
  m_reorderHandle->SetHidden(true);
  AddChild(m_reorderHandle);
  m_deleteButton = Button::Create(Button::Kind::kPlain);
  m_deleteButton->SetTestId("delete-confirmation");
  m_deleteButton->SetTitle("Delete");
  m_deleteButton->SetTitleColor(Color::White());
  m_deleteButton->SetBackgroundColor(Color(0.86, 0.13, 0.13, 1));
  m_deleteButton->SetBackgroundColor(Color(0.6, 0.08, 0.08, 1), kStateHighlighted);
  m_deleteButton->Layer()->SetCornerRadius(6);
  m_deleteButton->SetHidden(true);
  m_deleteButton->AddAction(control_event::kTouchUpInside, [weak](const auto&, const auto*) {
    if (auto cell = weak.Lock())
      if (auto list = ListReorderHandle::ListOf(*cell)) list->ConfirmTapped(*cell);
  });
  AddChild(m_deleteButton);
}

void ListCell::SetAccessory(Accessory accessory) {
  if (m_accessory == accessory) return;
  m_accessory = accessory;
  InvalidateLayout();
  Repaint();
}

// An accessory view takes the place of the drawn accessory: Paints and Draw skip the drawn one
// while a view is set. Passing null removes the view and lets the drawn one show again.
void ListCell::SetAccessoryView(std::shared_ptr<View> view) {
  if (view == m_accessoryView) return;
  if (m_accessoryView) m_accessoryView->RemoveFromParent();
  m_accessoryView = std::move(view);
  if (m_accessoryView) AddChild(m_accessoryView);
  InvalidateLayout();
  Repaint();
}

void ListCell::SetSelectionStyle(SelectionStyle style) {
  m_selectionStyle = style;
  // Setting the same state again refreshes the labels' highlight and the drawing for the new
  // style.
  SetSelected(m_selected);
}

void ListCell::SetIndentationLevel(int level) {
  m_indentLevel = std::max(0, level);
  InvalidateLayout();
}

void ListCell::SetIndentationWidth(double width) {
  m_indentWidth = std::max(0.0, width);
  InvalidateLayout();
}

void ListCell::SetBackgroundView(std::shared_ptr<View> view) {
  if (view == m_backgroundView) return;
  if (m_backgroundView) m_backgroundView->RemoveFromParent();
  m_backgroundView = std::move(view);
  if (m_backgroundView) {
    // The background goes behind the other children and takes no touches, so taps on it still
    // count as taps on the row.
    m_backgroundView->SetInteractive(false);
    InsertChild(m_backgroundView, 0);
  }
  InvalidateLayout();
}

// Selected and highlighted look alike. Style kNone hides both looks, but the flags themselves are
// kept.
bool ListCell::ShowsSelection() const {
  return (m_selected || m_highlighted) && m_selectionStyle != SelectionStyle::kNone;
}

void ListCell::SetSelected(bool selected) {
  // The flag goes first, because Repaint and ShowsSelection both read it.
  m_selected = selected;
  Repaint();
  m_text->SetHighlighted(ShowsSelection());
  m_detail->SetHighlighted(ShowsSelection());
}

void ListCell::SetHighlighted(bool highlighted) {
  m_highlighted = highlighted;
  Repaint();
  m_text->SetHighlighted(ShowsSelection());
  m_detail->SetHighlighted(ShowsSelection());
}

// Brings a spare cell back to a blank state; DequeueCell calls it before handing the cell out. The
// editing controls are left alone, since TileRows sets them for the new row through
// ConfigureEditing.
void ListCell::PrepareForReuse() {
  m_text->ClearForReuse();
  m_detail->ClearForReuse();
  m_image->SetPicture({});
  SetAccessory(Accessory::kNone);
  SetAccessoryView(nullptr);
  SetBackgroundView(nullptr);
  m_indentLevel = 0;
  m_indentWidth = kDefaultIndentationWidth;
  // The flags are cleared directly so that the single Repaint at the end covers them all. It still
  // clears an old highlight, because m_painted remembers that there was one.
  m_selected = m_highlighted = false;
  m_text->SetHighlighted(false);
  m_detail->SetHighlighted(false);
  SetConfirming(false);
  SetAlpha(1);
  InvalidateLayout();
  Repaint();
}

// Shows or hides the delete control and the reorder handle and shifts the content to make room.
// Either one being true puts the cell into editing, which also hides the accessory.
void ListCell::SetEditingControls(bool deletable, bool movable, bool animated) {
  bool editing = deletable || movable;
  // Comes before the early return, so that a confirmation goes away even when the controls
  // themselves do not change.
  if (!editing) SetConfirming(false);
  if (m_editing == editing && m_deletable == deletable && m_movable == movable) return;
  m_editing = editing;
  m_deletable = deletable;
  m_movable = movable;
  // Captures by reference, so it has to run before this method returns and must not be stored.
  auto apply = [&] {
    m_deleteControl->SetHidden(!deletable);
    m_reorderHandle->SetHidden(!movable || m_confirming);
    if (m_accessoryView) m_accessoryView->SetHidden(editing);
    // Laying out inside the block makes the frame changes part of the animation; left for a later
    // layout pass, they would fall outside it.
    LayoutNow();
  };
  if (!animated) {
    View::WithoutAnimation(apply);
    return Repaint();
  }
  AnimateOptions options;
  options.duration = ListView::kFadeSeconds;
  View::Animate(options, apply);
  Repaint();
}

// The Delete button and the reorder handle share the right edge, so showing one hides the other.
// When the button goes, the handle returns only for a movable row.
void ListCell::SetConfirming(bool confirming) {
  if (m_confirming == confirming) return;
  m_confirming = confirming;
  m_deleteButton->SetHidden(!confirming);
  m_reorderHandle->SetHidden(!m_movable || confirming);
  InvalidateLayout();
  LayoutNow();
}

// Right edge of the content. An accessory view 60 wide asks for 70, plus a margin of 10, so in a
// 320 wide cell the content ends at 240, provided kAccessoryWidth is not above 70. Layout centres
// the view in that same area, so the two sums must change together.
double ListCell::ContentRight() const {
  Rect b = Bounds();
  if (m_editing) return b.width - (m_movable || m_confirming ? kEditControlWidth : 0);
  if (m_accessoryView) return b.width - std::max(kAccessoryWidth, m_accessoryView->Frame().width + 10) - 10;
  return b.width - (m_accessory == Accessory::kNone ? 0 : 10 + kAccessoryWidth);
}

void ListCell::Layout() {
  Rect b = Bounds();
  if (m_backgroundView) m_backgroundView->SetFrame(b);
  m_separator->SetFrame(Rect(b.x, b.y + b.height - 1, b.width, 1));
  double left = m_editing && m_deletable ? kEditControlWidth : 0;
  // Keeps the content's width from going negative in a cell too narrow for its controls.
  double right = std::max(left, ContentRight());
  m_deleteControl->SetFrame(Rect(0, 0, kEditControlWidth, b.height));
  m_reorderHandle->SetFrame(Rect(b.width - kEditControlWidth, 0, kEditControlWidth, b.height));
  if (m_confirming) {
    Size size = m_deleteButton->PreferredSize({});
    double w = std::max(64.0, size.width + 16);
    m_deleteButton->SetFrame(Rect(b.width - w - 6, (b.height - 30) / 2, w, 30));
    // Overrides ContentRight while the button shows. With a preferred width of 50 in a 320 wide
    // cell, w is 66, the button starts at 248 and the content ends at 242, leaving gaps of 6 on
    // both sides of the button.
    right = std::max(left, b.width - w - 12);
  }
  if (m_accessoryView) {
    Rect f = m_accessoryView->Frame();
    double area = std::max(kAccessoryWidth, f.width + 10);
    m_accessoryView->SetCenter(Point{b.width - 10 - area / 2, b.height / 2});
  }
  m_content->SetFrame(Rect(left, 0, right - left, b.height));
  Rect c = m_content->Bounds();
  // Indentation shifts picture and text together: level 2 with a width of 10 starts them at x =
  // 30. The picture, if there is one, then pushes the text further right.
  double x = 10 + m_indentLevel * m_indentWidth;
  Size picture = m_image->GetPicture().PointSize();
  if (m_image->GetPicture()) {
    m_image->SetFrame(Rect(x, (c.height - picture.height) / 2, picture.width, picture.height));
    x += picture.width + 10;
  }
  m_image->SetHidden(!m_image->GetPicture());
  double w = std::max(0.0, c.width - 10 - x);
  // The default style shows no detail label, which is why the last case below gives it no frame.
  m_detail->SetHidden(m_detail->Text().empty() || m_style == Style::kDefault);
  switch (m_style) {
    case Style::kValue:
      m_text->SetFrame(Rect(x, 0, w * 0.5, c.height));
      m_detail->SetFrame(Rect(x + w * 0.5, 0, w * 0.5, c.height));
      break;
    case Style::kSubtitle:
      // In a content height of 44 the text spans 2 to 26.2 and the detail 24.2 to 41.8, so the two
      // lines sit close together as a pair.
      m_text->SetFrame(Rect(x, 2, w, c.height * 0.55));
      m_detail->SetFrame(Rect(x, c.height * 0.55, w, c.height * 0.4));
      break;
    default:
      m_text->SetFrame(Rect(x, 0, w, c.height));
      break;
  }
}

// Must name the same conditions as Draw. If it said false where Draw would paint, Repaint could
// skip the request and the row would keep its old look.
bool ListCell::Paints() const {
  return ShowsSelection() || (m_accessory != Accessory::kNone && !m_accessoryView && !m_editing);
}

void ListCell::Repaint() {
  // A cell whose backing holds nothing (it painted nothing last time) and
  // that has nothing to paint now keeps it so: no backing is made, cleared
  // and dropped again for each row the cell is reused for.
  if (m_painted || Paints()) InvalidateDrawing();
}

bool ListCell::DrawLayer(ui::Layer& layer, GraphicsContext& ctx, const Rect& dirty) {
  const bool drew = View::DrawLayer(layer, ctx, dirty);
  // Only drawing into the layer's own backing counts. A pass into another context says nothing
  // about what the backing holds, so it leaves m_painted as it was.
  if (&ctx == layer.Backing()) m_painted = drew;
  return drew;
}

void ListCell::Draw(GraphicsContext& ctx, const Rect& dirty) {
  Rect b = Bounds();
  bool light = ShowsSelection();
  bool accessory = m_accessory != Accessory::kNone && !m_accessoryView && !m_editing;
  if (!light && !accessory) return View::Draw(ctx, dirty);  // nothing to paint: no backing
  if (light) {
    ctx.SetFillColor(m_selectionStyle == SelectionStyle::kGray ? kGraySelection : kBlueSelection);
    ctx.FillRect(b);
  }
  if (!accessory) return;
  // Centre of the strip kAccessoryWidth wide that ends 10 before the right edge. OnTouchesBegan
  // tests for the same strip, so moving one means moving the other.
  double cx = b.x + b.width - 10 - kAccessoryWidth / 2, cy = b.y + b.height / 2;
  RefPtr<MutablePath> path = MutablePath::Create();
  switch (m_accessory) {
    case Accessory::kDisclosure:
      path->MoveTo({cx - 3, cy - 6});
      path->AddLineTo({cx + 3, cy});
      path->AddLineTo({cx - 3, cy + 6});
      break;
    case Accessory::kCheckmark:
      path->MoveTo({cx - 7, cy});
      path->AddLineTo({cx - 2, cy + 5});
      path->AddLineTo({cx + 7, cy - 6});
      break;
    default:
      ctx.SetFillColor(light ? Color::White() : Color(0.2, 0.45, 0.95, 1));
      ctx.FillEllipseInRect(Rect(cx - 11, cy - 11, 22, 22));
      path->MoveTo({cx - 2, cy - 5});
      path->AddLineTo({cx + 3, cy});
      path->AddLineTo({cx - 2, cy + 5});
      break;
  }
  ctx.SetStrokeColor(light ? Color::White() : (m_accessory == Accessory::kDetailButton ? Color::White() : kTint));
  ctx.SetLineWidth(2.5);
  ctx.BeginPath();
  ctx.AddPath(*path);
  ctx.StrokePath();
}

void ListCell::OnTouchesBegan(const TouchList& touches, const Event& /*event*/) {
  auto list = ListReorderHandle::ListOf(*this);
  if (!list || touches.empty()) return;
  Point p = touches.front()->Position(this);
  // Settled before the list is told, because CellTouchBegan reads it. Touches in the right margin
  // count as well, as the test has no right limit.
  m_touchOnAccessory = !m_editing && !m_accessoryView && m_accessory == Accessory::kDetailButton &&
                       p.x >= Bounds().width - 10 - kAccessoryWidth;
  list->CellTouchBegan(*this);
}

void ListCell::OnTouchesEnded(const TouchList& touches, const Event& /*event*/) {
  auto list = ListReorderHandle::ListOf(*this);
  if (!list) return;
  // Keeps the cell alive while the tap runs, since a delegate may reload or drop the list.
  auto self = Self<ListCell>();
  list->Highlight(*this, false);
  // The finger must lift inside the cell to count as a tap. Whether it was on the accessory was
  // decided where the touch began, not where it ended.
  if (!touches.empty() && Bounds().Contains(touches.front()->Position(this))) list->CellTapped(*this, m_touchOnAccessory);
}

void ListCell::OnTouchesCancelled(const TouchList&, const Event&) {
  if (auto list = ListReorderHandle::ListOf(*this)) list->Highlight(*this, false);
}

// Lists.

std::shared_ptr<ListView> ListView::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto list = Make<ListView>();
  list->SetFrame(frame);
  return list;
}

void ListView::DidInit() {
  ScrollView::DidInit();
  SetBackground(Color::White());
  m_filler = Make<ListFiller>();
  // The filler covers the empty space below the rows and must not catch touches meant for the
  // list.
  m_filler->SetInteractive(false);
  AddChild(m_filler);
}

void ListView::SetDataSource(Weak<ListDataSource> source) {
  // Held weakly, so the owner must keep the source alive; once it is gone, Reload finds no
  // sections. The reload reads counts and heights at once, so the source should be ready before it
  // is set.
  m_source = std::move(source);
  Reload();
}

void ListView::SetListDelegate(Weak<ListDelegate> delegate) {
  m_delegate = std::move(delegate);
  Reload();
}

void ListView::SetRowHeight(double height) {
  // Zero or less falls back to the default. The filler draws with the same height so that its
  // lines continue the rhythm of the rows.
  m_rowHeight = height > 0 ? height : kDefaultRowHeight;
  static_cast<ListFiller&>(*m_filler).rowHeight = m_rowHeight;
  m_filler->InvalidateDrawing();
  Reload();
}

void ListView::SetSelectionMode(Selection mode) {
  m_selection = mode;
  if (mode == Selection::kNone) {
    for (const IndexPath& p : SelectedRows()) DeselectRow(p, false);
  } else if (mode == Selection::kSingle && m_selected.size() > 1) {
    // Of several selected rows, only the first that SelectedRows lists stays selected. The
    // delegate is not told about the others.
    std::vector<IndexPath> rows = SelectedRows();
    for (size_t i = 1; i < rows.size(); ++i) DeselectRow(rows[i], false);
  }
}

// Each section stores the tops of its rows plus the end of the last, one entry more than it has
// rows: three rows of 44 from y = 0 are 0, 44, 88, 132. Even an empty section holds one entry, so
// the subtraction cannot go below zero. An unknown section counts as having no rows.
int ListView::RowCount(int section) const {
  return section >= 0 && section < SectionCount() ? static_cast<int>(m_sections[static_cast<size_t>(section)].size()) - 1
                                                  : 0;
}

bool ListView::Valid(IndexPath path) const { return path.row >= 0 && path.row < RowCount(path.section); }

Rect ListView::RowRect(IndexPath path) const {
  if (!Valid(path)) return Rect();
  const std::vector<double>& tops = m_sections[static_cast<size_t>(path.section)];
  double top = tops[static_cast<size_t>(path.row)];
  // The height is the distance to the next entry, which the extra end entry supplies for the last
  // row.
  return Rect(0, top, Bounds().width, tops[static_cast<size_t>(path.row) + 1] - top);
}

// Row tops include the header's height, so a header of another height makes all of m_sections
// stale until Reload.
double ListView::RowsTop() const { return m_header ? m_header->Frame().height : 0; }

double ListView::RowsEnd() const { return m_sections.empty() ? RowsTop() : m_sections.back().back(); }

// Takes a cell out of the list and keeps it for reuse under its id, up to a limit; beyond that it
// is let go. A list 480 high with rows of 44 keeps at most 11 + 2 = 13 spares for an id.
void ListView::Recycle(const std::shared_ptr<ListCell>& cell) {
  cell->RemoveFromParent();
  auto& spare = m_spare[cell->ReuseId()];
  const size_t limit = static_cast<size_t>(std::ceil(Bounds().height / std::max(1.0, m_rowHeight))) + 2;
  if (spare.size() < limit) spare.push_back(cell);
}

// Drops all that is known about the rows and asks the source and delegate again. The selection is
// kept by position, so a path that still exists stays selected even if its row now shows something
// else.
void ListView::Reload() {
  PLATFORM_MAIN_ONLY();
  // MoveEnded compares this count to learn whether the source reloaded during its callback.
  ++m_reloads;
  // A drag under way is abandoned without telling the source. Later MoveChanged and MoveEnded
  // calls find no move and do nothing.
  if (m_move) {
    m_move->cell->SetAlpha(1);
    m_move.reset();
  }
  m_confirming.reset();
  // The shown cells become spares, so the tiling at the end can ask the source for each row anew
  // and still reuse them.
  for (auto& [path, cell] : m_shown) {
    cell->RemoveFromParent();
    m_spare[cell->ReuseId()].push_back(cell);
  }
  m_shown.clear();
  m_sections.clear();
  m_cellsAsked = 0;
  auto source = m_source.Lock();
  auto delegate = m_delegate.Lock();
  int sections = source ? std::max(0, source->SectionCount(*this)) : 0;
  // y runs on through all sections, so the end of one section is the top of the next.
  double y = RowsTop();
  for (int s = 0; s < sections; ++s) {
    // source is not null here: without one, sections is 0 and the loop does not run.
    int rows = std::max(0, source->RowCount(*this, s));
    std::vector<double> tops;
    tops.reserve(static_cast<size_t>(rows) + 1);
    for (int r = 0; r < rows; ++r) {
      tops.push_back(y);
      double h = delegate ? delegate->RowHeight(*this, {s, r}) : 0;
      // A delegate answering zero or less means the list's own row height.
      y += h > 0 ? h : m_rowHeight;
    }
    tops.push_back(y);
    m_sections.push_back(std::move(tops));
  }
  std::erase_if(m_selected, [this](const IndexPath& p) { return !Valid(p); });
  PlaceHeaderAndFooter();
  TileRows();
}

// Places what surrounds the rows and sets the content size. It runs on each bounds change, so it
// sets the content size and the filler's frame only when they differ.
void ListView::PlaceHeaderAndFooter() {
  Rect b = Bounds();
  double end = RowsEnd();
  if (m_header) m_header->SetFrame(Rect(0, 0, b.width, m_header->Frame().height));
  double footer = 0;
  if (m_footer) {
    footer = m_footer->Frame().height;
    m_footer->SetFrame(Rect(0, end, b.width, footer));
  }
  Size content{b.width, end + footer};
  if (ContentSize() != content) SetContentSize(content);
  // The filler covers what shows of the list below the last row.
  double fill = m_footer ? 0 : std::max(0.0, b.y + b.height - end);
  Rect filler(0, end, b.width, fill);
  m_filler->SetHidden(fill <= 0);
  if (m_filler->Frame() != filler) {
    View::WithoutAnimation([&] { m_filler->SetFrame(filler); });
    m_filler->InvalidateDrawing();
  }
}

void ListView::SetHeaderView(std::shared_ptr<View> view) {
  PLATFORM_MAIN_ONLY();
  if (m_header) m_header->RemoveFromParent();
  m_header = std::move(view);
  if (m_header) AddChild(m_header);
  // The rows start below the header, so their tops have to be worked out again. A footer comes
  // after the rows and needs placing only.
  Reload();
}

void ListView::SetFooterView(std::shared_ptr<View> view) {
  PLATFORM_MAIN_ONLY();
  if (m_footer) m_footer->RemoveFromParent();
  m_footer = std::move(view);
  if (m_footer) AddChild(m_footer);
  PlaceHeaderAndFooter();
}

// Hands out the spare cell put back last and removes it from the spares, so that one cell cannot
// serve two rows. Null means there is none and the source has to create a cell.
std::shared_ptr<ListCell> ListView::DequeueCell(const std::string& reuseId) {
  auto it = m_spare.find(reuseId);
  if (it == m_spare.end() || it->second.empty()) return nullptr;
  std::shared_ptr<ListCell> cell = it->second.back();
  it->second.pop_back();
  // Nothing of the cell's earlier row may show unless the source sets it again.
  cell->PrepareForReuse();
  return cell;
}

std::shared_ptr<ListCell> ListView::CellAt(IndexPath path) const {
  auto it = m_shown.find(path);
  return it == m_shown.end() ? nullptr : it->second;
}

// A cell's m_path stays behind after it has left the list, so it is trusted only if the list still
// shows this very cell there. Cells fading out after a delete therefore have no path.
std::optional<IndexPath> ListView::PathOf(const ListCell& cell) const {
  if (m_move && m_move->cell.get() == &cell) return m_move->from;
  if (CellAt(cell.m_path).get() == &cell) return cell.m_path;
  return std::nullopt;
}

// Paths come in row order, the order of the map. A row being moved is listed even when its place
// has scrolled out of sight.
std::vector<IndexPath> ListView::VisibleRows() const {
  std::vector<IndexPath> out;
  for (const auto& [path, cell] : m_shown) out.push_back(path);
  return out;
}

std::optional<IndexPath> ListView::MovingRow() const {
  return m_move ? std::optional<IndexPath>(m_move->from) : std::nullopt;
}

// Scrolling shows up as a change of the bounds' origin, so the rows are tiled again each time.
void ListView::SetBounds(const Rect& bounds) {
  ScrollView::SetBounds(bounds);
  PlaceHeaderAndFooter();
  TileRows();
}

void ListView::Layout() {
  ScrollView::Layout();
  TileRows();
}

// Needs cell.m_path to be set already, as the source is asked about that row. The confirmation is
// restored here too, so a row that scrolls out and back still shows its Delete button.
void ListView::ConfigureEditing(ListCell& cell, bool animated) {
  auto source = m_source.Lock();
  bool deletable = m_editing && source && source->CanEdit(*this, cell.m_path);
  bool movable = m_editing && source && source->CanMove(*this, cell.m_path);
  cell.SetEditingControls(deletable, movable, animated);
  cell.SetConfirming(m_confirming && *m_confirming == cell.m_path);
}

// Matches the cells to the rows that cross the bounds: cells no longer needed are recycled,
// missing ones are asked of the source, and frames are brought up to date.
void ListView::TileRows() {
  Rect b = Bounds();
  double top = b.y, bottom = b.y + b.height;
  std::vector<IndexPath> wanted;
  for (int s = 0; s < SectionCount(); ++s) {
    const std::vector<double>& tops = m_sections[static_cast<size_t>(s)];
    // The first row whose bottom is below the top edge, by binary search.
    auto first = std::upper_bound(tops.begin() + 1, tops.end(), top);
    for (auto it = first; it != tops.end() && *(it - 1) < bottom; ++it)
      wanted.push_back({s, static_cast<int>(it - tops.begin()) - 1});
  }
  // Cells out of sight go to the spares first, so rows coming in reuse them;
  // spares are bounded by what can be in sight at once. A row being moved
  // keeps its cell.
  for (auto it = m_shown.begin(); it != m_shown.end();) {
    if (std::binary_search(wanted.begin(), wanted.end(), it->first) || (m_move && m_move->cell == it->second)) {
      ++it;
      continue;
    }
    Recycle(it->second);
    it = m_shown.erase(it);
  }
  auto source = m_source.Lock();
  for (const IndexPath& path : wanted) {
    std::shared_ptr<ListCell>& cell = m_shown[path];
    if (!cell) {
      cell = source ? source->Cell(*this, path) : nullptr;
      ++m_cellsAsked;
      // A blank cell stands in when the source has none to give, so m_shown is left without null
      // entries.
      if (!cell) cell = ListCell::Create(ListCell::Style::kDefault, {});
      // The path must be in place before ConfigureEditing, which asks the source about it.
      cell->m_path = path;
      if (cell->m_highlighted) cell->SetHighlighted(false);
      cell->SetSelected(m_selected.count(path) > 0);
      ConfigureEditing(*cell, false);
      if (m_filler->Parent().get() == this)
        InsertChildBelow(cell, m_filler);
      else
        AddChild(cell);
    }
    // The dragged cell follows the finger through MoveChanged and must not be pulled back to its
    // row.
    if (m_move && m_move->cell == cell) continue;
    Rect frame = RowRect(path);
    if (cell->Frame() != frame) cell->SetFrame(frame);
  }
  PlaceHeaderAndFooter();
}

// Compares the source's counts with the list's after an update and logs the first difference,
// changing nothing. The source has to change its data before it calls DeleteRows or InsertRows:
// deleting one of five rows, it must already answer four.
void ListView::CheckCounts(const char* what) {
  auto source = m_source.Lock();
  if (!source) return;
  int sections = std::max(0, source->SectionCount(*this));
  if (sections != SectionCount()) {
    LogWrite(std::string("view kit: after ") + what + " the data source has " + std::to_string(sections) +
             " sections, the list " + std::to_string(SectionCount()) + "; the list keeps its count until Reload");
    return;
  }
  for (int s = 0; s < sections; ++s) {
    int rows = std::max(0, source->RowCount(*this, s));
    if (rows == RowCount(s)) continue;
    LogWrite(std::string("view kit: after ") + what + " section " + std::to_string(s) + " has " + std::to_string(rows) +
             " rows in the data source, " + std::to_string(RowCount(s)) + " in the list; the list keeps its count until Reload");
    return;
  }
}

// Renumbers shown cells and selection together. A new map is built because new paths may collide
// with old ones not yet handled. Where to gives nothing, the cell is dropped from m_shown but
// stays a child of the list, so the caller must hold and recycle it.
void ListView::RemapRows(const std::function<std::optional<IndexPath>(IndexPath)>& to) {
  std::map<IndexPath, std::shared_ptr<ListCell>> shown;
  for (auto& [p, cell] : m_shown)
    if (std::optional<IndexPath> q = to(p)) {
      cell->m_path = *q;
      shown.emplace(*q, cell);
    }
  m_shown = std::move(shown);
  std::set<IndexPath> selected;
  for (IndexPath p : m_selected)
    if (std::optional<IndexPath> q = to(p)) selected.insert(*q);
  m_selected = std::move(selected);
}

// Expects no move in progress, or the dragged cell would glide off to its row; the callers end the
// move first.
void ListView::MoveCellsToRows() {
  AnimateOptions options;
  options.duration = kFadeSeconds;
  View::Animate(options, [&] {
    for (auto& [p, cell] : m_shown)
      if (cell->Frame() != RowRect(p)) cell->SetFrame(RowRect(p));
  });
}

// All paths name rows as they were before the call. They are removed from last to first, so when
// rows 1 and 3 go, removing 3 leaves row 1 where it was. Duplicates are dropped first, as a second
// removal would hit the row that moved up.
void ListView::DeleteRows(std::vector<IndexPath> paths, bool animated) {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ListView>();
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // Confirmation and move hold paths that the renumbering below does not touch, so both must end
  // first.
  DismissConfirmation();
  if (m_move) MoveEnded(true);
  std::vector<std::shared_ptr<ListCell>> fading;
  bool changed = false;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    IndexPath path = *it;
    if (!Valid(path)) {
      LogIgnoredIndex("list row", path.row, RowCount(path.section));
      continue;
    }
    changed = true;
    std::vector<double>& tops = m_sections[static_cast<size_t>(path.section)];
    const size_t r = static_cast<size_t>(path.row);
    double h = tops[r + 1] - tops[r];
    tops.erase(tops.begin() + static_cast<std::ptrdiff_t>(r));
    // With tops 0, 44, 88, 132, removing row 1 leaves 0, 88, 132, and taking off its height gives
    // 0, 44, 88. Later sections move up by the same height.
    for (size_t i = r; i < tops.size(); ++i) tops[i] -= h;
    for (size_t s = static_cast<size_t>(path.section) + 1; s < m_sections.size(); ++s)
      for (double& t : m_sections[s]) t -= h;
    // The cell has to be picked up before RemapRows forgets it.
    if (auto cell = CellAt(path)) fading.push_back(cell);
    RemapRows([&](IndexPath p) -> std::optional<IndexPath> {
      if (p == path) return std::nullopt;
      return p.section == path.section && p.row > path.row ? IndexPath{p.section, p.row - 1} : p;
    });
  }
  if (changed) CheckCounts("DeleteRows");
  AnimateOptions options;
  options.duration = kFadeSeconds;
  // Comes before TileRows, which sets frames without animation and would make the rows jump to
  // their new places.
  if (animated) MoveCellsToRows();
  TileRows();
  if (!animated || fading.empty()) {
    for (const auto& cell : fading) Recycle(cell);
    return;
  }
  // The fading cells stay alive (held by the completion) until they are gone.
  Weak<ListView> weak = WeakSelf<ListView>();
  View::Animate(
      options, [&] { for (const auto& cell : fading) cell->SetAlpha(0); },
      [weak, fading](bool) {
        auto list = weak.Lock();
        for (const auto& cell : fading) {
          // Full opacity returns before the cell is recycled, and without animation, so a reused
          // cell does not start out invisible.
          View::WithoutAnimation([&] { cell->SetAlpha(1); });
          if (list)
            list->Recycle(cell);
          else
            cell->RemoveFromParent();
        }
      });
}

// Paths name the rows as they will be after the call, and go in from first to last. With two rows
// present, inserting 1 and 3 works: after the first there are three rows, so 3 is the end.
void ListView::InsertRows(std::vector<IndexPath> paths, bool animated) {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ListView>();
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  DismissConfirmation();
  if (m_move) MoveEnded(true);
  auto delegate = m_delegate.Lock();
  std::set<IndexPath> inserted;
  for (IndexPath path : paths) {
    // A row equal to the count is allowed and appends to the section.
    if (path.section < 0 || path.section >= SectionCount() || path.row < 0 || path.row > RowCount(path.section)) {
      LogIgnoredIndex("list row", path.row, RowCount(path.section) + 1);
      continue;
    }
    double h = delegate ? delegate->RowHeight(*this, path) : 0;
    if (h <= 0) h = m_rowHeight;
    std::vector<double>& tops = m_sections[static_cast<size_t>(path.section)];
    const size_t r = static_cast<size_t>(path.row);
    // The new row takes over the top of the row it pushes down. Inserting a row 30 high at 1 into
    // 0, 44, 88 gives 0, 44, 44, 88 and then 0, 44, 74, 118.
    tops.insert(tops.begin() + static_cast<std::ptrdiff_t>(r), tops[r]);
    for (size_t i = r + 1; i < tops.size(); ++i) tops[i] += h;
    for (size_t s = static_cast<size_t>(path.section) + 1; s < m_sections.size(); ++s)
      for (double& t : m_sections[s]) t += h;
    auto shift = [&](IndexPath p) -> std::optional<IndexPath> {
      return p.section == path.section && p.row >= path.row ? IndexPath{p.section, p.row + 1} : p;
    };
    RemapRows(shift);
    std::set<IndexPath> moved;
    // shift returns a path for any input, so the dereference is sound.
    for (IndexPath p : inserted) moved.insert(*shift(p));
    inserted = std::move(moved);
    inserted.insert(path);
  }
  if (!inserted.empty()) CheckCounts("InsertRows");
  AnimateOptions options;
  options.duration = kFadeSeconds;
  if (animated) MoveCellsToRows();
  TileRows();
  if (!animated) return;
  std::vector<std::shared_ptr<ListCell>> fresh;
  for (IndexPath p : inserted)
    if (auto cell = CellAt(p)) fresh.push_back(cell);
  // New cells come out of TileRows fully visible, so they are made transparent without animation
  // first and then faded in.
  View::WithoutAnimation([&] { for (const auto& cell : fresh) cell->SetAlpha(0); });
  View::Animate(options, [&] { for (const auto& cell : fresh) cell->SetAlpha(1); });
}

void ListView::SetEditing(bool editing, bool animated) {
  PLATFORM_MAIN_ONLY();
  // Also protects m_heldBeforeEditing: a second call with true would otherwise save the value that
  // editing itself had set.
  if (m_editing == editing) return;
  auto self = Self<ListView>();
  if (m_move) MoveEnded(true);
  DismissConfirmation();
  m_editing = editing;
  // Reorder handles need their touches at once, not after the content delay.
  if (editing) {
    m_heldBeforeEditing = HoldsContentTouches();
    SetHoldsContentTouches(false);
  } else {
    SetHoldsContentTouches(m_heldBeforeEditing);
  }
  for (auto& [path, cell] : m_shown) {
    if (cell->m_highlighted) cell->SetHighlighted(false);
    ConfigureEditing(*cell, animated);
  }
}

// Returns whether a confirmation was up, which CellTouchBegan uses to swallow the touch. If the
// row has scrolled out of sight there is no cell to update and only the path is cleared.
bool ListView::DismissConfirmation() {
  if (!m_confirming) return false;
  if (auto cell = CellAt(*m_confirming)) cell->SetConfirming(false);
  m_confirming.reset();
  return true;
}

void ListView::DeleteTapped(ListCell& cell) {
  std::optional<IndexPath> path = PathOf(cell);
  if (!path || !m_editing) return;
  // Compared before the dismissal clears m_confirming. A second tap on the same control closes the
  // confirmation; a tap on another row moves it there, so at most one row is confirming.
  bool same = m_confirming && *m_confirming == *path;
  DismissConfirmation();
  if (same) return;
  m_confirming = *path;
  cell.SetConfirming(true);
}

void ListView::ConfirmTapped(ListCell& cell) {
  auto self = Self<ListView>();  // the data source may drop the list
  std::optional<IndexPath> path = PathOf(cell);
  if (!path || !m_confirming || *m_confirming != *path) return;
  DismissConfirmation();
  // The list removes no row itself here. The source is expected to change its data and then call
  // DeleteRows or Reload.
  if (auto source = m_source.Lock()) source->CommitDelete(*this, *path);
}

// With tops 0, 44, 88, 132, y = 50 gives row 1. A y above the rows gives the first row and one
// below them the last. Empty sections are passed over, and with no rows at all the answer is 0, 0,
// which Valid rejects.
IndexPath ListView::RowNear(double y) const {
  IndexPath last{0, 0};
  for (int s = 0; s < SectionCount(); ++s) {
    const std::vector<double>& tops = m_sections[static_cast<size_t>(s)];
    if (tops.size() < 2) continue;
    last = {s, static_cast<int>(tops.size()) - 2};
    if (y >= tops.back()) continue;
    auto it = std::upper_bound(tops.begin(), tops.end(), y);
    int row = it == tops.begin() ? 0 : static_cast<int>(it - tops.begin()) - 1;
    return {s, row};
  }
  return last;
}

void ListView::MoveBegan(ListCell& cell, Point inList) {
  std::optional<IndexPath> path = PathOf(cell);
  if (m_move || !m_editing || !path) return;
  DismissConfirmation();
  // The last value is how far below the cell's top the finger took hold: a touch at 110 on a row
  // at 88 gives 22, and the cell keeps that distance during the drag.
  m_move = Move{cell.Self<ListCell>(), *path, *path, inList.y - cell.Frame().y};
  BringToFront(m_move->cell);
  View::WithoutAnimation([&] { cell.SetAlpha(0.85); });
}

// Moves just the dragged cell and notes where it would land; the other rows stay put until
// MoveEnded.
void ListView::MoveChanged(Point inList) {
  if (!m_move) return;
  auto self = Self<ListView>();
  Rect frame = m_move->cell->Frame();
  // The inner max keeps the upper limit from falling below the lower one, which std::clamp
  // requires.
  frame.y = std::clamp(inList.y - m_move->grab, RowsTop(), std::max(RowsTop(), RowsEnd() - frame.height));
  View::WithoutAnimation([&] { m_move->cell->SetFrame(frame); });
  // The cell's middle decides, not the finger: a cell 44 high at y = 38 has its middle at 60 and
  // so proposes row 1 among rows of 44.
  IndexPath proposed = RowNear(frame.y + frame.height / 2);
  IndexPath target = proposed;
  if (auto delegate = m_delegate.Lock()) target = delegate->TargetForMove(*this, m_move->from, proposed);
  // The delegate may have reloaded the list, which ends the move.
  if (!m_move) return;
  m_move->target = Valid(target) ? target : m_move->from;
}

void ListView::MoveEnded(bool cancelled) {
  if (!m_move) return;
  auto self = Self<ListView>();
  Move move = std::move(*m_move);
  // Cleared before anything else runs, so that tiling treats the cell as an ordinary row again and
  // callbacks see no move.
  m_move.reset();
  View::WithoutAnimation([&] { move.cell->SetAlpha(1); });
  IndexPath from = move.from, to = cancelled ? move.from : move.target;
  AnimateOptions options;
  options.duration = kFadeSeconds;
  if (from == to || !Valid(to)) {
    View::Animate(options, [&] { move.cell->SetFrame(RowRect(from)); });
    return;
  }
  // The list's rows first, so a source that reloads instead reads its own.
  std::vector<double>& fromTops = m_sections[static_cast<size_t>(from.section)];
  const size_t fr = static_cast<size_t>(from.row);
  double h = fromTops[fr + 1] - fromTops[fr];
  // Works on heights, since a move can cross sections and change all tops in between. Heights 44,
  // 60, 30 with row 0 moved to 2 become 60, 30, 44, and the tops 0, 60, 90, 134.
  std::vector<std::vector<double>> heights(m_sections.size());
  for (size_t s = 0; s < m_sections.size(); ++s)
    for (size_t r = 0; r + 1 < m_sections[s].size(); ++r) heights[s].push_back(m_sections[s][r + 1] - m_sections[s][r]);
  heights[static_cast<size_t>(from.section)].erase(heights[static_cast<size_t>(from.section)].begin() +
                                                   static_cast<std::ptrdiff_t>(fr));
  std::vector<double>& into = heights[static_cast<size_t>(to.section)];
  into.insert(into.begin() + std::min<std::ptrdiff_t>(to.row, static_cast<std::ptrdiff_t>(into.size())), h);
  double y = RowsTop();
  for (size_t s = 0; s < m_sections.size(); ++s) {
    m_sections[s].clear();
    for (double rh : heights[s]) {
      m_sections[s].push_back(y);
      y += rh;
    }
    m_sections[s].push_back(y);
  }
  // The target counts rows after the moved one is taken out, so the gap is closed first and the
  // new place opened second. Moving 0 to 2 sends row 1 to 0 and row 2 to 1, while row 3 goes to 2
  // and back to 3.
  RemapRows([&](IndexPath p) -> std::optional<IndexPath> {
    if (p == from) return to;
    if (p.section == from.section && p.row > from.row) --p.row;
    if (p.section == to.section && p.row >= to.row) ++p.row;
    return p;
  });
  unsigned reloads = m_reloads;
  if (auto source = m_source.Lock()) source->MoveRow(*this, from, to);
  if (reloads != m_reloads) return;  // the source refused and reloaded
  MoveCellsToRows();
  TileRows();
}

bool ListView::MayBegin(Gesture& gesture) {
  // A drag that began on a reorder handle moves the row, not the list.
  if (&gesture == PanGesture().get())
    if (std::shared_ptr<ui::Window> window = Window())
      for (const auto& touch : window->ActiveTouches()) {
        std::shared_ptr<View> view = touch->BoundView();
        // Handles in some other list do not hold this one's scrolling back.
        if (view && dynamic_cast<ListReorderHandle*>(view.get()) && view->HasAncestor(this)) return false;
      }
  return ScrollView::MayBegin(gesture);
}

// Keeps the scroll view from taking a touch away from a reorder handle halfway through a drag.
bool ListView::MayCancelContentTouches(View& view) {
  return !dynamic_cast<ListReorderHandle*>(&view) && ScrollView::MayCancelContentTouches(view);
}

void ListView::CellTouchBegan(ListCell& cell) {
  // A touch while a confirmation shows only takes the confirmation away.
  bool swallowed = DismissConfirmation();
  // m_mayHighlight is the touch's permit: CellTapped does nothing unless it was granted here.
  cell.m_mayHighlight = false;
  if (swallowed || !PathOf(cell)) return;
  // The accessory works even where rows cannot be selected, and does not light up the row.
  if (cell.m_touchOnAccessory) {
    cell.m_mayHighlight = true;
    return;
  }
  if (m_selection == Selection::kNone || (m_editing && !m_selectWhileEditing)) return;
  auto delegate = m_delegate.Lock();
  cell.m_mayHighlight = !delegate || delegate->ShouldHighlight(*this, cell.m_path);
  if (cell.m_mayHighlight) Highlight(cell, true);
}

void ListView::Highlight(ListCell& cell, bool on) {
  if (cell.m_highlighted != on) cell.SetHighlighted(on);
}

void ListView::CellTapped(ListCell& cell, bool onAccessory) {
  auto self = Self<ListView>();  // delegates may drop the list
  IndexPath path = cell.m_path;
  // The cell may have been recycled or given another row since the touch began, so the list must
  // still show it at its path.
  if (!cell.m_mayHighlight || !Valid(path) || CellAt(path).get() != &cell) return;
  cell.m_mayHighlight = false;
  auto delegate = m_delegate.Lock();
  if (onAccessory) {
    if (delegate) delegate->AccessoryTapped(*this, path);
    return;
  }
  if (m_selection == Selection::kNone) return;
  // In multiple selection a tap on a selected row takes it out again.
  if (m_selection == Selection::kMultiple && m_selected.count(path)) {
    DeselectRow(path, true);
    if (delegate) delegate->DidDeselect(*this, path);
    return;
  }
  std::optional<IndexPath> chosen = path;
  // The delegate can refuse by returning nothing or name another row to select instead, so the
  // answer is checked before use.
  if (delegate) chosen = delegate->WillSelect(*this, path);
  if (!chosen || !Valid(*chosen)) return;
  // Done here before SelectRow, which would also clear the old rows but without telling the
  // delegate.
  if (m_selection == Selection::kSingle)
    for (const IndexPath& old : SelectedRows()) {
      if (old == *chosen) continue;
      DeselectRow(old, true);
      if (delegate) delegate->DidDeselect(*this, old);
    }
  // Tapping the row that is already selected reports nothing.
  if (m_selected.count(*chosen)) return;
  SelectRow(*chosen, true, Position::kNone);
  if (delegate) delegate->DidSelect(*this, *chosen);
}

// Selects from code: the delegate hears nothing, CellTapped does the reporting. A row out of sight
// is recorded in m_selected and gets its look when TileRows brings in its cell.
void ListView::SelectRow(IndexPath path, bool animated, Position position) {
  PLATFORM_MAIN_ONLY();
  if (!Valid(path)) return LogIgnoredIndex("list row", path.row, RowCount(path.section));
  if (m_selection == Selection::kNone) return;
  if (m_selection == Selection::kSingle)
    for (const IndexPath& old : SelectedRows())
      if (old != path) DeselectRow(old, false);
  m_selected.insert(path);
  if (auto cell = CellAt(path)) cell->SetSelected(true);
  if (position != Position::kNone) ScrollToRow(path, position, animated);
}

void ListView::DeselectRow(IndexPath path, bool /*animated*/) {
  PLATFORM_MAIN_ONLY();
  if (!Valid(path)) return LogIgnoredIndex("list row", path.row, RowCount(path.section));
  m_selected.erase(path);
  if (auto cell = CellAt(path)) cell->SetSelected(false);
}

void ListView::ScrollToRow(IndexPath path, Position position, bool animated) {
  PLATFORM_MAIN_ONLY();
  if (!Valid(path)) return LogIgnoredIndex("list row", path.row, RowCount(path.section));
  Rect row = RowRect(path);
  Rect b = Bounds();
  double y = b.y;
  switch (position) {
    case Position::kTop:
      y = row.y;
      break;
    case Position::kMiddle:
      // In a list 480 high, a row 44 high at 440 has its middle at 462, so the offset becomes 222.
      y = row.y + row.height / 2 - b.height / 2;
      break;
    case Position::kBottom:
      y = row.y + row.height - b.height;
      break;
    case Position::kNone:
      // Scrolls as little as needed, and not at all when the row is fully in sight.
      if (row.y < b.y) y = row.y;
      else if (row.y + row.height > b.y + b.height) y = row.y + row.height - b.height;
      break;
  }
  // Rows near either end cannot reach the asked position, so the offset stops at the limits. The
  // inner max is for content shorter than the list, where the largest offset could lie below the
  // smallest.
  y = std::clamp(y, MinOffset().y, std::max(MinOffset().y, MaxOffset().y));
  SetContentOffset(Point{b.x, y}, animated);
}

// List controllers.

std::shared_ptr<ListController> ListController::Create() {
  PLATFORM_MAIN_ONLY();
  return Make<ListController>();
}

void ListController::LoadView() { SetView(ListView::Create(Rect(0, 0, 320, 480))); }

std::shared_ptr<ListView> ListController::List() { return std::dynamic_pointer_cast<ListView>(GetView()); }

// A size set on the controller wins when both sides are positive. Otherwise the height follows the
// list's content, or is 0 while the view is not loaded.
Size ListController::PreferredContentSize() const {
  Size preferred = ViewController::PreferredContentSize();
  if (preferred.width > 0 && preferred.height > 0) return preferred;
  auto list = IsViewLoaded() ? std::dynamic_pointer_cast<ListView>(const_cast<ListController*>(this)->GetView()) : nullptr;
  return Size{320, list ? list->ContentSize().height : 0};
}

void ListController::SetEditing(bool editing, bool animated) {
  PLATFORM_MAIN_ONLY();
  // Stored even without a list, because EditItem chooses its first title from it.
  m_editing = editing;
  if (auto list = List()) list->SetEditing(editing, animated);
  if (m_editItem) m_editItem->SetTitle(editing ? "Done" : "Edit");
}

// Creates the button on first use and returns the same one afterwards, so SetEditing can keep its
// title in step. The action holds the controller weakly, since the controller owns the item.
std::shared_ptr<BarItem> ListController::EditItem() {
  if (!m_editItem) {
    Weak<ListController> weak = WeakSelf<ListController>();
    m_editItem = BarItem::Title(m_editing ? "Done" : "Edit", BarItem::Style::kBordered, [weak](BarItem&) {
      if (auto self = weak.Lock()) self->SetEditing(!self->Editing(), true);
    });
  }
  return m_editItem;
}

}  // namespace platform::ui
