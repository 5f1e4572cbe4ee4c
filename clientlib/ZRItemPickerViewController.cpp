/*
 * Shows a fixed set of strings either as list rows or as a wheel with a Done button, and reports
 * the one picked. Create decides between the two forms, and the wheel and toolbar exist only in
 * the phone form. A tap on a row and a press of Done both end in Report, which checks the row and
 * calls the delegate. The starting index only sets the first selection and is not updated by later
 * picks.
 */
#include "clientlib/ZRItemPickerViewController.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

using platform::ui::IndexPath;

std::shared_ptr<ZRItemPickerViewController> ZRItemPickerViewController::Create(std::vector<std::string> items,
                                                                              int currentIndex, bool tablet) {
  PLATFORM_MAIN_ONLY();
  auto controller = platform::Make<ZRItemPickerViewController>();
  controller->m_items = std::move(items);
  controller->m_tablet = tablet;
  // An index that fails leaves m_currentIndex at -1, which later code reads as no selection. With
  // an empty list every index fails.
  if (controller->ValidRow(currentIndex)) {
    controller->m_currentIndex = currentIndex;
  } else {
    platform::LogWrite("WARNING! ZRItemPickerViewController: current index " + std::to_string(currentIndex) +
                       " is outside its " + std::to_string(controller->m_items.size()) + " items; none is selected.");
  }
  if (tablet) {
    // The popover is as high as all its rows together: 5 items give 5 * 44 = 220 points.
    controller->SetPreferredContentSize(
        platform::Size{kTabletWidth, static_cast<double>(controller->m_items.size()) * kTabletRowHeight});
  } else {
    auto picker = platform::ui::WheelPicker::Create(platform::Rect(0, 0, 320, 216));
    // The data source must be in place before ReloadAll, and the rows loaded before SelectRow, or
    // there would be no row to select.
    picker->SetDataSource(platform::WeakFrom<platform::ui::WheelPickerDataSource>(controller));
    picker->SetDelegate(platform::WeakFrom<platform::ui::WheelPickerDelegate>(controller));
    picker->SetShowsSelectionIndicator(true);
    picker->ReloadAll();
    if (controller->m_currentIndex >= 0) picker->SelectRow(controller->m_currentIndex, 0, false);
    auto toolbar = platform::ui::Toolbar::Create(platform::Rect(0, 0, 320, 40));
    toolbar->SetStyle(platform::ui::BarStyle::kBlackTranslucent);
    // The Done action holds the controller weakly: the controller owns the toolbar, so a strong
    // reference would form a cycle and keep both alive.
    toolbar->SetItems({platform::ui::BarItem::FlexibleSpace(),
                       platform::ui::BarItem::System(
                           platform::ui::BarItem::Kind::kDone,
                           [weak = controller->WeakSelf<ZRItemPickerViewController>()](platform::ui::BarItem&) {
                             if (auto self = weak.Lock()) self->OnDonePressed();
                           })});
    controller->m_picker = std::move(picker);
    controller->m_toolbar = std::move(toolbar);
  }
  return controller;
}

// The presenter can hold the wheel and toolbar through their accessors for longer than the
// controller lives, so both are cut off from it before the base class ends.
void ZRItemPickerViewController::WillDestroy() {
  if (m_picker) {
    m_picker->SetDataSource({});
    m_picker->SetDelegate({});
  }
  if (m_toolbar) m_toolbar->SetItems({});
  ListController::WillDestroy();
}

void ZRItemPickerViewController::LoadView() {
  ListController::LoadView();
  auto list = List();
  list->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(Self<ZRItemPickerViewController>()));
  list->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(Self<ZRItemPickerViewController>()));
  list->Reload();
  // Selection comes after Reload, when the list knows its rows. On a phone the wheel shows the
  // selection instead.
  if (m_tablet && m_currentIndex >= 0)
    list->SelectRow(IndexPath{0, m_currentIndex}, false, platform::ui::ListView::Position::kMiddle);
}

int ZRItemPickerViewController::RowCount(platform::ui::ListView&, int) { return static_cast<int>(m_items.size()); }

std::shared_ptr<platform::ui::ListCell> ZRItemPickerViewController::Cell(platform::ui::ListView& list,
                                                                         IndexPath path) {
  // A reused cell still carries its former row's content, so text and accessory are set each time,
  // for an invalid row to an empty string.
  auto cell = list.DequeueCell(kReuseId);
  if (!cell) cell = platform::ui::ListCell::Create(platform::ui::ListCell::Style::kDefault, kReuseId);
  cell->TextLabel()->SetText(ValidRow(path.row) ? m_items[path.row] : std::string());
  cell->SetAccessory(platform::ui::ListCell::Accessory::kNone);
  return cell;
}

std::optional<IndexPath> ZRItemPickerViewController::WillSelect(platform::ui::ListView&, IndexPath path) {
  // Every tap reports its row, the chosen one's too.
  Report(path.row);
  // No member is read after Report, since the delegate may have dropped the controller by then.
  return path;
}

int ZRItemPickerViewController::RowCount(platform::ui::WheelPicker&, int) { return static_cast<int>(m_items.size()); }

// Leaves 40 points of the wheel's width free, so a 320 wide wheel gets a 280 wide column; frames
// narrower than 40 give 0, not a negative width.
double ZRItemPickerViewController::ComponentWidth(platform::ui::WheelPicker& picker, int) {
  return std::max(0.0, picker.Frame().width - 40);
}

std::string ZRItemPickerViewController::RowTitle(platform::ui::WheelPicker&, int row, int) {
  return ValidRow(row) ? m_items[row] : std::string();
}

void ZRItemPickerViewController::OnDonePressed() {
  PLATFORM_MAIN_ONLY();
  // The wheel has a single component, number 0. With no items the row it gives fails the check in
  // Report and nothing is sent.
  if (m_picker) Report(m_picker->SelectedRow(0));
}

void ZRItemPickerViewController::Report(int row) {
  if (!ValidRow(row)) return;
  // A copy: the delegate may drop this controller.
  const std::string item = m_items[row];
  if (auto delegate = m_delegate.Lock()) delegate->ItemPickerViewControllerDidSelectItem(*this, item);
}

}  // namespace talvo
