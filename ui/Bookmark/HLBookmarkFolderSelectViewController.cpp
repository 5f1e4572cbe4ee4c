/*
 * Flattens a folder tree into a list from which one folder is chosen. ViewDidLoad fills
 * m_folderList once and the rows index into that snapshot, so the selected and excluded folders
 * must be set before the view loads. A tap stores the choice, tells the delegate and pops the
 * picker.
 */
#include "ui/Bookmark/HLBookmarkFolderSelectViewController.h"

#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/NavigationStack.h"

namespace talvo {

using platform::ui::IndexPath;
using platform::ui::ListCell;
using platform::ui::ListView;

static const char kCellId[] = "HLBookmarkFolderSelectViewFolderCell";

std::shared_ptr<HLBookmarkFolderSelectViewController> HLBookmarkFolderSelectViewController::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLBookmarkFolderSelectViewController>();
}

void HLBookmarkFolderSelectViewController::ViewDidLoad() {
  PLATFORM_MAIN_ONLY();
  SetTitle(platform::Localized("Location"));
  m_folderList.clear();
  // The walk starts at the root, wherever the selected folder lies; with no selection there is no
  // tree to reach and the list stays empty.
  if (m_selectedFolder) BuildFolderList(m_selectedFolder->RootFolder());
  List()->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(Self<HLBookmarkFolderSelectViewController>()));
  List()->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(Self<HLBookmarkFolderSelectViewController>()));
  List()->SetFooterView(platform::ui::View::Create());
  List()->Reload();
}

// Returning before the push drops a folder with everything below it: for Root{A{B}, C} with A
// excluded, the list is Root, C. An excluded folder thus cannot be chosen as its own ancestor.
void HLBookmarkFolderSelectViewController::BuildFolderList(const std::shared_ptr<HLBookmarkFolder>& folder) {
  if (folder->System() || folder == m_excludeFolder) return;
  m_folderList.push_back(folder);
  for (const auto& child : folder->Children()) {
    auto inner = std::dynamic_pointer_cast<HLBookmarkFolder>(child);
    if (inner && !inner->Sync()) BuildFolderList(inner);
  }
}

int HLBookmarkFolderSelectViewController::RowCount(ListView&, int) {
  return static_cast<int>(m_folderList.size());
}

std::shared_ptr<ListCell> HLBookmarkFolderSelectViewController::Cell(ListView& list, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ListCell> cell = list.DequeueCell(kCellId);
  if (!cell) cell = ListCell::Create(ListCell::Style::kDefault, kCellId);
  const auto& folder = m_folderList[static_cast<size_t>(path.row)];
  // A dequeued cell still shows its former row, so each property is set again, including kNone to
  // clear an old checkmark.
  cell->TextLabel()->SetText(folder->Title());
  cell->SetIndentationWidth(kIndentationWidth);
  cell->SetIndentationLevel(static_cast<int>(folder->Level()));
  cell->SetAccessory(folder == m_selectedFolder ? ListCell::Accessory::kCheckmark : ListCell::Accessory::kNone);
  return cell;
}

void HLBookmarkFolderSelectViewController::DidSelect(ListView&, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  if (path.row < 0 || static_cast<size_t>(path.row) >= m_folderList.size()) return;
  // Stored before the call, so the delegate reads the same folder from SelectedFolder().
  m_selectedFolder = m_folderList[static_cast<size_t>(path.row)];
  if (auto delegate = m_delegate.Lock()) delegate->BookmarkFolderSelectViewControllerDidSelectFolder(*this, m_selectedFolder);
  if (auto stack = std::dynamic_pointer_cast<platform::ui::NavigationStack>(ParentController())) stack->Pop(true);
}

}  // namespace talvo
