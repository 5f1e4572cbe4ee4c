#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ListView.h"
#include "ui/NavigationBar/HLSideNavigationTableViewCell.h"
#include "ui/Settings/HLSetting.h"

namespace talvo {

// Settings in order, shown as one section. The list is never changed in
// place: adding or removing replaces it.
// Main thread only (checked). Held by the settings model.
class HLSettingGroup : public platform::Object {
 public:
  using Settings = std::vector<std::shared_ptr<HLSetting>>;
  static std::shared_ptr<HLSettingGroup> Create();

  const std::string& Name() const { return m_name; }
  void SetName(std::string name) { m_name = std::move(name); }
  const Settings& GetSettings() const { return m_settings; }
  void SetSettings(Settings settings) { m_settings = std::move(settings); }
  // The first setting with the key, or null.
  std::shared_ptr<HLSetting> SettingForKey(const std::string& key) const;
  Settings VisibleSettings() const;
  void AddSetting(const std::shared_ptr<HLSetting>& setting);
  void RemoveSetting(const std::shared_ptr<HLSetting>& setting);

 protected:
  HLSettingGroup() = default;
  friend struct platform::ObjectAccess;

 private:
  std::string m_name;
  Settings m_settings;
};

using HLSettingGroups = std::vector<std::shared_ptr<HLSettingGroup>>;

// A settings page: a section per group, a row per visible setting, rows
// made and filled by their settings; selecting a row performs the setting's
// action (a page pushed, a sheet or an alert shown). Reloaded whenever it is
// about to appear.
// Main thread only (checked). Held by its navigation stack or its owner.
class HLSettingMenuController : public platform::ui::ListController,
                                public platform::ui::ListDataSource,
                                public platform::ui::ListDelegate {
 public:
  static std::shared_ptr<HLSettingMenuController> Create(HLSettingGroups groups = {});

  const HLSettingGroups& SettingGroups() const { return m_groups; }
  void SetSettingGroups(HLSettingGroups groups);
  void OpenSetting(const std::shared_ptr<HLSetting>& setting);
  // The setting of a row, or null.
  std::shared_ptr<HLSetting> SettingAt(platform::ui::IndexPath path) const;

  void ViewDidLoad() override;
  void ViewWillAppear(bool animated) override;
  int SectionCount(platform::ui::ListView&) override;
  int RowCount(platform::ui::ListView&, int section) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  double RowHeight(platform::ui::ListView&, platform::ui::IndexPath path) override;
  void DidSelect(platform::ui::ListView& list, platform::ui::IndexPath path) override;

 protected:
  HLSettingMenuController() = default;
  friend struct platform::ObjectAccess;

 private:
  HLSettingGroups m_groups;
};

// The choices of a multi-value setting with a check mark on the current
// one; the value is stored on a tap (update on select) or when the page
// goes away.
// Main thread only (checked). Held by its navigation stack.
class HLMultiValueDetailViewController : public platform::ui::ListController,
                                         public platform::ui::ListDataSource,
                                         public platform::ui::ListDelegate {
 public:
  static constexpr const char* kCellId = "MultiValueDetailCell";
  static std::shared_ptr<HLMultiValueDetailViewController> Create(std::shared_ptr<HLMultiValueSetting> setting);

  const std::shared_ptr<HLMultiValueSetting>& MultiValueSetting() const { return m_setting; }
  int CurrentIndex() const { return m_currentIndex; }
  void SetCurrentIndex(int index) { m_currentIndex = index; }
  bool UpdateOnSelect() const { return m_updateOnSelect; }
  void SetUpdateOnSelect(bool on) { m_updateOnSelect = on; }
  // Stores the value at the current index, when there is one.
  void SaveValue();

  void ViewDidLoad() override;
  void ViewWillDisappear(bool animated) override;
  int RowCount(platform::ui::ListView&, int section) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  void DidSelect(platform::ui::ListView& list, platform::ui::IndexPath path) override;

 protected:
  HLMultiValueDetailViewController() = default;
  friend struct platform::ObjectAccess;

 private:
  std::shared_ptr<HLMultiValueSetting> m_setting;
  int m_currentIndex = -1;
  bool m_updateOnSelect = false;
};

// The choices of an image-value setting: picture rows (a white border on
// the current one, a detail button where the delegate wants one) and text
// rows (a check mark). Redrawn when the setting posts its change notice,
// so pictures made later appear in their rows.
// Main thread only (checked). Held by its navigation stack; its observer
// ends with it.
class HLImageValueDetailViewController : public platform::ui::ListController,
                                         public platform::ui::ListDataSource,
                                         public platform::ui::ListDelegate {
 public:
  static constexpr const char* kImageCellId = "HLImageValueSettingImageOption";
  static constexpr const char* kTextCellId = "HLImageValueSettingTextOption";
  static constexpr double kBorderWidth = 4;
  static std::shared_ptr<HLImageValueDetailViewController> Create(std::shared_ptr<HLImageValueSetting> setting);

  const std::shared_ptr<HLImageValueSetting>& ImageValueSetting() const { return m_setting; }
  int CurrentIndex() const { return m_currentIndex; }
  void SetCurrentIndex(int index) { m_currentIndex = index; }
  bool UpdateOnSelect() const { return m_updateOnSelect; }
  void SetUpdateOnSelect(bool on) { m_updateOnSelect = on; }
  void SaveValue();
  // A cell kept for reuse under the identifier, else a new side-panel row.
  std::shared_ptr<HLSideNavigationTableViewCell> CellWithIdentifier(platform::ui::ListView& list,
                                                                    const std::string& identifier);

  void ViewDidLoad() override;
  void ViewWillDisappear(bool animated) override;
  int RowCount(platform::ui::ListView&, int section) override;
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  double RowHeight(platform::ui::ListView&, platform::ui::IndexPath path) override;
  void DidSelect(platform::ui::ListView& list, platform::ui::IndexPath path) override;
  void AccessoryTapped(platform::ui::ListView& list, platform::ui::IndexPath path) override;

 protected:
  HLImageValueDetailViewController() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  void SettingChanged();

  std::shared_ptr<HLImageValueSetting> m_setting;
  int m_currentIndex = -1;
  bool m_updateOnSelect = false;
};

}  // namespace talvo
