#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Label.h"
#include "platform/ui/ListView.h"
#include "platform/ui/TextField.h"
#include "ui/Bookmark/HLBookmarkFolder.h"
#include "ui/Bookmark/HLBookmarkFolderSelectViewController.h"
#include "ui/Bookmark/HLTextFieldTableViewCell.h"
#include "ui/Utility/HLPopoverController.h"

namespace talvo {

// What the link and folder forms share: the input fields in section 0, the
// "Location" caption and the parent folder's row (opening the folder
// picker) in section 1, Cancel and Save on the bar. The tree changes only on
// Save, then the bookmark manager saves. A form is the root of a navigation
// stack presented modally, or shown in a popover handed over as
// hostedByPopover.
// Main thread only (checked). Held by its navigation stack; holds the
// entry and folders it edits.
class HLBookmarkEditViewController : public platform::ui::ListController,
                                     public platform::ui::ListDataSource,
                                     public platform::ui::ListDelegate,
                                     public platform::ui::TextFieldDelegate,
                                     public HLBookmarkFolderSelectViewControllerDelegate {
 public:
  const std::shared_ptr<HLBookmarkFolder>& ParentFolder() const { return m_parentFolder; }
  bool NewMode() const { return m_newMode; }
  const std::shared_ptr<HLPopoverController>& HostedByPopover() const { return m_hostedByPopover; }
  void SetHostedByPopover(std::shared_ptr<HLPopoverController> popover) { m_hostedByPopover = std::move(popover); }
  // The parent row's text label.
  std::shared_ptr<platform::ui::Label> ParentTitleLabel() const { return m_parentTitleLabel.Lock(); }

  // Checks the input; a failure shows the "Error" alert and answers false.
  virtual bool ValidateData() = 0;
  // Writes the input into the tree and saves the bookmark manager.
  virtual void Save() = 0;
  void DismissForm();
  void OnSave();
  void OnCancel();

  void LoadView() override;
  void ViewDidAppear(bool animated) override;
  int SectionCount(platform::ui::ListView&) override { return 2; }
  int RowCount(platform::ui::ListView&, int section) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  void DidSelect(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  platform::Answer<bool> ShouldReturn(platform::ui::TextField&) override;
  void BookmarkFolderSelectViewControllerDidSelectFolder(HLBookmarkFolderSelectViewController& picker,
                                                         const std::shared_ptr<HLBookmarkFolder>& folder) override;

  // Shows the "Error" alert with the localised message of key.
  static void ShowError(const std::string& key);

 protected:
  // prefix: "HLBookmarkLinkEditView" or "HLBookmarkFolderEditView", the
  // start of the rows' reuse identifiers.
  HLBookmarkEditViewController(std::string prefix, std::shared_ptr<HLBookmarkFolder> parent,
                               std::shared_ptr<HLBookmarkFolder> oldParent, bool newMode);
  friend struct platform::ObjectAccess;

  // The field rows, made by the subclass in MakeFields.
  virtual void MakeFields() = 0;
  // Pushes the folder picker after the subclass's checks.
  virtual void OpenPicker(platform::ui::ListView& list, platform::ui::IndexPath path) = 0;
  void PushPicker(std::shared_ptr<HLBookmarkFolder> exclude);
  std::shared_ptr<HLTextFieldTableViewCell> MakeFieldCell(const std::string& placeholder, const std::string& text);
  // Moves entry from the folder it was in when the form opened to the
  // chosen one (to its end); nothing when the folder did not change.
  void MoveIfNeeded(const std::shared_ptr<HLBookmarkEntry>& entry);

  std::vector<std::shared_ptr<HLTextFieldTableViewCell>> m_fieldCells;
  std::shared_ptr<HLBookmarkFolder> m_parentFolder;
  std::shared_ptr<HLBookmarkFolder> m_oldParentFolder;

 private:
  std::string m_prefix;
  bool m_newMode;
  std::shared_ptr<HLPopoverController> m_hostedByPopover;
  platform::Weak<platform::ui::Label> m_parentTitleLabel;
};

}  // namespace talvo
