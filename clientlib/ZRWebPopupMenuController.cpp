/*
 * Lets the user choose from a page's drop-down list and hands the choice to a weakly held
 * delegate. FromInfo turns the server's description into a menu whose items are the shared state:
 * taps change their checked flags, rows are drawn from them, and the delegate gets a span over the
 * same items. Create settles the form: a tablet gets a list that LoadView fills later, a phone
 * gets a wheel and toolbar that are ready on return. Taps of both forms meet in TapItem; a single
 * menu on a tablet answers at once, the other cases wait for Done.
 */
#include "clientlib/ZRWebPopupMenuController.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "app/RepView.h"
#include "clientlib/ZRBoundedText.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Label.h"
#include "platform/ui/TapGesture.h"
#include "platform/ui/TextLayout.h"

namespace talvo {

namespace {

using platform::ui::IndexPath;

const platform::Color kGrey(0.5, 0.5, 0.5, 1);
const platform::Color kLightGrey(0.9, 0.9, 0.9, 1);

// Measuring and drawing both take their font from here; with two different fonts the popover width
// and the label frames would no longer fit the text.
platform::ui::TextFont RowFont() { return platform::ui::SystemFont(ZRWebPopupMenuController::kFontSize); }

double TextWidth(const std::string& text) {
  platform::ui::TextStyle style;
  style.font = RowFont();
  return platform::ui::TextLayout::MeasureText(text, style).width;
}

}  // namespace

// Each item keeps its own position as index, so an item sent back alone still says which one it
// is. Position 32767 can still be enabled, 32768 cannot. selectedIndex is copied unchecked and may
// be -1 or past the end, so it has to be tested before it is used as a row.
std::shared_ptr<ZRWebPopupMenu> ZRWebPopupMenu::FromInfo(const quorvex::WebPopupMenuInfo& info) {
  auto menu = std::make_shared<ZRWebPopupMenu>();
  menu->selectedIndex = info.selectedIndex;
  menu->itemHeight = info.itemHeight;
  menu->multiple = info.isMultiple;
  menu->items.reserve(info.items.size());
  for (size_t i = 0; i < info.items.size(); ++i) {
    const quorvex::WebMenuItemInfo& source = info.items[i];
    // An index the 16-bit answer cannot carry cannot be chosen.
    menu->items.push_back(ZRWebPopupMenuItem{source.type, static_cast<int32_t>(source.action),
                                             source.enabled && i <= static_cast<size_t>(kMaxIndex), source.checked,
                                             BoundedText(source.label, kMaxLabelBytes), static_cast<int32_t>(i)});
  }
  return menu;
}

std::shared_ptr<ZRLabelContainerView> ZRLabelContainerView::Create(const platform::Rect& frame) {
  auto view = platform::Make<ZRLabelContainerView>();
  view->SetFrame(frame);
  return view;
}

std::shared_ptr<ZRPickerView> ZRPickerView::Create(const platform::Rect& frame) {
  auto view = platform::Make<ZRPickerView>();
  view->SetFrame(frame);
  return view;
}

// The wheel's own test runs first, and a miss there stays a miss. Otherwise the point is converted
// into each shown row's coordinates, and the row that contains it is searched for its label
// holder. Rows without a holder, such as placeholders, leave the wheel's own answer in force.
std::shared_ptr<platform::ui::View> ZRPickerView::HitTest(platform::Point p, const platform::ui::Event* event) {
  std::shared_ptr<platform::ui::View> base = WheelPicker::HitTest(p, event);
  if (!base) return base;
  // A touch on a shown row goes to the row's label holder.
  for (int row = 0; row < RowCount(0); ++row) {
    auto rowView = ShownRowView(row, 0);
    if (!rowView) continue;
    const platform::Point local = Convert(p, rowView.get());
    const platform::Rect bounds = rowView->Bounds();
    // The far edges are excluded: in a row 36 high, y 35.9 is inside and y 36 is not, so two rows
    // that share an edge never both claim a point.
    if (local.x < bounds.x || local.y < bounds.y || local.x >= bounds.MaxX() || local.y >= bounds.MaxY()) continue;
    // Depth-first search; it is a std::function because the lambda has to call itself by name.
    std::function<std::shared_ptr<platform::ui::View>(const std::shared_ptr<platform::ui::View>&)> find =
        [&](const std::shared_ptr<platform::ui::View>& v) -> std::shared_ptr<platform::ui::View> {
      if (std::dynamic_pointer_cast<ZRLabelContainerView>(v)) return v;
      for (const auto& child : v->Children()) {
        if (auto found = find(child)) return found;
      }
      return nullptr;
    };
    if (auto holder = find(rowView)) return holder;
  }
  return base;
}

// The pointer is allocated and never deleted, so the weak references handed out in WillDestroy do
// not expire, even while statics are torn down at exit.
std::shared_ptr<EmptyUIPickerDelegate> EmptyUIPickerDelegate::SharedInstance() {
  static auto* instance = new std::shared_ptr<EmptyUIPickerDelegate>(std::make_shared<EmptyUIPickerDelegate>());
  return *instance;
}

// The menu must not be null, as its items are read at once. Only the tablet branch measures all
// labels up front, because the popover needs the widest one; the wheel measures a label when its
// row is made.
std::shared_ptr<ZRWebPopupMenuController> ZRWebPopupMenuController::Create(std::shared_ptr<ZRWebPopupMenu> menu,
                                                                          bool tablet) {
  PLATFORM_MAIN_ONLY();
  auto controller = platform::Make<ZRWebPopupMenuController>();
  controller->m_menu = std::move(menu);
  controller->m_tablet = tablet;
  const auto& items = controller->m_menu->items;
  const int32_t selected = controller->m_menu->selectedIndex;
  if (tablet) {
    double widest = 0;
    for (const auto& item : items) widest = std::max(widest, TextWidth(item.label));
    // With ten items and a widest label of 140, this asks for 200 by 360.
    controller->SetPreferredContentSize(
        platform::Size{widest + 60, static_cast<double>(items.size()) * kRowHeight});
    if (controller->m_menu->multiple) {
      controller->SetRightItem(platform::ui::BarItem::System(
          platform::ui::BarItem::Kind::kDone,
          [weak = controller->WeakSelf<ZRWebPopupMenuController>()](platform::ui::BarItem&) {
            if (auto self = weak.Lock()) self->FinishSelect();
          }));
    }
  } else {
    auto picker = ZRPickerView::Create(platform::Rect(0, 0, 320, 216));
    picker->SetBackground(platform::Color::White());
    picker->SetShowsSelectionIndicator(!controller->m_menu->multiple);
    // Each of these loads the wheel again; its rows are made once, where
    // it comes to rest (plain placeholders stand in until then).
    controller->m_deferRows = true;
    picker->SetDelegate(platform::WeakFrom<platform::ui::WheelPickerDelegate>(controller));
    picker->SetDataSource(platform::WeakFrom<platform::ui::WheelPickerDataSource>(controller));
    // The index comes from the page and may be -1 or too large; the wheel then stays where it is.
    if (selected >= 0 && selected < static_cast<int32_t>(items.size())) picker->SelectRow(selected, 0, false);
    controller->m_deferRows = false;
    // This must follow the clearing of m_deferRows: RowView returns null while the flag is set, so
    // an earlier reload would leave only placeholders.
    picker->ReloadComponent(0);
    auto toolbar = platform::ui::Toolbar::Create(platform::Rect(0, 0, 320, 30));
    toolbar->SetStyle(platform::ui::BarStyle::kBlack);
    toolbar->SetTranslucent(true);
    toolbar->SetItems({platform::ui::BarItem::FlexibleSpace(),
                       platform::ui::BarItem::System(
                           platform::ui::BarItem::Kind::kDone,
                           [weak = controller->WeakSelf<ZRWebPopupMenuController>()](platform::ui::BarItem&) {
                             // The controller holds the toolbar and the toolbar holds this action,
                             // so a strong reference here would keep both alive for good.
                             if (auto self = weak.Lock()) self->OnDonePressed();
                           })});
    controller->m_picker = picker;
    controller->m_toolbar = toolbar;
  }
  return controller;
}

// PickerView hands out shared pointers, so the wheel can outlive its controller. It is therefore
// given the shared one-row source, and the toolbar loses its items along with their actions.
void ZRWebPopupMenuController::WillDestroy() {
  if (m_picker) {
    auto empty = EmptyUIPickerDelegate::SharedInstance();
    m_picker->SetDataSource(platform::Weak<platform::ui::WheelPickerDataSource>(empty));
    m_picker->SetDelegate(platform::Weak<platform::ui::WheelPickerDelegate>(empty));
  }
  if (m_toolbar) m_toolbar->SetItems({});
  ListController::WillDestroy();
}

void ZRWebPopupMenuController::LoadView() {
  ListController::LoadView();
  auto list = List();
  list->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(Self<ZRWebPopupMenuController>()));
  list->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(Self<ZRWebPopupMenuController>()));
  list->SetRowHeight(kRowHeight);
  // Taps choose through WillSelect and DidDeselect (a tap on a selected
  // row); the list shows the chosen row of a single menu.
  list->SetSelectionMode(platform::ui::ListView::Selection::kMultiple);
  // The sources are set before the reload, and the reload comes before the selection, so that the
  // row to be selected exists.
  list->Reload();
  const int32_t selected = m_menu->selectedIndex;
  // Only a single menu marks its choice by list selection; a multiple menu shows checkmarks
  // instead.
  if (!m_menu->multiple && ValidRow(selected))
    list->SelectRow(IndexPath{0, selected}, false, platform::ui::ListView::Position::kMiddle);
}

void ZRWebPopupMenuController::ViewWillAppear(bool animated) {
  ListController::ViewWillAppear(animated);
  if (m_tablet && ValidRow(m_menu->selectedIndex))
    List()->ScrollToRow(IndexPath{0, m_menu->selectedIndex}, platform::ui::ListView::Position::kMiddle, false);
}

int ZRWebPopupMenuController::RowCount(platform::ui::ListView&, int) {
  return static_cast<int>(m_menu->items.size());
}

// A reused cell still carries the look of its former row, so text, colours and accessory are set
// in both cases, never just for the special one.
std::shared_ptr<platform::ui::ListCell> ZRWebPopupMenuController::Cell(platform::ui::ListView& list, IndexPath path) {
  auto cell = list.DequeueCell(kReuseId);
  if (!cell) cell = platform::ui::ListCell::Create(platform::ui::ListCell::Style::kDefault, kReuseId);
  if (!ValidRow(path.row)) return cell;
  const ZRWebPopupMenuItem& item = m_menu->items[path.row];
  auto label = cell->TextLabel();
  label->SetFont(RowFont());
  label->SetText(item.label);
  label->SetTextColor(item.enabled ? platform::Color::Black() : kGrey);
  cell->SetBackground(item.enabled ? platform::Color::White() : kLightGrey);
  cell->SetTag(path.row);
  cell->SetAccessory(m_menu->multiple && item.checked ? platform::ui::ListCell::Accessory::kCheckmark
                                                      : platform::ui::ListCell::Accessory::kNone);
  return cell;
}

// Returning nothing refuses the list's own selection. TapItem selects the row itself where that is
// wanted, so a disabled row is never highlighted.
std::optional<IndexPath> ZRWebPopupMenuController::WillSelect(platform::ui::ListView&, IndexPath path) {
  TapItem(path.row);
  return std::nullopt;
}

void ZRWebPopupMenuController::DidDeselect(platform::ui::ListView& list, IndexPath path) {
  // The chosen row stays chosen; the tap chooses it again.
  list.SelectRow(path, false, platform::ui::ListView::Position::kNone);
  TapItem(path.row);
}

// Disabled and out-of-range rows are ignored. On a phone a tap turns the wheel to the row and, in
// a multiple menu, flips its check; nothing is sent before Done. On a tablet a multiple menu flips
// the check and waits as well, while a single menu sends straight away.
void ZRWebPopupMenuController::TapItem(int row) {
  PLATFORM_MAIN_ONLY();
  if (!ValidRow(row) || !m_menu->items[row].enabled) return;
  ZRWebPopupMenuItem& item = m_menu->items[row];
  if (!m_tablet) {
    m_picker->SelectRow(row, 0, true);
    if (m_menu->multiple) {
      item.checked = !item.checked;
      // The checkmark is set in RowView, so the rows must be asked for again to show the new
      // state.
      m_picker->ReloadAll();
    }
    return;
  }
  if (m_menu->multiple) {
    item.checked = !item.checked;
    // A row with no cell at present needs nothing here, since Cell reads the flag when the row is
    // next shown.
    if (auto cell = List()->CellAt(IndexPath{0, row})) {
      cell->SetAccessory(item.checked ? platform::ui::ListCell::Accessory::kCheckmark
                                       : platform::ui::ListCell::Accessory::kNone);
    }
    return;
  }
  // Going from row 2 to row 5 deselects row 2, clears every flag, then checks and selects row 5.
  // Clearing has to come first or it would wipe the new check. A row that is already checked skips
  // this and is simply sent again.
  if (!item.checked) {
    auto list = List();
    for (const IndexPath& selected : list->SelectedRows()) list->DeselectRow(selected, false);
    for (auto& other : m_menu->items) other.checked = false;
    item.checked = true;
    list->SelectRow(IndexPath{0, row}, false, platform::ui::ListView::Position::kNone);
  }
  Send({&item, 1});
}

void ZRWebPopupMenuController::FinishSelect() { Send(m_menu->items); }

// A multiple menu sends its whole list. A single menu takes the row the wheel rests on, which may
// never have been tapped, so its flag is set here before that item is sent alone.
void ZRWebPopupMenuController::OnDonePressed() {
  PLATFORM_MAIN_ONLY();
  if (m_menu->multiple || !m_picker) {
    Send(m_menu->items);
    return;
  }
  const int row = m_picker->SelectedRow(0);
  if (ValidRow(row) && m_menu->items[row].enabled) {
    m_menu->items[row].checked = true;
    Send({&m_menu->items[row], 1});
  } else {
    // The page's own selection stays.
    Send(m_menu->items);
  }
}

void ZRWebPopupMenuController::Send(std::span<const ZRWebPopupMenuItem> items) {
  // The items stay while the delegate reads them, even if it lets the menu go.
  const auto menu = m_menu;
  // If the delegate has gone, the choice is dropped. The span points into the menu's vector, so
  // the items must not be added to or removed during the call.
  if (auto delegate = m_delegate.Lock()) delegate->WebPopupMenuControllerDidSelectItems(*this, items);
}

// The row must be valid, as it indexes both vectors unchecked. The first call fills the cache with
// -1; a width of 0 counts as measured.
double ZRWebPopupMenuController::LabelWidth(int row) {
  // Rows come back into view as the wheel turns: each label is measured once.
  if (m_labelWidths.size() != m_menu->items.size()) m_labelWidths.assign(m_menu->items.size(), -1);
  double& width = m_labelWidths[row];
  if (width < 0) width = TextWidth(m_menu->items[row].label);
  return width;
}

int ZRWebPopupMenuController::RowCount(platform::ui::WheelPicker&, int) {
  return static_cast<int>(m_menu->items.size());
}

double ZRWebPopupMenuController::ComponentWidth(platform::ui::WheelPicker& picker, int) {
  return picker.Bounds().width - 40;
}

// Builds a row or refills a reused one. A new cell gets a holder with one tap gesture and one
// label; a reused cell keeps them, so gestures do not pile up. On a wheel 320 wide the cell is 280
// and the holder 264, starting at 8.
std::shared_ptr<platform::ui::View> ZRWebPopupMenuController::RowView(platform::ui::WheelPicker& picker, int row,
                                                                      int, const std::shared_ptr<platform::ui::View>& reusing) {
  if (m_deferRows) return nullptr;
  const double width = std::max(0.0, picker.Bounds().width - 40);
  std::shared_ptr<platform::ui::ListCell> cell = std::dynamic_pointer_cast<platform::ui::ListCell>(reusing);
  std::shared_ptr<ZRLabelContainerView> holder;
  std::shared_ptr<platform::ui::Label> label;
  if (cell) {
    for (const auto& child : cell->ContentView()->Children()) {
      if ((holder = std::dynamic_pointer_cast<ZRLabelContainerView>(child))) break;
    }
  }
  if (!cell || !holder) {
    cell = platform::ui::ListCell::Create(platform::ui::ListCell::Style::kDefault, "");
    cell->SetBackground(platform::Color::Clear());
    cell->SetFrame(platform::Rect(0, 0, width, kPickerRowHeight));
    holder = ZRLabelContainerView::Create(platform::Rect(8, 0, std::max(0.0, width - 16), kPickerRowHeight));
    holder->SetResizing(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
    auto tap = platform::ui::TapGesture::Create();
    // The cell owns the holder, which owns this gesture, so the cell is captured weakly to avoid a
    // cycle.
    tap->AddAction([weak = WeakSelf<ZRWebPopupMenuController>(), cellWeak = platform::Weak<platform::ui::ListCell>(cell)](
                       platform::ui::Gesture& gesture) {
      if (gesture.State() != platform::ui::GestureState::kEnded) return;
      auto self = weak.Lock();
      auto tapped = cellWeak.Lock();
      // The tag is read at the time of the tap: a cell made for row 3 and reused for row 9 reports
      // 9.
      if (self && tapped) self->TapItem(tapped->Tag());
    });
    holder->AddGesture(tap);
    holder->AddChild(platform::ui::Label::Create());
    cell->ContentView()->AddChild(holder);
  }
  // Relies on the label being the holder's first child, as it was added above.
  label = std::dynamic_pointer_cast<platform::ui::Label>(holder->Children().front());
  if (!ValidRow(row)) return cell;
  const ZRWebPopupMenuItem& item = m_menu->items[row];
  label->SetBackground(platform::Color::Clear());
  label->SetFont(RowFont());
  label->SetText(item.label);
  label->SetTextColor(item.enabled ? platform::Color::Black() : kGrey);
  label->SetFrame(platform::Rect(0, 0, LabelWidth(row), 35));
  cell->SetTag(row);
  cell->SetAccessory(m_menu->multiple && item.checked ? platform::ui::ListCell::Accessory::kCheckmark
                                                      : platform::ui::ListCell::Accessory::kNone);
  return cell;
}

}  // namespace talvo
