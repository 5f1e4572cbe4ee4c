#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/public/BrowserPage.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ListView.h"
#include "platform/ui/WheelPicker.h"

namespace talvo {

// One item of a page's drop-down list; index is its place in the page's
// list, the number sent back. checked changes while the user chooses.
struct ZRWebPopupMenuItem {
  int32_t type = 0;
  int32_t action = 0;
  bool enabled = false;
  bool checked = false;
  std::string label;
  int32_t index = 0;
};

// A page's drop-down list as the server described it. Indices travel back
// as 16 bits, so items past 32767 are made disabled; labels are bounded.
// The items are held by value in one block: a long list costs one
// allocation for its items and no count per item.
struct ZRWebPopupMenu {
  static constexpr int32_t kMaxIndex = 32767;
  static constexpr size_t kMaxLabelBytes = 512;

  static std::shared_ptr<ZRWebPopupMenu> FromInfo(const quorvex::WebPopupMenuInfo& info);

  std::vector<ZRWebPopupMenuItem> items;
  int32_t selectedIndex = -1;
  int32_t itemHeight = 0;
  bool multiple = false;
};

class ZRWebPopupMenuController;

class ZRWebPopupMenuControllerDelegate {
 public:
  // The receiver reads the choice from the items' checked flags; the items
  // are the menu's own (or one of them) and last while the call does.
  virtual void WebPopupMenuControllerDidSelectItems(ZRWebPopupMenuController& controller,
                                                    std::span<const ZRWebPopupMenuItem> items) = 0;

 protected:
  ~ZRWebPopupMenuControllerDelegate() = default;
};

// A picker row's label holder: the wheel hands touches on a row to it, so
// the row's tap reaches the row. Main thread only.
class ZRLabelContainerView : public platform::ui::View {
 public:
  static std::shared_ptr<ZRLabelContainerView> Create(const platform::Rect& frame);

 protected:
  ZRLabelContainerView() = default;
  friend struct platform::ObjectAccess;
};

// A wheel whose rows' label holders get the touches on them.
class ZRPickerView : public platform::ui::WheelPicker {
 public:
  static std::shared_ptr<ZRPickerView> Create(const platform::Rect& frame = {});
  std::shared_ptr<platform::ui::View> HitTest(platform::Point p, const platform::ui::Event* event) override;

 protected:
  ZRPickerView() = default;
  friend struct platform::ObjectAccess;
};

// A wheel's data source and delegate of one component of one empty row,
// for wheels whose owner went.
class EmptyUIPickerDelegate final : public platform::ui::WheelPickerDataSource,
                                    public platform::ui::WheelPickerDelegate {
 public:
  static std::shared_ptr<EmptyUIPickerDelegate> SharedInstance();
  int ComponentCount(platform::ui::WheelPicker&) override { return 1; }
  int RowCount(platform::ui::WheelPicker&, int) override { return 1; }
};

// Shows a page's drop-down list: on a tablet as a list (for a popover in a
// navigation stack, its bar showing Done for a multiple menu), on a phone
// as a wheel with a Done toolbar that the page view shows in place of the
// keyboard. Rows are made only as they come into view.
// Threads: main thread only. Made and held by the page view; the delegate
// is weak.
class ZRWebPopupMenuController : public platform::ui::ListController,
                                 public platform::ui::ListDataSource,
                                 public platform::ui::ListDelegate,
                                 public platform::ui::WheelPickerDataSource,
                                 public platform::ui::WheelPickerDelegate {
 public:
  static constexpr double kRowHeight = 36;
  static constexpr double kPickerRowHeight = 36;
  static constexpr double kFontSize = 18;
  static constexpr const char* kReuseId = "ZRWebPopupUITableViewItem";

  static std::shared_ptr<ZRWebPopupMenuController> Create(std::shared_ptr<ZRWebPopupMenu> menu, bool tablet);

  const std::shared_ptr<ZRWebPopupMenu>& Menu() const { return m_menu; }
  void SetDelegate(platform::Weak<ZRWebPopupMenuControllerDelegate> delegate) { m_delegate = std::move(delegate); }
  bool Tablet() const { return m_tablet; }
  // Phone only.
  const std::shared_ptr<ZRPickerView>& PickerView() const { return m_picker; }
  const std::shared_ptr<platform::ui::Toolbar>& PickerToolbar() const { return m_toolbar; }

  // The user's acts (also reached through rows, bar items and the toolbar).
  void TapItem(int row);
  void FinishSelect();
  void OnDonePressed();

  // Lists.
  void LoadView() override;
  void ViewWillAppear(bool animated) override;
  int RowCount(platform::ui::ListView&, int) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  std::optional<platform::ui::IndexPath> WillSelect(platform::ui::ListView&, platform::ui::IndexPath path) override;
  void DidDeselect(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  // Wheels.
  using platform::ui::ListDelegate::RowHeight;
  int ComponentCount(platform::ui::WheelPicker&) override { return 1; }
  int RowCount(platform::ui::WheelPicker&, int) override;
  double RowHeight(platform::ui::WheelPicker&, int) override { return kPickerRowHeight; }
  double ComponentWidth(platform::ui::WheelPicker& picker, int) override;
  std::shared_ptr<platform::ui::View> RowView(platform::ui::WheelPicker& picker, int row, int component,
                                              const std::shared_ptr<platform::ui::View>& reusing) override;

 protected:
  ZRWebPopupMenuController() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  void Send(std::span<const ZRWebPopupMenuItem> items);
  bool ValidRow(int row) const { return row >= 0 && row < static_cast<int>(m_menu->items.size()); }
  // A valid row's label width in the row font.
  double LabelWidth(int row);

  std::shared_ptr<ZRWebPopupMenu> m_menu;
  bool m_tablet = false;
  platform::Weak<ZRWebPopupMenuControllerDelegate> m_delegate;
  std::shared_ptr<ZRPickerView> m_picker;
  std::shared_ptr<platform::ui::Toolbar> m_toolbar;
  // While the wheel is set up: rows are plain placeholders.
  bool m_deferRows = false;
  // Measured label widths by row; negative: not yet measured.
  std::vector<double> m_labelWidths;
};

}  // namespace talvo
