/*
 * Runs the form that creates a folder or renames and moves an existing one. Both factories share
 * one constructor, and the newMode flag they pass decides whether Save attaches the folder or
 * moves it. ValidateData checks the text in the field against the chosen parent and leaves the
 * folder untouched; Save then writes the title and has the manager save.
 */
#include "ui/Bookmark/HLBookmarkFolderEditViewController.h"

#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "ui/Bookmark/HLBookmarkManager.h"

namespace talvo {

std::shared_ptr<HLBookmarkFolderEditViewController> HLBookmarkFolderEditViewController::CreateWithNewFolderInFolder(
    std::shared_ptr<HLBookmarkFolder> folder) {
  PLATFORM_MAIN_ONLY();
  auto form =
      platform::Make<HLBookmarkFolderEditViewController>(HLBookmarkFolder::Create(), std::move(folder), nullptr, true);
  form->SetTitle(platform::Localized("New Folder"));
  return form;
}

std::shared_ptr<HLBookmarkFolderEditViewController> HLBookmarkFolderEditViewController::CreateWithExistingFolder(
    std::shared_ptr<HLBookmarkFolder> folder, std::shared_ptr<HLBookmarkFolder> parent) {
  PLATFORM_MAIN_ONLY();
  // The same folder serves as chosen and as old parent, so the form starts with no move pending.
  auto form = platform::Make<HLBookmarkFolderEditViewController>(std::move(folder), parent, parent, false);
  form->SetTitle(platform::Localized("Edit Folder"));
  return form;
}

HLBookmarkFolderEditViewController::HLBookmarkFolderEditViewController(std::shared_ptr<HLBookmarkFolder> folder,
                                                                       std::shared_ptr<HLBookmarkFolder> parent,
                                                                       std::shared_ptr<HLBookmarkFolder> oldParent,
                                                                       bool newMode)
    : HLBookmarkEditViewController("HLBookmarkFolderEditView", std::move(parent), std::move(oldParent), newMode),
      m_folder(std::move(folder)) {}

void HLBookmarkFolderEditViewController::MakeFields() { MakeFieldCell("Folder Name", m_folder->Title()); }

std::shared_ptr<platform::ui::TextField> HLBookmarkFolderEditViewController::NameField() const {
  return m_fieldCells.empty() ? nullptr : m_fieldCells[0]->TextField();
}

bool HLBookmarkFolderEditViewController::ValidateData() {
  PLATFORM_MAIN_ONLY();
  // Comes before NameField, which returns null as long as there are no field cells.
  GetView();
  const std::string name = NameField()->Text();
  if (name.empty()) {
    ShowError("BookmarkTitleEmptyAlertMessage");
    return false;
  }
  if (m_parentFolder) {
    for (const auto& child : m_parentFolder->Children()) {
      auto sibling = std::dynamic_pointer_cast<HLBookmarkFolder>(child);
      // Excluding m_folder lets an existing folder keep its own name. Only folders count as
      // siblings here, so a link may carry the same title, and names that differ in case are
      // different.
      if (sibling && sibling != m_folder && sibling->Title() == name) {
        ShowError("BookmarkTitleDuplicatedAlertMessage");
        return false;
      }
    }
  }
  return true;
}

void HLBookmarkFolderEditViewController::Save() {
  PLATFORM_MAIN_ONLY();
  GetView();
  // A new folder is still outside the tree, so naming it posts no update; an existing one posts
  // kUpdate if the title differs.
  m_folder->SetTitle(NameField()->Text());
  if (NewMode()) {
    if (!m_folder->Title().empty() && m_parentFolder) m_parentFolder->AddEntry(m_folder);
  } else {
    MoveIfNeeded(m_folder);
  }
  HLBookmarkManager::DefaultManager()->Save();
}

void HLBookmarkFolderEditViewController::OpenPicker(platform::ui::ListView&, platform::ui::IndexPath) {
  PushPicker(m_folder);
}

}  // namespace talvo
