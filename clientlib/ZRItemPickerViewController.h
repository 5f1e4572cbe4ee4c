#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ListView.h"
#include "platform/ui/WheelPicker.h"

namespace talvo {

class ZRItemPickerViewController;

class ZRItemPickerViewControllerDelegate {
 public:
  virtual void ItemPickerViewControllerDidSelectItem(ZRItemPickerViewController& controller,
                                                     const std::string& item) = 0;

 protected:
  ~ZRItemPickerViewControllerDelegate() = default;
};

// Chooses one string out of a list: on a tablet a list for a popover (the
// presenter puts it in a navigation stack whose bar is hidden), on a phone
// a wheel with a Done toolbar that the presenter shows as a responder's
// input panel and accessory. The chosen string goes to the delegate.
// Threads: main thread only (checked). Made and held by its presenter; the
// delegate is weak; the controller keeps its own copy of the strings.
class ZRItemPickerViewController : public platform::ui::ListController,
                                   public platform::ui::ListDataSource,
                                   public platform::ui::ListDelegate,
                                   public platform::ui::WheelPickerDataSource,
                                   public platform::ui::WheelPickerDelegate {
 public:
  static constexpr double kTabletWidth = 200;
  static constexpr double kTabletRowHeight = 44;
  static constexpr double kPickerRowHeight = 40;
  static constexpr const char* kReuseId = "UITableViewCell";

  // currentIndex outside the list selects nothing (logged).
  static std::shared_ptr<ZRItemPickerViewController> Create(std::vector<std::string> items, int currentIndex,
                                                            bool tablet);

  const std::vector<std::string>& Items() const { return m_items; }
  void SetDelegate(platform::Weak<ZRItemPickerViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
  bool Tablet() const { return m_tablet; }
  // Phone only.
  const std::shared_ptr<platform::ui::WheelPicker>& PickerView() const { return m_picker; }
  const std::shared_ptr<platform::ui::Toolbar>& PickerToolbar() const { return m_toolbar; }
  // The toolbar's Done: the item under the selection indicator.
  void OnDonePressed();

  // Lists.
  void LoadView() override;
  int RowCount(platform::ui::ListView&, int) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  std::optional<platform::ui::IndexPath> WillSelect(platform::ui::ListView&, platform::ui::IndexPath path) override;
  // Wheels.
  using platform::ui::ListDelegate::RowHeight;
  int ComponentCount(platform::ui::WheelPicker&) override { return 1; }
  int RowCount(platform::ui::WheelPicker&, int) override;
  double RowHeight(platform::ui::WheelPicker&, int) override { return kPickerRowHeight; }
  double ComponentWidth(platform::ui::WheelPicker& picker, int) override;
  std::string RowTitle(platform::ui::WheelPicker&, int row, int) override;

 protected:
  ZRItemPickerViewController() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  bool ValidRow(int row) const { return row >= 0 && row < static_cast<int>(m_items.size()); }
  void Report(int row);

  std::vector<std::string> m_items;
  int m_currentIndex = -1;
  bool m_tablet = false;
  platform::Weak<ZRItemPickerViewControllerDelegate> m_delegate;
  std::shared_ptr<platform::ui::WheelPicker> m_picker;
  std::shared_ptr<platform::ui::Toolbar> m_toolbar;
};

}  // namespace talvo
