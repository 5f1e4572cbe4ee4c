/*
 * Fills the form from a link, checks what was typed and writes it back. The factories choose
 * between adding and editing, and that mode decides whether Save adds the link to a folder or
 * moves it. Save does not check the fields itself, so ValidateData has to pass first. The link
 * stays untouched until Save, which updates it, places it in the tree and then saves the bookmark
 * manager.
 */
#include "ui/Bookmark/HLBookmarkLinkEditViewController.h"

#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "ui/Bookmark/HLBookmarkManager.h"

namespace talvo {

namespace {

// Valid: not empty and without a space.
bool IsValidUrl(const std::string& url) { return !url.empty() && url.find(' ') == std::string::npos; }

}  // namespace

std::shared_ptr<HLBookmarkLinkEditViewController> HLBookmarkLinkEditViewController::CreateWithNewLinkInFolder(
    std::shared_ptr<HLBookmarkFolder> folder) {
  PLATFORM_MAIN_ONLY();
  // There is no old folder, as the new link is in none yet; it joins one only in Save.
  auto form = platform::Make<HLBookmarkLinkEditViewController>(HLBookmarkLink::Create(), std::move(folder), nullptr, true);
  form->SetTitle(platform::Localized("Add Bookmark"));
  return form;
}

std::shared_ptr<HLBookmarkLinkEditViewController> HLBookmarkLinkEditViewController::CreateWithExistingLink(
    std::shared_ptr<HLBookmarkLink> link, std::shared_ptr<HLBookmarkFolder> folder) {
  PLATFORM_MAIN_ONLY();
  // The same folder is passed as chosen and as old parent, so the form starts with no move
  // pending.
  auto form = platform::Make<HLBookmarkLinkEditViewController>(std::move(link), folder, folder, false);
  form->SetTitle(platform::Localized("Edit Bookmark"));
  return form;
}

HLBookmarkLinkEditViewController::HLBookmarkLinkEditViewController(std::shared_ptr<HLBookmarkLink> link,
                                                                   std::shared_ptr<HLBookmarkFolder> parent,
                                                                   std::shared_ptr<HLBookmarkFolder> oldParent,
                                                                   bool newMode)
    : HLBookmarkEditViewController("HLBookmarkLinkEditView", std::move(parent), std::move(oldParent), newMode),
      m_link(std::move(link)) {}

// The title cell must be made before the URL cell, because TitleField and UrlField find them by
// position, 0 and 1.
void HLBookmarkLinkEditViewController::MakeFields() {
  MakeFieldCell("Title", m_link->Title());
  auto urlCell = MakeFieldCell("URL", m_link->Url());
  const auto& url = urlCell->TextField();
  platform::ui::TextTraits traits;
  traits.keyboard = platform::ui::KeyboardKind::kUrl;
  traits.returnKey = platform::ui::ReturnKey::kDone;
  // Automatic capitals, correction and spell checking would alter or mark a typed address, so they
  // are turned off.
  traits.capitalisation = platform::ui::Capitalisation::kNone;
  traits.correction = platform::ui::TextCheck::kNo;
  traits.spellChecking = platform::ui::TextCheck::kNo;
  url->SetTraits(traits);
  auto clientType = HLBookmarkManager::DefaultManager()->GetLocations().clientType;
  // clientType may be unset, so it is tested before it is called; without it the URL stays
  // editable.
  if (clientType && clientType() == kReadOnlyUrlClientType) {
    url->SetEnabled(false);
    if (const auto& background = urlCell->BackgroundView()) background->SetBackground(platform::Color(0.9, 0.9, 0.9, 1));
  }
}

std::shared_ptr<platform::ui::TextField> HLBookmarkLinkEditViewController::TitleField() const {
  return m_fieldCells.empty() ? nullptr : m_fieldCells[0]->TextField();
}

std::shared_ptr<platform::ui::TextField> HLBookmarkLinkEditViewController::UrlField() const {
  return m_fieldCells.size() < 2 ? nullptr : m_fieldCells[1]->TextField();
}

bool HLBookmarkLinkEditViewController::ValidateData() {
  PLATFORM_MAIN_ONLY();
  // Loads the view first, since the field accessors return null until the cells exist.
  GetView();
  // The title is checked first, so when both fields are wrong only the title's message is shown.
  if (TitleField()->Text().empty()) {
    ShowError("BookmarkTitleEmptyAlertMessage");
    return false;
  }
  if (!IsValidUrl(UrlField()->Text())) {
    ShowError("BookmarkUrlFormatErrorAlertMessage");
    return false;
  }
  return true;
}

void HLBookmarkLinkEditViewController::Save() {
  PLATFORM_MAIN_ONLY();
  GetView();
  m_link->SetTitle(TitleField()->Text());
  std::string url = UrlField()->Text();
  if (url.find(':') == std::string::npos) url = "http://" + url;
  if (m_link->Url() != url) {
    m_link->SetUrl(url);
    m_link->SetFromServer(false);
  }
  if (NewMode()) {
    // Added after title and URL are set, so the folder receives a finished link.
    if (m_parentFolder) m_parentFolder->AddEntry(m_link);
  } else {
    MoveIfNeeded(m_link);
  }
  // Comes last so that the saved tree includes the link's new place as well as its new text.
  HLBookmarkManager::DefaultManager()->Save();
}

// The title and URL are checked first; unlike the Save path nothing is
// written into the link here, so Cancel after choosing a folder changes
// nothing.
void HLBookmarkLinkEditViewController::OpenPicker(platform::ui::ListView& list, platform::ui::IndexPath path) {
  if (!ValidateData()) {
    // No picker opens in this case, so the tapped row must not stay selected.
    list.DeselectRow(path, false);
    return;
  }
  PushPicker(nullptr);
}

}  // namespace talvo
