/*
 * Offers saved form values that match what the user has typed. Create loads the values for one
 * field name, UpdateByText filters them into m_matches, and the data source methods serve rows
 * from that filtered list alone. A new controller therefore has no rows until UpdateByText is
 * first called.
 */
#include "clientlib/ZRAutoCompleteViewController.h"

#include "clientlib/ZRFormValueStore.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/TextLayout.h"

namespace talvo {

std::shared_ptr<ZRAutoCompleteViewController> ZRAutoCompleteViewController::Create(const std::string& name) {
  return Create(name, ZRFormValueStore::Default().Path());
}

std::shared_ptr<ZRAutoCompleteViewController> ZRAutoCompleteViewController::Create(const std::string& name,
                                                                                   const std::string& path) {
  PLATFORM_MAIN_ONLY();
  auto controller = platform::Make<ZRAutoCompleteViewController>();
  controller->m_values = ZRFormValueStore(path).ValuesFor(name);
  controller->GetView();
  return controller;
}

void ZRAutoCompleteViewController::ViewDidLoad() {
  ListController::ViewDidLoad();
  std::shared_ptr<platform::ui::ListView> list = List();
  list->SetResizing(platform::ui::kResizeNone);
  list->SetRowHeight(kRowHeight);
  // The list gets a weak reference, so it does not keep this controller alive.
  list->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(Self<ZRAutoCompleteViewController>()));
}

void ZRAutoCompleteViewController::UpdateByText(const std::string& text) {
  PLATFORM_MAIN_ONLY();
  // Without loaded values this returns early, leaving the matches untouched and the list not
  // reloaded.
  if (!m_values) return;
  m_matches.clear();
  for (const std::string& value : *m_values) {
    if (m_matches.size() >= kMaxMatches) break;
    // Compares only the first text.size() characters: for "ann", the value "anna" matches, while
    // the shorter "an" compares unequal and is skipped.
    if (text.empty() || value.compare(0, text.size(), text) == 0) m_matches.push_back(value);
  }
  if (auto list = List()) list->Reload();
}

std::string ZRAutoCompleteViewController::TextForRow(platform::ui::IndexPath path) const {
  // With two matches, rows 0 and 1 give text and row 2 gives an empty string.
  if (path.row < 0 || static_cast<size_t>(path.row) >= m_matches.size()) return {};
  return m_matches[static_cast<size_t>(path.row)];
}

int ZRAutoCompleteViewController::RowCount(platform::ui::ListView&, int) { return static_cast<int>(m_matches.size()); }

std::shared_ptr<platform::ui::ListCell> ZRAutoCompleteViewController::Cell(platform::ui::ListView& list,
                                                                           platform::ui::IndexPath path) {
  std::shared_ptr<platform::ui::ListCell> cell = list.DequeueCell(kCellId);
  // The font is set once, when a cell is made; the text is set on every call because a reused cell
  // may still show another row's value.
  if (!cell) {
    cell = platform::ui::ListCell::Create(platform::ui::ListCell::Style::kDefault, kCellId);
    platform::ui::TextFont font = cell->TextLabel()->Font();
    font.size = kFontSize;
    cell->TextLabel()->SetFont(font);
  }
  cell->TextLabel()->SetText(TextForRow(path));
  return cell;
}

}  // namespace talvo
