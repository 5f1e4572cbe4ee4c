#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ListView.h"
#include "platform/ui/Picture.h"
#include "ui/Action/HLActionEntry.h"
#include "ui/Action/HLActionManager.h"
#include "ui/TabView/HLTabViewController.h"

namespace talvo {

// The add-on list: one row per installed page action in display order, with
// its name and icon (the action's Base64 "icon", else a square in the tile
// colour of hash 1). Choosing a row posts kDidSelectToExecute with the
// action; the right button ("Edit", or "Add" with no actions) opens the
// add-on gallery in a new tab, private when the active tab is, and posts
// kMenuShouldClose. The rows are the manager's actions as they were when
// the list loaded.
// Main thread only (checked). Held by whoever presents it (the main menu).
class HLActionViewController : public platform::ui::ListController,
                               public platform::ui::ListDataSource,
                               public platform::ui::ListDelegate {
 public:
  static constexpr const char* kDidSelectToExecute = "HLActionDidSelectToExecute";
  static constexpr const char* kMenuShouldClose = "HLMenuShouldClose";
  static constexpr double kPhoneRowHeight = 40;
  static constexpr double kPadRowHeight = 60;
  static constexpr double kDefaultIconSize = 50;
  // Space kept above and below an icon scaled down to its row.
  static constexpr double kIconMargin = 2;

  // The manager's and the shared tab manager's list.
  static std::shared_ptr<HLActionViewController> Create();
  static std::shared_ptr<HLActionViewController> Create(std::shared_ptr<HLActionManager> manager,
                                                        std::shared_ptr<HLTabViewController> tabs);

  // The icon per action id, filled as rows are made (a row shows it scaled
  // down when it is taller than the row).
  const std::map<std::string, platform::ui::Picture>& Icons() const { return m_icons; }
  // The address the right button opens.
  static std::string GalleryUrl();
  // The 50 x 50-point square in the tile colour of hash 1.
  static platform::ui::Picture DefaultActionIcon();

  void ViewDidLoad() override;
  int RowCount(platform::ui::ListView&, int section) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  double RowHeight(platform::ui::ListView&, platform::ui::IndexPath) override;
  bool CanEdit(platform::ui::ListView&, platform::ui::IndexPath) override { return false; }
  void DidSelect(platform::ui::ListView&, platform::ui::IndexPath path) override;

 protected:
  HLActionViewController(std::shared_ptr<HLActionManager> manager, std::shared_ptr<HLTabViewController> tabs)
      : m_manager(std::move(manager)), m_tabs(std::move(tabs)) {}
  friend struct platform::ObjectAccess;

 private:
  const platform::ui::Picture& IconFor(const HLActionEntry& entry);
  const platform::ui::Picture& FittedIcon(const HLActionEntry& entry, double rowHeight);
  void OpenGallery();

  const std::shared_ptr<HLActionManager> m_manager;
  const std::shared_ptr<HLTabViewController> m_tabs;
  std::vector<std::shared_ptr<HLActionEntry>> m_rows;
  std::map<std::string, platform::ui::Picture> m_icons;
  // DefaultActionIcon, made once.
  platform::ui::Picture m_defaultIcon;
  // What the rows show of icons taller than a row, by the icon's image
  // (which m_icons keeps alive), so that rows sharing an icon share this.
  std::map<const platform::Image*, platform::ui::Picture> m_fitted;
};

}  // namespace talvo
