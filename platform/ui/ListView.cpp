#include "platform/ui/ListView.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/MainThread.h"
#include "platform/graphics/Path.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Event.h"

namespace platform::ui {

namespace {
const Color kBlueSelection(0.02, 0.45, 0.9, 1);
const Color kGraySelection(0.75, 0.75, 0.77, 1);
const Color kTint(0.2, 0.33, 0.55, 1);
}  // namespace

// Cells.

std::shared_ptr<ListCell> ListCell::Create(Style style, std::string reuseId) {
  PLATFORM_MAIN_ONLY();
  auto cell = Make<ListCell>();
  cell->m_style = style;
  cell->m_reuseId = std::move(reuseId);
  cell->SetFrame(Rect(0, 0, 320, ListView::kDefaultRowHeight));
  if (style == Style::kSubtitle) cell->m_detail->SetFont(SystemFont(13));
  if (style == Style::kValue) cell->m_detail->SetAlignment(TextAlignment::kRight);
  return cell;
}

void ListCell::DidInit() {
  View::DidInit();
  SetBackground(Color::White());
  m_image = ImageView::Create();
  m_text = Label::Create();
  m_text->SetFont(BoldSystemFont(17));
  m_text->SetHighlightedTextColor(Color::White());
  m_detail = Label::Create();
  m_detail->SetFont(SystemFont(15));
  m_detail->SetTextColor(Color(0.45, 0.45, 0.5, 1));
  m_detail->SetHighlightedTextColor(Color::White());
  for (const std::shared_ptr<View>& v : {std::static_pointer_cast<View>(m_image), std::static_pointer_cast<View>(m_text),
                                         std::static_pointer_cast<View>(m_detail)}) {
    v->SetInteractive(false);
    AddChild(v);
  }
}

void ListCell::SetAccessory(Accessory accessory) {
  m_accessory = accessory;
  InvalidateLayout();
  InvalidateDrawing();
}

void ListCell::SetSelected(bool selected) {
  m_selected = selected;
  InvalidateDrawing();
  m_text->SetHighlighted((m_selected || m_highlighted) && m_selectionStyle != SelectionStyle::kNone);
  m_detail->SetHighlighted(m_text->Highlighted());
}

void ListCell::SetHighlighted(bool highlighted) {
  m_highlighted = highlighted;
  SetSelected(m_selected);
}

void ListCell::Layout() {
  Rect b = Bounds();
  double x = 10;
  Size picture = m_image->GetPicture().PointSize();
  if (m_image->GetPicture()) {
    m_image->SetFrame(Rect(x, (b.height - picture.height) / 2, picture.width, picture.height));
    x += picture.width + 10;
  }
  m_image->SetHidden(!m_image->GetPicture());
  double right = b.width - 10 - (m_accessory == Accessory::kNone ? 0 : kAccessoryWidth);
  double w = std::max(0.0, right - x);
  m_detail->SetHidden(m_detail->Text().empty() || m_style == Style::kDefault);
  switch (m_style) {
    case Style::kValue:
      m_text->SetFrame(Rect(x, 0, w * 0.5, b.height));
      m_detail->SetFrame(Rect(x + w * 0.5, 0, w * 0.5, b.height));
      break;
    case Style::kSubtitle:
      m_text->SetFrame(Rect(x, 2, w, b.height * 0.55));
      m_detail->SetFrame(Rect(x, b.height * 0.55, w, b.height * 0.4));
      break;
    default:
      m_text->SetFrame(Rect(x, 0, w, b.height));
      break;
  }
}

void ListCell::Draw(GraphicsContext& ctx, const Rect& /*dirty*/) {
  Rect b = Bounds();
  if ((m_selected || m_highlighted) && m_selectionStyle != SelectionStyle::kNone) {
    ctx.SetFillColor(m_selectionStyle == SelectionStyle::kGray ? kGraySelection : kBlueSelection);
    ctx.FillRect(b);
  }
  ctx.SetFillColor(Color(0.88, 0.88, 0.9, 1));
  ctx.FillRect(Rect(b.x, b.y + b.height - 1, b.width, 1));
  if (m_accessory == Accessory::kNone) return;
  bool light = (m_selected || m_highlighted) && m_selectionStyle != SelectionStyle::kNone;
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

static std::shared_ptr<ListView> ListOf(const View& cell) {
  for (auto v = cell.Parent(); v; v = v->Parent())
    if (auto list = std::dynamic_pointer_cast<ListView>(v)) return list;
  return nullptr;
}

void ListCell::OnTouchesBegan(const TouchList& touches, const Event& /*event*/) {
  auto list = ListOf(*this);
  if (!list || touches.empty()) return;
  Point p = touches.front()->Position(this);
  m_touchOnAccessory = m_accessory == Accessory::kDetailButton && p.x >= Bounds().width - 10 - kAccessoryWidth;
  if (!m_touchOnAccessory) list->Highlight(*this, true);
}

void ListCell::OnTouchesEnded(const TouchList& touches, const Event& /*event*/) {
  auto list = ListOf(*this);
  if (!list) return;
  auto self = Self<ListCell>();
  list->Highlight(*this, false);
  if (!touches.empty() && Bounds().Contains(touches.front()->Position(this))) list->CellTapped(*this, m_touchOnAccessory);
}

void ListCell::OnTouchesCancelled(const TouchList&, const Event&) {
  if (auto list = ListOf(*this)) list->Highlight(*this, false);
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
}

void ListView::SetDataSource(Weak<ListDataSource> source) {
  m_source = std::move(source);
  Reload();
}

void ListView::SetListDelegate(Weak<ListDelegate> delegate) {
  m_delegate = std::move(delegate);
  Reload();
}

void ListView::SetRowHeight(double height) {
  m_rowHeight = height > 0 ? height : kDefaultRowHeight;
  Reload();
}

void ListView::SetSelectionMode(Selection mode) {
  m_selection = mode;
  if (mode == Selection::kNone) {
    for (const IndexPath& p : SelectedRows()) DeselectRow(p, false);
  } else if (mode == Selection::kSingle && m_selected.size() > 1) {
    std::vector<IndexPath> rows = SelectedRows();
    for (size_t i = 1; i < rows.size(); ++i) DeselectRow(rows[i], false);
  }
}

int ListView::RowCount(int section) const {
  return section >= 0 && section < SectionCount() ? static_cast<int>(m_sections[static_cast<size_t>(section)].size()) - 1
                                                  : 0;
}

bool ListView::Valid(IndexPath path) const { return path.row >= 0 && path.row < RowCount(path.section); }

Rect ListView::RowRect(IndexPath path) const {
  if (!Valid(path)) return Rect();
  const std::vector<double>& tops = m_sections[static_cast<size_t>(path.section)];
  double top = tops[static_cast<size_t>(path.row)];
  return Rect(0, top, Bounds().width, tops[static_cast<size_t>(path.row) + 1] - top);
}

void ListView::Reload() {
  PLATFORM_MAIN_ONLY();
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
  double y = 0;
  for (int s = 0; s < sections; ++s) {
    int rows = std::max(0, source->RowCount(*this, s));
    std::vector<double> tops;
    tops.reserve(static_cast<size_t>(rows) + 1);
    for (int r = 0; r < rows; ++r) {
      tops.push_back(y);
      double h = delegate ? delegate->RowHeight(*this, {s, r}) : 0;
      y += h > 0 ? h : m_rowHeight;
    }
    tops.push_back(y);
    m_sections.push_back(std::move(tops));
  }
  std::erase_if(m_selected, [this](const IndexPath& p) { return !Valid(p); });
  SetContentSize(Size{Bounds().width, y});
  TileRows();
}

std::shared_ptr<ListCell> ListView::DequeueCell(const std::string& reuseId) {
  auto it = m_spare.find(reuseId);
  if (it == m_spare.end() || it->second.empty()) return nullptr;
  std::shared_ptr<ListCell> cell = it->second.back();
  it->second.pop_back();
  return cell;
}

std::shared_ptr<ListCell> ListView::CellAt(IndexPath path) const {
  auto it = m_shown.find(path);
  return it == m_shown.end() ? nullptr : it->second;
}

std::vector<IndexPath> ListView::VisibleRows() const {
  std::vector<IndexPath> out;
  for (const auto& [path, cell] : m_shown) out.push_back(path);
  return out;
}

void ListView::SetBounds(const Rect& bounds) {
  ScrollView::SetBounds(bounds);
  TileRows();
}

void ListView::Layout() {
  ScrollView::Layout();
  TileRows();
}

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
  // spares are bounded by what can be in sight at once.
  const size_t spareLimit = static_cast<size_t>(std::ceil(b.height / std::max(1.0, m_rowHeight))) + 2;
  for (auto it = m_shown.begin(); it != m_shown.end();) {
    if (std::binary_search(wanted.begin(), wanted.end(), it->first)) {
      ++it;
      continue;
    }
    it->second->RemoveFromParent();
    auto& spare = m_spare[it->second->ReuseId()];
    if (spare.size() < spareLimit) spare.push_back(it->second);
    it = m_shown.erase(it);
  }
  auto source = m_source.Lock();
  for (const IndexPath& path : wanted) {
    std::shared_ptr<ListCell>& cell = m_shown[path];
    if (!cell) {
      cell = source ? source->Cell(*this, path) : nullptr;
      ++m_cellsAsked;
      if (!cell) cell = ListCell::Create(ListCell::Style::kDefault, {});
      cell->m_path = path;
      cell->m_highlighted = false;
      cell->SetSelected(m_selected.count(path) > 0);
      AddChild(cell);
    }
    cell->SetFrame(RowRect(path));
  }
}

void ListView::Highlight(ListCell& cell, bool on) {
  if (on) {
    auto delegate = m_delegate.Lock();
    if (m_selection == Selection::kNone || (delegate && !delegate->ShouldHighlight(*this, cell.m_path))) return;
  }
  cell.SetHighlighted(on);
}

void ListView::CellTapped(ListCell& cell, bool onAccessory) {
  auto self = Self<ListView>();  // delegates may drop the list
  IndexPath path = cell.m_path;
  if (!Valid(path) || CellAt(path).get() != &cell) return;
  auto delegate = m_delegate.Lock();
  if (onAccessory) {
    if (delegate) delegate->AccessoryTapped(*this, path);
    return;
  }
  if (m_selection == Selection::kNone) return;
  if (m_selection == Selection::kMultiple && m_selected.count(path)) {
    DeselectRow(path, true);
    if (delegate) delegate->DidDeselect(*this, path);
    return;
  }
  std::optional<IndexPath> chosen = path;
  if (delegate) chosen = delegate->WillSelect(*this, path);
  if (!chosen || !Valid(*chosen)) return;
  if (m_selection == Selection::kSingle)
    for (const IndexPath& old : SelectedRows()) {
      if (old == *chosen) continue;
      DeselectRow(old, true);
      if (delegate) delegate->DidDeselect(*this, old);
    }
  if (m_selected.count(*chosen)) return;
  SelectRow(*chosen, true, Position::kNone);
  if (delegate) delegate->DidSelect(*this, *chosen);
}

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
      y = row.y + row.height / 2 - b.height / 2;
      break;
    case Position::kBottom:
      y = row.y + row.height - b.height;
      break;
    case Position::kNone:
      if (row.y < b.y) y = row.y;
      else if (row.y + row.height > b.y + b.height) y = row.y + row.height - b.height;
      break;
  }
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

Size ListController::PreferredContentSize() const {
  Size preferred = ViewController::PreferredContentSize();
  if (preferred.width > 0 && preferred.height > 0) return preferred;
  auto list = IsViewLoaded() ? std::dynamic_pointer_cast<ListView>(const_cast<ListController*>(this)->GetView()) : nullptr;
  return Size{320, list ? list->ContentSize().height : 0};
}

}  // namespace platform::ui
