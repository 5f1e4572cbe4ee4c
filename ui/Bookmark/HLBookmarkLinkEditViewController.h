#pragma once

#include <memory>

#include "ui/Bookmark/HLBookmarkEditViewController.h"
#include "ui/Bookmark/HLBookmarkLink.h"

namespace talvo {

// The form of one link: title, URL and folder. Save adds a new link to the
// chosen folder, or moves an existing one to the end of a newly chosen
// folder; a URL without a colon gets "http://" in front; a changed URL
// clears the from-server mark. The URL field is disabled for client type
// 103. Threads and ownership: as HLBookmarkEditViewController.
class HLBookmarkLinkEditViewController : public HLBookmarkEditViewController {
 public:
  static constexpr int kReadOnlyUrlClientType = 103;

  static std::shared_ptr<HLBookmarkLinkEditViewController> CreateWithNewLinkInFolder(
      std::shared_ptr<HLBookmarkFolder> folder);
  static std::shared_ptr<HLBookmarkLinkEditViewController> CreateWithExistingLink(
      std::shared_ptr<HLBookmarkLink> link, std::shared_ptr<HLBookmarkFolder> folder);

  // A presenter may fill in the new link's title and URL before showing.
  const std::shared_ptr<HLBookmarkLink>& Link() const { return m_link; }
  std::shared_ptr<platform::ui::TextField> TitleField() const;
  std::shared_ptr<platform::ui::TextField> UrlField() const;

  bool ValidateData() override;
  void Save() override;

 protected:
  HLBookmarkLinkEditViewController(std::shared_ptr<HLBookmarkLink> link, std::shared_ptr<HLBookmarkFolder> parent,
                                   std::shared_ptr<HLBookmarkFolder> oldParent, bool newMode);
  friend struct platform::ObjectAccess;
  void MakeFields() override;
  void OpenPicker(platform::ui::ListView& list, platform::ui::IndexPath path) override;

 private:
  std::shared_ptr<HLBookmarkLink> m_link;
};

}  // namespace talvo
