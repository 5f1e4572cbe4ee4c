/*
 * Drives an edit form with two sections: text fields built by MakeFields, then a caption and the
 * parent folder's row, which leads to the picker. The Save button and the keyboard's return key
 * both go through ValidateData, Save and DismissForm in that order, while Cancel goes straight to
 * DismissForm. A picked folder is only noted in m_parentFolder; MoveIfNeeded later compares it
 * with m_oldParentFolder and moves the entry in the tree.
 */
#include "ui/Bookmark/HLBookmarkEditViewController.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Bars.h"
#include "platform/ui/NavigationStack.h"

namespace talvo {

using platform::ui::IndexPath;
using platform::ui::ListCell;
using platform::ui::ListView;

HLBookmarkEditViewController::HLBookmarkEditViewController(std::string prefix, std::shared_ptr<HLBookmarkFolder> parent,
                                                           std::shared_ptr<HLBookmarkFolder> oldParent, bool newMode)
    : m_parentFolder(std::move(parent)),
      m_oldParentFolder(std::move(oldParent)),
      m_prefix(std::move(prefix)),
      m_newMode(newMode) {}

void HLBookmarkEditViewController::LoadView() {
  PLATFORM_MAIN_ONLY();
  ListController::LoadView();
  // Must come before the list is loaded, because RowCount and Cell answer from m_fieldCells.
  MakeFields();
  auto self = Self<HLBookmarkEditViewController>();
  List()->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(self));
  List()->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(self));
  // No separators below the last row.
  List()->SetFooterView(platform::ui::View::Create());
  // The form holds its bar items, so strong references in their handlers would keep it alive for
  // good.
  platform::Weak<HLBookmarkEditViewController> weak = self;
  SetLeftItem(platform::ui::BarItem::System(platform::ui::BarItem::Kind::kCancel, [weak](platform::ui::BarItem&) {
    if (auto form = weak.Lock()) form->OnCancel();
  }));
  SetRightItem(platform::ui::BarItem::System(platform::ui::BarItem::Kind::kSave, [weak](platform::ui::BarItem&) {
    if (auto form = weak.Lock()) form->OnSave();
  }));
  List()->Reload();
}

std::shared_ptr<HLTextFieldTableViewCell> HLBookmarkEditViewController::MakeFieldCell(const std::string& placeholder,
                                                                                      const std::string& text) {
  auto cell = HLTextFieldTableViewCell::Create(ListCell::Style::kDefault, m_prefix + "TextFieldCell");
  const auto& field = cell->TextField();
  field->SetPlaceholder(platform::Localized(placeholder));
  field->SetText(text);
  field->SetDelegate(platform::WeakFrom<platform::ui::TextFieldDelegate>(Self<HLBookmarkEditViewController>()));
  platform::ui::TextTraits traits;
  traits.returnKey = platform::ui::ReturnKey::kDone;
  field->SetTraits(traits);
  // The position in this vector is the row in section 0. The cells are kept rather than dequeued,
  // so typed text stays with its field when the list asks for the row again.
  m_fieldCells.push_back(cell);
  return cell;
}

void HLBookmarkEditViewController::ViewDidAppear(bool animated) {
  ListController::ViewDidAppear(animated);
  // The first field takes the focus on devices other than a pad, and only if the subclass made
  // one.
  if (platform::CurrentDeviceProfile().idiom != platform::DeviceIdiom::kPad && !m_fieldCells.empty()) {
    m_fieldCells[0]->TextField()->TakeFocus();
  }
}

int HLBookmarkEditViewController::RowCount(ListView&, int section) {
  return section == 0 ? static_cast<int>(m_fieldCells.size()) : 2;
}

std::shared_ptr<ListCell> HLBookmarkEditViewController::Cell(ListView& list, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  if (path.section == 0) return m_fieldCells[static_cast<size_t>(path.row)];
  if (path.row == 0) {
    const std::string id = m_prefix + "DisplayTextCell";
    std::shared_ptr<ListCell> cell = list.DequeueCell(id);
    if (!cell) cell = ListCell::Create(ListCell::Style::kDefault, id);
    platform::ui::TextFont font = cell->TextLabel()->Font();
    font.size = 12;
    cell->TextLabel()->SetFont(font);
    cell->TextLabel()->SetLines(2);
    cell->TextLabel()->SetTextColor(platform::Color(0.5, 0.5, 0.5, 1));
    // The leading line break, with two lines allowed, leaves the first line blank and puts the
    // caption on the second, close to the row below.
    cell->TextLabel()->SetText("\n" + platform::Localized("Location"));
    cell->SetIndentationLevel(0);
    cell->SetSelectionStyle(ListCell::SelectionStyle::kNone);
    return cell;
  }
  const std::string id = m_prefix + "TableViewCell";
  std::shared_ptr<ListCell> cell = list.DequeueCell(id);
  if (!cell) cell = ListCell::Create(ListCell::Style::kDefault, id);
  cell->TextLabel()->SetText(m_parentFolder ? m_parentFolder->Title() : std::string());
  cell->SetAccessory(ListCell::Accessory::kDisclosure);
  // Remembered so that a newly picked folder's title can be shown without reloading the list. The
  // reference is weak because the label belongs to its cell.
  m_parentTitleLabel = cell->TextLabel();
  return cell;
}

void HLBookmarkEditViewController::DidSelect(ListView& list, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  // The caption in row 0 and the field rows do nothing when tapped.
  if (path.section == 1 && path.row == 1) OpenPicker(list, path);
}

void HLBookmarkEditViewController::PushPicker(std::shared_ptr<HLBookmarkFolder> exclude) {
  auto picker = HLBookmarkFolderSelectViewController::Create();
  picker->SetDelegate(platform::WeakFrom<HLBookmarkFolderSelectViewControllerDelegate>(Self<HLBookmarkEditViewController>()));
  picker->SetSelectedFolder(m_parentFolder);
  picker->SetExcludeFolder(std::move(exclude));
  // Outside a navigation stack the picker is simply dropped and nothing opens.
  if (auto stack = std::dynamic_pointer_cast<platform::ui::NavigationStack>(ParentController())) {
    stack->Push(picker, true);
  }
}

void HLBookmarkEditViewController::BookmarkFolderSelectViewControllerDidSelectFolder(
    HLBookmarkFolderSelectViewController&, const std::shared_ptr<HLBookmarkFolder>& folder) {
  PLATFORM_MAIN_ONLY();
  // Picking the same folder again changes nothing. Another choice must not be null, since its
  // title is read below.
  if (folder == m_parentFolder) return;
  m_parentFolder = folder;
  if (auto label = m_parentTitleLabel.Lock()) label->SetText(folder->Title());
}

platform::Answer<bool> HLBookmarkEditViewController::ShouldReturn(platform::ui::TextField&) {
  PLATFORM_MAIN_ONLY();
  // With invalid input the form stays open and the tree untouched.
  if (!ValidateData()) return false;
  Save();
  DismissForm();
  return true;
}

void HLBookmarkEditViewController::OnSave() {
  PLATFORM_MAIN_ONLY();
  if (!ValidateData()) return;
  Save();
  DismissForm();
}

void HLBookmarkEditViewController::OnCancel() {
  PLATFORM_MAIN_ONLY();
  DismissForm();
}

void HLBookmarkEditViewController::DismissForm() {
  if (m_hostedByPopover) {
    // The popover holds this form; letting go of it ends the cycle.
    auto popover = std::move(m_hostedByPopover);
    popover->Dismiss(true);
    if (auto delegate = popover->ControllerDelegate()) delegate->PopoverControllerDidDismissPopover(*popover);
    return;
  }
  Dismiss(true);
}

void HLBookmarkEditViewController::MoveIfNeeded(const std::shared_ptr<HLBookmarkEntry>& entry) {
  // Folders are compared by identity, not by title. An entry with no old parent is only added; one
  // that moves from A to B leaves A first, so it is never listed in both.
  if (m_parentFolder == m_oldParentFolder) return;
  if (m_oldParentFolder) m_oldParentFolder->RemoveEntry(entry);
  if (m_parentFolder) m_parentFolder->AddEntry(entry);
}

void HLBookmarkEditViewController::ShowError(const std::string& key) {
  auto alert = platform::ui::AlertDialog::Create(platform::Localized("Error"), platform::Localized(key));
  // AddButton gives the new button's index, which makes OK the cancel button too.
  alert->SetCancelIndex(alert->AddButton(platform::Localized("OK")));
  alert->Show();
}

}  // namespace talvo
