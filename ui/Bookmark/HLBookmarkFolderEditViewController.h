#pragma once

#include <memory>

#include "ui/Bookmark/HLBookmarkEditViewController.h"

namespace talvo {

// The form of one folder: its name and parent. A name shared with another
// folder of the parent is refused; Save adds a new folder (when named) or
// moves an existing one to the end of a newly chosen parent. The picker
// leaves out the folder's own sub-tree. Threads and ownership: as
// HLBookmarkEditViewController.
class HLBookmarkFolderEditViewController : public HLBookmarkEditViewController {
 public:
  static std::shared_ptr<HLBookmarkFolderEditViewController> CreateWithNewFolderInFolder(
      std::shared_ptr<HLBookmarkFolder> folder);
  static std::shared_ptr<HLBookmarkFolderEditViewController> CreateWithExistingFolder(
      std::shared_ptr<HLBookmarkFolder> folder, std::shared_ptr<HLBookmarkFolder> parent);

  const std::shared_ptr<HLBookmarkFolder>& Folder() const { return m_folder; }
  std::shared_ptr<platform::ui::TextField> NameField() const;

  bool ValidateData() override;
  void Save() override;

 protected:
  HLBookmarkFolderEditViewController(std::shared_ptr<HLBookmarkFolder> folder, std::shared_ptr<HLBookmarkFolder> parent,
                                     std::shared_ptr<HLBookmarkFolder> oldParent, bool newMode);
  friend struct platform::ObjectAccess;
  void MakeFields() override;
  void OpenPicker(platform::ui::ListView& list, platform::ui::IndexPath path) override;

 private:
  std::shared_ptr<HLBookmarkFolder> m_folder;
};

}  // namespace talvo
