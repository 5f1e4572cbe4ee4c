#pragma once

#include <memory>
#include <string>

#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TextField.h"
#include "ui/NavigationBar/HLSideNavigationTableViewCell.h"

namespace talvo {

// Row cells of the settings pages, on the side-panel row. Each lays out the
// row's own views first, then its one subview (formulas in Layout).
// Main thread only (checked). Held by their list.

// A caption with a right-aligned italic value label after it.
class HLLabelSettingCell : public HLSideNavigationTableViewCell {
 public:
  static std::shared_ptr<HLLabelSettingCell> Create(Style style, std::string reuseId);
  const std::shared_ptr<platform::ui::Label>& ValueLabel() const { return m_label; }
  void Layout() override;

 protected:
  using HLSideNavigationTableViewCell::HLSideNavigationTableViewCell;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  std::shared_ptr<platform::ui::Label> m_label;
};

// The label row with black caption and value.
class HFELabelSettingCell : public HLLabelSettingCell {
 public:
  static std::shared_ptr<HFELabelSettingCell> Create(Style style, std::string reuseId);

 protected:
  using HLLabelSettingCell::HLLabelSettingCell;
  friend struct platform::ObjectAccess;
  void DidInit() override;
};

// A caption and a switch scaled to 0.8 at the right edge.
class HLToggleSwitchSettingCell : public HLSideNavigationTableViewCell {
 public:
  static std::shared_ptr<HLToggleSwitchSettingCell> Create(Style style, std::string reuseId);
  const std::shared_ptr<platform::ui::Switch>& SwitchControl() const { return m_switch; }
  // Registrations go to the switch; the owner's earlier ones are removed
  // first, so a recycled row reports to its new setting only.
  void SetTarget(const std::shared_ptr<const void>& owner, platform::ActionList::Action action);
  void Layout() override;

 protected:
  using HLSideNavigationTableViewCell::HLSideNavigationTableViewCell;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  std::shared_ptr<platform::ui::Switch> m_switch;
  platform::ActionList::ActionId m_action = 0;
};

// A caption and a one-line text field after it.
class HLTextFieldSettingCell : public HLSideNavigationTableViewCell {
 public:
  static std::shared_ptr<HLTextFieldSettingCell> Create(Style style, std::string reuseId);
  const std::shared_ptr<platform::ui::TextField>& Field() const { return m_field; }
  void Layout() override;

 protected:
  using HLSideNavigationTableViewCell::HLSideNavigationTableViewCell;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  std::shared_ptr<platform::ui::TextField> m_field;
};

// Caption text width in the caption's font.
double HLCaptionWidth(const platform::ui::Label& caption);

}  // namespace talvo
