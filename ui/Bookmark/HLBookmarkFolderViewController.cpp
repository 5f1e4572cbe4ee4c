/*
 * Shows one bookmark folder as a list for browsing, editing and reordering. Rows map straight to
 * child indexes of m_folder; EntryAt returns null past them, which is how the root folder's extra
 * rows are told apart. Outside editing a tap pushes another controller of this class or posts a
 * notice on the hub, while in editing it opens a form. Deletes and moves change the tree at once,
 * and leaving edit mode through SetEditing saves it.
 */
#include "ui/Bookmark/HLBookmarkFolderViewController.h"

#include "client/session/ServiceEndpoints.h"
#include "clientlib/TalvoClient.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationStack.h"
#include "platform/ui/Window.h"
#include "ui/Bookmark/HLBookmarkFolderEditViewController.h"
#include "ui/Bookmark/HLBookmarkLinkEditViewController.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/History/HLHistoryBookmarkFolder.h"
#include "ui/NavigationBar/HLSideNavigationTableViewCell.h"
#include "ui/Search/HLSearchHistory.h"
#include "ui/Settings/HLSettings.h"
#include "ui/Utility/FileSystemUtils.h"

namespace talvo {

using platform::ui::BarItem;
using platform::ui::IndexPath;
using platform::ui::ListCell;
using platform::ui::ListView;

namespace {

struct ExtraRow {
  const char* text;
  const char* image;
};
// Indexed by row minus entry count. The order is tied to kExtraRowPaths and to the test in
// DidSelect, so the three change together.
constexpr ExtraRow kExtraRowTable[HLBookmarkFolderViewController::kExtraRows] = {
    {"Import Desktop Bookmarks", "bookmark-import.png"},
    {"Export Bookmarks", "bookmark-export.png"},
    {"Get Chrome Bookmarks", "bookmark-sync-chrome.png"},
};
// Paths for the first two rows of kExtraRowTable; the third opens no page and starts the sync flow
// instead.
constexpr const char* kExtraRowPaths[2] = {"/desktop_bookmark/upload_page", "/bookmark/export"};

}  // namespace

std::shared_ptr<HLBookmarkFolderViewController> HLBookmarkFolderViewController::Create(
    std::shared_ptr<HLBookmarkFolder> folder) {
  PLATFORM_MAIN_ONLY();
  auto list = platform::Make<HLBookmarkFolderViewController>();
  // Read before the move below, which leaves folder null.
  list->SetTitle(folder->Title());
  list->m_folder = std::move(folder);
  return list;
}

bool HLBookmarkFolderViewController::IsRootFolder() const {
  return m_folder == HLBookmarkManager::DefaultManager()->RootFolder();
}

// Both flags are needed, so entries inside the synced folder do not count, only its root. Null is
// accepted and gives false, which MoveRow relies on for its target.
bool HLBookmarkFolderViewController::IsSyncFolder(const std::shared_ptr<HLBookmarkEntry>& entry) const {
  return entry && entry->Sync() && entry->IsSyncRoot();
}

// With 4 entries, row 3 is the last entry and row 4 gives null, the first extra row in the root
// folder.
std::shared_ptr<HLBookmarkEntry> HLBookmarkFolderViewController::EntryAt(IndexPath path) const {
  if (path.row < 0 || static_cast<size_t>(path.row) >= m_folder->EntryCount()) return nullptr;
  return m_folder->EntryAtIndex(static_cast<size_t>(path.row));
}

void HLBookmarkFolderViewController::ViewDidLoad() {
  PLATFORM_MAIN_ONLY();
  auto self = Self<HLBookmarkFolderViewController>();
  List()->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(self));
  List()->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(self));
  List()->SetAllowsSelectionDuringEditing(true);
  // The side-panel rows write white on the theme colour (the side panel's
  // own table style comes with it).
  List()->SetBackground(HLSettings::ThemeColor());
  UpdateButtons();
}

// Chooses the bar items for the current state. The order of the cases matters: a history folder
// gets Clear or nothing before the read-only and editing tests are reached. Each handler holds the
// controller weakly, so a bar item does not keep its own controller alive.
void HLBookmarkFolderViewController::UpdateButtons() {
  auto weak = WeakSelf<HLBookmarkFolderViewController>();
  // Cleared first, so New Folder disappears in every state but editing.
  SetLeftItem(nullptr);
  if (std::dynamic_pointer_cast<HLHistoryBookmarkFolder>(m_folder)) {
    SetRightItem(m_folder->EntryCount() == 0 ? nullptr
                                             : BarItem::Title(platform::Localized("Clear"), BarItem::Style::kBordered,
                                                              [weak](BarItem&) {
                                                                auto list = weak.Lock();
                                                                if (!list) return;
                                                                auto alert = platform::ui::AlertDialog::Create(
                                                                    platform::Localized("Clear History"),
                                                                    platform::Localized("ClearHistoryWarningMessage"));
                                                                alert->SetCancelIndex(alert->AddButton(platform::Localized("No")));
                                                                // The alert reports only a button index, so the one
                                                                // for Yes is kept for Clicked to compare.
                                                                list->m_clearYesIndex = alert->AddButton(platform::Localized("Yes"));
                                                                alert->SetDelegate(platform::WeakFrom<platform::ui::AlertDelegate>(list));
                                                                alert->Show();
                                                              }));
  } else if (m_folder->ReadOnly() || IsSyncFolder(m_folder)) {
    SetRightItem(nullptr);
  } else if (List()->Editing()) {
    SetRightItem(BarItem::Title(platform::Localized("Done"), BarItem::Style::kBordered, [weak](BarItem&) {
      if (auto list = weak.Lock()) list->SetEditing(false, true);
    }));
    SetLeftItem(BarItem::Title(platform::Localized("New Folder"), BarItem::Style::kBordered, [weak](BarItem&) {
      auto list = weak.Lock();
      // Ignores a tap that arrives once editing has ended.
      if (!list || !list->List()->Editing()) return;
      list->OpenForm(HLBookmarkFolderEditViewController::CreateWithNewFolderInFolder(list->m_folder));
    }));
  } else {
    SetRightItem(BarItem::Title(platform::Localized("Edit"), BarItem::Style::kBordered, [weak](BarItem&) {
      if (auto list = weak.Lock()) list->SetEditing(true, true);
    }));
  }
  if (auto stack = std::dynamic_pointer_cast<platform::ui::NavigationStack>(ParentController())) stack->UpdateBar();
}

void HLBookmarkFolderViewController::ViewWillAppear(bool animated) {
  ListController::ViewWillAppear(animated);
  // Picks up changes made while another controller was in front, such as a deletion in a
  // sub-folder.
  List()->Reload();
}

// A form in a popover or a presented controller covers the list without leaving it, so editing
// goes on in those two cases.
void HLBookmarkFolderViewController::ViewWillDisappear(bool animated) {
  // Leaving while editing ends the editing, which saves.
  if (List()->Editing() && !m_popover && !Presented()) SetEditing(false, false);
  ListController::ViewWillDisappear(animated);
}

void HLBookmarkFolderViewController::SetEditing(bool editing, bool animated) {
  PLATFORM_MAIN_ONLY();
  // Read before the base call changes it. Only a change from editing to not editing saves, so a
  // repeated SetEditing(false) writes nothing. UpdateButtons comes after the base call because it
  // asks the list for the new state.
  bool was = List()->Editing();
  ListController::SetEditing(editing, animated);
  UpdateButtons();
  if (was && !editing) Save();
}

void HLBookmarkFolderViewController::Save() { HLBookmarkManager::DefaultManager()->Save(); }

// The extra rows follow the entries and exist in the root folder only, so entry rows keep their
// child index everywhere.
int HLBookmarkFolderViewController::RowCount(ListView&, int) {
  return static_cast<int>(m_folder->EntryCount()) + (IsRootFolder() ? kExtraRows : 0);
}

std::shared_ptr<ListCell> HLBookmarkFolderViewController::Cell(ListView& list, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  auto cell = std::dynamic_pointer_cast<HLSideNavigationTableViewCell>(
      list.DequeueCell(HLSideNavigationTableViewCell::kReuseId));
  if (!cell) cell = HLSideNavigationTableViewCell::Create(ListCell::Style::kDefault, HLSideNavigationTableViewCell::kReuseId);
  auto entry = EntryAt(path);
  if (!entry) {
    // The offset past the entries picks the row: with 4 entries, row 5 gives 5 - 4 = 1, "Export
    // Bookmarks".
    const ExtraRow& extra = kExtraRowTable[static_cast<size_t>(path.row) - m_folder->EntryCount()];
    cell->TextLabel()->SetText(platform::Localized(extra.text));
    cell->Image()->SetPicture(
        platform::ui::Picture::FromPngFile(FileSystemUtils::PathOfFileInBundle(extra.image, "halden")));
    cell->SetAccessoryType(ListCell::Accessory::kNone);
    cell->SetSelectionStyle(ListCell::SelectionStyle::kNone);
    return cell;
  }
  cell->TextLabel()->SetText(entry->Title());
  // Asked only for the root of the synced folder; without a client it counts as no error. The
  // error icon replaces the entry's own in the cell alone, so the entry needs no reset once the
  // error is gone.
  bool syncError = false;
  if (IsSyncFolder(entry)) {
    auto client = TalvoClient::SharedInstance();
    syncError = client && client->IsTalvoSyncError();
  }
  cell->Image()->SetPicture(syncError ? HLBookmarkEntry::SyncFolderIconWhenError() : entry->Icon());
  bool folder = static_cast<bool>(std::dynamic_pointer_cast<HLBookmarkFolder>(entry));
  // Both outcomes are set explicitly, because a reused cell may come from a folder row or from a
  // link row.
  cell->SetAccessoryType(folder ? ListCell::Accessory::kDisclosure : ListCell::Accessory::kNone);
  cell->SetSelectionStyle(folder ? ListCell::SelectionStyle::kGray : ListCell::SelectionStyle::kNone);
  return cell;
}

bool HLBookmarkFolderViewController::CanEdit(ListView&, IndexPath path) {
  auto entry = EntryAt(path);
  return entry && !entry->ReadOnly();
}

// Stricter than CanEdit: a synced folder that is not read-only can be deleted but not moved. The
// extra rows can be neither.
bool HLBookmarkFolderViewController::CanMove(ListView&, IndexPath path) {
  auto entry = EntryAt(path);
  return entry && !entry->ReadOnly() && !IsSyncFolder(entry);
}

void HLBookmarkFolderViewController::CommitDelete(ListView& list, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  auto entry = EntryAt(path);
  if (!entry || entry->ReadOnly()) return;
  // The account signs out before its folder goes.
  if (IsSyncFolder(entry)) {
    if (auto client = TalvoClient::SharedInstance()) client->SignOutTalvoSync();
  }
  // RowCount reads the folder, so the entry has to be gone before the list is told to delete its
  // row.
  m_folder->RemoveEntry(entry);
  list.DeleteRows({path}, true);
}

// Keeps a dragged row among the entries: with 4 entries, a drop proposed at row 6 lands on row 3.
// The max keeps an empty folder at row 0 instead of -1.
IndexPath HLBookmarkFolderViewController::TargetForMove(ListView&, IndexPath, IndexPath proposed) {
  int children = static_cast<int>(m_folder->EntryCount());
  if (proposed.row < children) return proposed;
  return IndexPath{0, std::max(0, children - 1)};
}

void HLBookmarkFolderViewController::MoveRow(ListView& list, IndexPath from, IndexPath to) {
  PLATFORM_MAIN_ONLY();
  auto moved = EntryAt(from);
  auto target = EntryAt(to);
  // The row held by the synced folder is refused as a destination. A null target passes this test,
  // since IsSyncFolder gives false for it.
  if (!moved || IsSyncFolder(target)) {
    list.Reload();  // refused: the row goes back
    return;
  }
  // Removing first makes to.row an index into the shortened list: moving A from 0 to 2 in [A, B,
  // C] leaves [B, C], and inserting at 2 gives [B, C, A]. The local pointer keeps the entry alive
  // between the two calls.
  m_folder->RemoveEntry(moved);
  m_folder->InsertEntry(moved, static_cast<size_t>(to.row));
}

void HLBookmarkFolderViewController::DidSelect(ListView& list, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  auto entry = EntryAt(path);
  auto hub = platform::NotificationHub::Default();
  if (list.Editing()) {
    if (!entry) return;
    // Neither kind has a form, so the row is only deselected.
    if (entry->ReadOnly() || IsSyncFolder(entry)) {
      list.DeselectRow(path, true);
    } else if (auto link = std::dynamic_pointer_cast<HLBookmarkLink>(entry)) {
      OpenForm(HLBookmarkLinkEditViewController::CreateWithExistingLink(link, m_folder));
    } else if (auto folder = std::dynamic_pointer_cast<HLBookmarkFolder>(entry)) {
      OpenForm(HLBookmarkFolderEditViewController::CreateWithExistingFolder(folder, m_folder));
    }
    return;
  }
  if (!entry) {
    size_t extra = static_cast<size_t>(path.row) - m_folder->EntryCount();
    // Guards the index into kExtraRowPaths, which holds two paths; a later offset starts the sync
    // flow.
    if (extra < 2) {
      // A temporary link in no folder, so observers get the page as they would a bookmark, and
      // nothing is added to the tree to be saved.
      auto link = HLBookmarkLink::Create();
      link->SetUrl("https://" + quorvex::ServiceEndpoints::Get().webHost + kExtraRowPaths[extra]);
      hub->Post(kDidOpenLinkInNewTab, link);
    } else {
      hub->Post(kShowSyncFlow, Self());
    }
    return;
  }
  if (auto folder = std::dynamic_pointer_cast<HLBookmarkFolder>(entry)) {
    auto next = Create(folder);
    // Passed on at each step down, so links deep in the tree open the same way as those at the
    // starting folder.
    next->m_openLinkInNewTab = m_openLinkInNewTab;
    // Testing both folders gives the title "History" to the history folder itself and to the
    // folders opened directly from it.
    if (std::dynamic_pointer_cast<HLHistoryBookmarkFolder>(m_folder) ||
        std::dynamic_pointer_cast<HLHistoryBookmarkFolder>(folder)) {
      next->SetTitle(platform::Localized("History"));
    }
    if (auto stack = std::dynamic_pointer_cast<platform::ui::NavigationStack>(ParentController())) stack->Push(next, true);
    // Opening the synced folder also asks for its bookmarks, after the push and with no sender.
    if (IsSyncFolder(folder)) hub->Post(kGetChromeBookmark, nullptr);
    return;
  }
  hub->Post(m_openLinkInNewTab ? kDidOpenLinkInNewTab : kDidSelectLink, entry);
}

// Shows the form in a popover on a pad and as a presented navigation stack on other devices.
void HLBookmarkFolderViewController::OpenForm(const std::shared_ptr<platform::ui::ViewController>& form) {
  PLATFORM_MAIN_ONLY();
  auto stack = platform::ui::NavigationStack::Create(form);
  if (platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad) {
    // Kept as a member because it also tells ViewWillDisappear that a form is open.
    m_popover = HLPopoverController::Create(stack);
    m_popover->SetPopoverContentSize({kPopoverEdge, kPopoverEdge});
    m_popover->SetControllerDelegate(platform::WeakFrom<HLPopoverControllerDelegate>(Self<HLBookmarkFolderViewController>()));
    if (auto edit = std::dynamic_pointer_cast<HLBookmarkEditViewController>(form)) edit->SetHostedByPopover(m_popover);
    // Anchored at the list's top edge: the whole list as anchor left the
    // popover only the strip above it (the form 11 points high).
    auto list = List();
    platform::Rect frame = list->Frame();
    // The list's frame is relative to its parent, so the parent is passed as the view for the
    // rectangle.
    m_popover->PresentFromRect(platform::Rect(frame.x, frame.y, frame.width, 0), list->Parent(), 0, true);
    return;
  }
  stack->GetView();  // the bar comes with the view
  const auto& bar = stack->Bar();
  bar->SetStyle(platform::ui::BarStyle::kBlack);
  bar->SetTranslucent(false);
  stack->SetTitleColor(platform::Color::White());
  bar->SetTint(HLSettings::ThemeColor());
  // The window's root controller presents the form, so it covers more than this list. Without a
  // window or a root nothing is shown.
  auto window = GetView()->Window();
  auto root = window ? window->RootController() : nullptr;
  if (root) root->Present(stack, true);
}

// Dropping the popover lets ViewWillDisappear end editing again, and the reload shows what the
// form changed.
void HLBookmarkFolderViewController::PopoverControllerDidDismissPopover(HLPopoverController&) {
  m_popover.reset();
  List()->Reload();
}

void HLBookmarkFolderViewController::Clicked(platform::ui::AlertDialog&, int buttonIndex) {
  if (buttonIndex == m_clearYesIndex) ClearHistory();
}

// Does nothing unless this list shows a history folder, which is tested again here because the
// alert answers later.
void HLBookmarkFolderViewController::ClearHistory() {
  PLATFORM_MAIN_ONLY();
  auto history = std::dynamic_pointer_cast<HLHistoryBookmarkFolder>(m_folder);
  if (!history) return;
  history->ClearHistory();
  List()->Reload();
  // Runs after the clearing, since the Clear button depends on the entry count.
  UpdateButtons();
  // Only a history folder without a parent also drops the search keywords; clearing one inside
  // another folder leaves them.
  if (!m_folder->Parent()) HLSearchHistory::SharedInstance()->RemoveAllKeywords();
}

}  // namespace talvo
