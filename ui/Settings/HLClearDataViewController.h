#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ListView.h"
#include "platform/ui/Popover.h"

namespace talvo {

// One kind of browsing data on the clear-data page.
class HLClearDataOptionItem {
 public:
  bool selected = false;
  uint32_t option = 0;
  std::string title;
};

// A row of the clear-data page: the item's title beside its check box.
// Main thread only (checked). Held by its list.
class HLClearDataOptionCell : public platform::ui::ListCell {
 public:
  static constexpr const char* kReuseId = "HLClearDataOptionCell";
  static std::shared_ptr<HLClearDataOptionCell> Create();
  const std::shared_ptr<HLClearDataOptionItem>& Item() const { return m_item; }
  void SetItem(std::shared_ptr<HLClearDataOptionItem> item);
  // The check box of the item's state.
  void ShowState();

 protected:
  HLClearDataOptionCell() : ListCell(Style::kDefault, kReuseId) {}
  friend struct platform::ObjectAccess;

 private:
  std::shared_ptr<HLClearDataOptionItem> m_item;
};

// The page the "Clear Browser Data" button opens: a check-box row per kind
// of browsing data offered, "Cancel" and "Clear". "Clear" remembers the
// checked kinds (the next page offers the same choice), deletes them
// through the stores that own them and closes the page; a tap on a row only
// flips its box.
// Main thread only (checked). Held by its navigation stack (in a popover on
// tablets, presented on phones).
class HLClearDataViewController : public platform::ui::ListController,
                                  public platform::ui::ListDataSource,
                                  public platform::ui::ListDelegate {
 public:
  static constexpr const char* kLastSelectedKey = "HLClearDataLastSelectedOptions";
  static constexpr const char* kCameraTutorialKey = "HLTabView_CameraButtonTutorialOverlayShown";
  enum Option : uint32_t {
    kHistory = 1,
    kCookies = 2,
    kCache = 4,
    kFormData = 8,
    kPasswords = 16,
    kThirdPartyAuthentication = 32,
    kAll = 0x3F,
  };
  static constexpr uint32_t kInitialChoice = kHistory | kCookies;

  // The options later pages offer (all six unless narrowed).
  static uint32_t DisplayOptions();
  static void SetDisplayOptions(uint32_t options);
  // The row title of one option.
  static std::string TitleOfOption(uint32_t option);
  // Deletes the kinds of the mask through their stores, in bit order.
  static void ClearOptions(uint32_t options);

  static std::shared_ptr<HLClearDataViewController> Create();

  const std::vector<std::shared_ptr<HLClearDataOptionItem>>& Items() const { return m_items; }
  std::shared_ptr<platform::ui::Popover> HostedByPopover() const { return m_popover.Lock(); }
  void SetHostedByPopover(const std::shared_ptr<platform::ui::Popover>& popover) { m_popover = popover; }
  // The mask of the checked rows.
  uint32_t SelectedOptions() const;

  void OnCancel();
  void OnClear();
  void Dismiss();

  void LoadView() override;
  int RowCount(platform::ui::ListView&, int section) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  bool ShouldHighlight(platform::ui::ListView& list, platform::ui::IndexPath path) override;

 protected:
  HLClearDataViewController() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  std::vector<std::shared_ptr<HLClearDataOptionItem>> m_items;
  platform::Weak<platform::ui::Popover> m_popover;
};

}  // namespace talvo
