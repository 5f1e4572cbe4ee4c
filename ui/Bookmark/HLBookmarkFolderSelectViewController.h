#pragma once

#include <memory>
#include <vector>

#include "platform/ui/ListView.h"
#include "ui/Bookmark/HLBookmarkFolder.h"

namespace talvo {

class HLBookmarkFolderSelectViewController;

class HLBookmarkFolderSelectViewControllerDelegate {
 public:
  virtual ~HLBookmarkFolderSelectViewControllerDelegate() = default;
  virtual void BookmarkFolderSelectViewControllerDidSelectFolder(HLBookmarkFolderSelectViewController& picker,
                                                                 const std::shared_ptr<HLBookmarkFolder>& folder) = 0;
};

// The folder picker: every folder of the selected folder's tree, depth
// first, indented by level, without system folders, synced folders and the
// excluded folder's sub-tree; the selected one checked. Choosing a row tells
// the delegate and goes back.
// Main thread only (checked). Held by its navigation stack; the delegate is
// weak.
class HLBookmarkFolderSelectViewController : public platform::ui::ListController,
                                             public platform::ui::ListDataSource,
                                             public platform::ui::ListDelegate {
 public:
  static constexpr double kIndentationWidth = 15;
  static std::shared_ptr<HLBookmarkFolderSelectViewController> Create();

  void SetDelegate(platform::Weak<HLBookmarkFolderSelectViewControllerDelegate> delegate) {
    m_delegate = std::move(delegate);
  }
  const std::shared_ptr<HLBookmarkFolder>& SelectedFolder() const { return m_selectedFolder; }
  void SetSelectedFolder(std::shared_ptr<HLBookmarkFolder> folder) { m_selectedFolder = std::move(folder); }
  const std::shared_ptr<HLBookmarkFolder>& ExcludeFolder() const { return m_excludeFolder; }
  void SetExcludeFolder(std::shared_ptr<HLBookmarkFolder> folder) { m_excludeFolder = std::move(folder); }
  // The folders offered, in display order.
  const std::vector<std::shared_ptr<HLBookmarkFolder>>& FolderList() const { return m_folderList; }

  void ViewDidLoad() override;
  int RowCount(platform::ui::ListView&, int section) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  void DidSelect(platform::ui::ListView&, platform::ui::IndexPath path) override;

 protected:
  HLBookmarkFolderSelectViewController() = default;
  friend struct platform::ObjectAccess;

 private:
  void BuildFolderList(const std::shared_ptr<HLBookmarkFolder>& folder);

  platform::Weak<HLBookmarkFolderSelectViewControllerDelegate> m_delegate;
  std::shared_ptr<HLBookmarkFolder> m_selectedFolder;
  std::shared_ptr<HLBookmarkFolder> m_excludeFolder;
  std::vector<std::shared_ptr<HLBookmarkFolder>> m_folderList;
};

}  // namespace talvo
