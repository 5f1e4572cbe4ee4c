#pragma once

#include <memory>
#include <string>

#include "platform/ui/AlertDialog.h"
#include "platform/ui/ListView.h"
#include "ui/Bookmark/HLBookmarkFolder.h"
#include "ui/Utility/HLPopoverController.h"

namespace talvo {

// The list of one bookmark folder: a row per child, and under the bookmark
// manager's root three more (import desktop bookmarks, export bookmarks,
// get the synced desktop browser's bookmarks). Links are opened by
// notification; while editing, rows are deleted, moved and edited through
// the entry forms (in a popover on a tablet, modally on a phone); a history
// folder offers "Clear". Editing saves the bookmark manager however it ends
// (Done, leaving the list, the popover closing).
//
// Notifications (default hub, on the main thread): kDidSelectLink and
// kDidOpenLinkInNewTab (sender the link), kGetChromeBookmark (no sender),
// kShowSyncFlow (sender the list). The sync account is asked through the
// client library's TalvoClient: whether its sync failed (the synced folder's
// icon) and, before the synced folder is deleted, to sign out.
//
// Main thread only (checked). Held by its navigation stack; holds its
// folder.
class HLBookmarkFolderViewController : public platform::ui::ListController,
                                       public platform::ui::ListDataSource,
                                       public platform::ui::ListDelegate,
                                       public platform::ui::AlertDelegate,
                                       public HLPopoverControllerDelegate {
 public:
  static constexpr const char* kDidSelectLink = "HLBookmarksDidSelectLink";
  static constexpr const char* kDidOpenLinkInNewTab = "HLBookmarksDidOpenLinkInNewTab";
  static constexpr const char* kGetChromeBookmark = "HLTalvoSyncGetChromeBookmark";
  static constexpr const char* kShowSyncFlow = "HLShowTalvoSyncFlow";
  static constexpr int kExtraRows = 3;
  static constexpr double kPopoverEdge = 600;

  static std::shared_ptr<HLBookmarkFolderViewController> Create(std::shared_ptr<HLBookmarkFolder> folder);

  const std::shared_ptr<HLBookmarkFolder>& Folder() const { return m_folder; }
  bool OpenLinkInNewTab() const { return m_openLinkInNewTab; }
  void SetOpenLinkInNewTab(bool on) { m_openLinkInNewTab = on; }
  // The form or popover open now (for tests), if any.
  const std::shared_ptr<HLPopoverController>& OpenPopover() const { return m_popover; }

  void ViewDidLoad() override;
  void ViewWillAppear(bool animated) override;
  void ViewWillDisappear(bool animated) override;
  void SetEditing(bool editing, bool animated) override;

  int RowCount(platform::ui::ListView&, int section) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  bool CanEdit(platform::ui::ListView&, platform::ui::IndexPath path) override;
  bool CanMove(platform::ui::ListView&, platform::ui::IndexPath path) override;
  void CommitDelete(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  void MoveRow(platform::ui::ListView& list, platform::ui::IndexPath from, platform::ui::IndexPath to) override;
  platform::ui::IndexPath TargetForMove(platform::ui::ListView&, platform::ui::IndexPath from,
                                        platform::ui::IndexPath proposed) override;
  void DidSelect(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  void Clicked(platform::ui::AlertDialog& alert, int buttonIndex) override;
  void PopoverControllerDidDismissPopover(HLPopoverController& popover) override;

 protected:
  HLBookmarkFolderViewController() = default;
  friend struct platform::ObjectAccess;

 private:
  bool IsRootFolder() const;
  bool IsSyncFolder(const std::shared_ptr<HLBookmarkEntry>& entry) const;
  std::shared_ptr<HLBookmarkEntry> EntryAt(platform::ui::IndexPath path) const;
  void UpdateButtons();
  void OpenForm(const std::shared_ptr<platform::ui::ViewController>& form);
  void ClearHistory();
  void Save();

  std::shared_ptr<HLBookmarkFolder> m_folder;
  bool m_openLinkInNewTab = false;
  std::shared_ptr<HLPopoverController> m_popover;
  int m_clearYesIndex = -1;
};

}  // namespace talvo
