#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/ListView.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/Picture.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TextField.h"

namespace talvo {

class HLSetting;
class HLToggleSwitchSetting;
class HLMultiValueSetting;
class HLTextFieldSetting;
class HLButtonSetting;
class HLImageValueSetting;

// What selecting a setting's row produces: a page to push, a sheet to show
// in the list, an alert to show, or nothing.
struct HLSettingAction {
  std::shared_ptr<platform::ui::ViewController> page;
  std::shared_ptr<platform::ui::ChoiceSheet> sheet;
  std::shared_ptr<platform::ui::AlertDialog> alert;
  bool Empty() const { return !page && !sheet && !alert; }
};

// Delegates of the setting kinds (held weakly). An optional method answers
// through Answer: an empty answer is "not implemented".
class HLToggleSwitchSettingDelegate {
 public:
  virtual ~HLToggleSwitchSettingDelegate() = default;
  virtual platform::AnswerFlag OnToggleSwitchSettingValueChanged(HLToggleSwitchSetting&) { return {}; }
};
class HLMultiValueSettingDelegate {
 public:
  virtual ~HLMultiValueSettingDelegate() = default;
  virtual void OnMultiValueSettingValueChanged(HLMultiValueSetting&) = 0;
};
class HLTextFieldSettingDelegate {
 public:
  virtual ~HLTextFieldSettingDelegate() = default;
  virtual platform::AnswerFlag OnTextFieldSettingValueChanged(HLTextFieldSetting&) { return {}; }
};
class HLButtonSettingDelegate {
 public:
  virtual ~HLButtonSettingDelegate() = default;
  virtual void OnButtonSettingConfirmAction(HLButtonSetting&) = 0;
};
class HLImageValueSettingDelegate {
 public:
  virtual ~HLImageValueSettingDelegate() = default;
  // No refuses the change.
  virtual platform::Answer<bool> OnImageValueSettingWillChangeValueTo(HLImageValueSetting&, const platform::Value&) {
    return {};
  }
  virtual platform::AnswerFlag OnImageValueSettingDidChangeValue(HLImageValueSetting&) { return {}; }
  // Yes: the row of that index gets a detail button.
  virtual platform::Answer<bool> OnImageValueSettingHasButtonAtIndex(HLImageValueSetting&, int) { return {}; }
  virtual platform::AnswerFlag OnImageValueSettingDidTouchButtonAtIndex(HLImageValueSetting&, int) { return {}; }
};

// One user setting: the preferences key its value lives under, the default
// written when the key is missing, the row's caption and analytics label,
// whether the row is hidden, how its row cell is made and filled and what
// selecting the row does. The value is never cached: every read and write
// goes to the standard preferences (a write is flushed at once), so any
// other part of the app may read it through its key.
// Main thread only (checked). Held by its owner (the settings model);
// delegates are weak.
class HLSetting : public platform::Object {
 public:
  static constexpr const char* kScreenName = "HLSetting";

  // What the standard preferences hold under the key (null when nothing).
  static platform::Value ObjectForKey(const std::string& key);

  virtual bool Hidden() const { return m_hidden; }
  void SetHidden(bool hidden) { m_hidden = hidden; }
  bool SkipGoogleAnalytics() const { return m_skipAnalytics; }
  void SetSkipGoogleAnalytics(bool skip) { m_skipAnalytics = skip; }
  const std::string& Key() const { return m_key; }
  const platform::Value& DefaultObject() const { return m_default; }
  virtual const std::string& Title() const { return m_title; }
  virtual void SetTitle(std::string title) { m_title = std::move(title); }
  // Empty: none (no analytics).
  const std::string& LabelForGA() const { return m_labelForGA; }
  void SetLabelForGA(std::string label) { m_labelForGA = std::move(label); }

  platform::Value Object() const;
  void SetObject(const platform::Value& value);
  // Writes the default without telling any delegate.
  void Reset();

  virtual double CellHeight() const { return 44; }
  // The class's name: the reuse identifier of its rows.
  virtual const char* ClassName() const { return "HLSetting"; }
  // A new row cell for this kind (null in the base).
  virtual std::shared_ptr<platform::ui::ListCell> TableViewCell() const { return nullptr; }
  virtual void ReuseCell(platform::ui::ListCell&) {}
  virtual HLSettingAction DidSelectAction() { return {}; }
  void LogToAnalytics();

 protected:
  HLSetting() = default;
  friend struct platform::ObjectAccess;
  // Stores the default when the key holds nothing; store false skips the
  // preferences altogether (button and display rows).
  void Init(std::string key, platform::Value defaultObject, bool store = true);
  // The caption and the accessibility label of every row kind.
  void FillCaption(platform::ui::ListCell& cell) const;

 private:
  bool m_hidden = false;
  bool m_skipAnalytics = false;
  bool m_stored = true;
  std::string m_key;
  platform::Value m_default;
  std::string m_title;
  std::string m_labelForGA;
};

class HLToggleSwitchSetting : public HLSetting {
 public:
  static std::shared_ptr<HLToggleSwitchSetting> Create(std::string key, bool defaultOn);
  bool IsOn() const;
  // Stores; unless the change comes from the switch itself, moves the
  // switch that last reported; then tells the delegate.
  void SetOn(bool on);
  void SetDelegate(platform::Weak<HLToggleSwitchSettingDelegate> delegate) { m_delegate = std::move(delegate); }
  // The switch of the row that last reported a change (for tests).
  const std::shared_ptr<platform::ui::Switch>& LastSwitchControl() const { return m_lastSwitch; }
  void OnSwitchChanged(platform::ui::Switch& control);

  const char* ClassName() const override { return "HLToggleSwitchSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;

 protected:
  HLToggleSwitchSetting() = default;
  friend struct platform::ObjectAccess;

 private:
  bool m_inUICallback = false;
  std::shared_ptr<platform::ui::Switch> m_lastSwitch;
  platform::Weak<HLToggleSwitchSettingDelegate> m_delegate;
};

class HLMultiValueSetting : public HLSetting {
 public:
  static std::shared_ptr<HLMultiValueSetting> Create(std::string key, platform::Value defaultValue);
  platform::Value GetValue() const { return Object(); }
  // Stores, then tells the delegate (even when the value did not change).
  void SetValue(const platform::Value& value);
  bool UpdateOnSelect() const { return m_updateOnSelect; }
  void SetUpdateOnSelect(bool on) { m_updateOnSelect = on; }
  void SetDelegate(platform::Weak<HLMultiValueSettingDelegate> delegate) { m_delegate = std::move(delegate); }
  const std::vector<std::string>& Titles() const { return m_titles; }
  void SetTitles(std::vector<std::string> titles) { m_titles = std::move(titles); }
  const std::vector<platform::Value>& Values() const { return m_values; }
  void SetValues(std::vector<platform::Value> values) { m_values = std::move(values); }
  // The index of the stored value in Values(), or -1.
  int IndexOfValue() const;
  // The title of the stored value followed by one blank (a blank alone
  // when the value is not among the values).
  std::string ValueText() const;

  const char* ClassName() const override { return "HLMultiValueSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;
  HLSettingAction DidSelectAction() override;

 protected:
  HLMultiValueSetting() = default;
  friend struct platform::ObjectAccess;

 private:
  bool m_updateOnSelect = false;
  platform::Weak<HLMultiValueSettingDelegate> m_delegate;
  std::vector<std::string> m_titles;
  std::vector<platform::Value> m_values;
};

// The data-savings mode's row: a multi-value setting with a description,
// shown in a row that draws this month's saving; it opens the data-savings
// page.
class HLDataSavingsSetting : public HLMultiValueSetting {
 public:
  static constexpr const char* kTriedKey = "user_tried_data_savings";
  static std::shared_ptr<HLDataSavingsSetting> Create(std::string key, platform::Value defaultValue);
  const std::string& Description() const { return m_description; }
  void SetDescription(std::string text) { m_description = std::move(text); }

  const char* ClassName() const override { return "HLDataSavingsSetting"; }
  double CellHeight() const override;
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;
  HLSettingAction DidSelectAction() override;

 protected:
  HLDataSavingsSetting() = default;
  friend struct platform::ObjectAccess;

 private:
  std::string m_description;
};

class HLTextFieldSetting : public HLSetting, public platform::ui::TextFieldDelegate {
 public:
  static std::shared_ptr<HLTextFieldSetting> Create(std::string key, std::string defaultText);
  // Names of property-list setting descriptions mapped to text-input
  // constants.
  static int AutocapitalizationType(const std::string& name);
  static int AutocorrectionType(const std::string& name);
  static int KeyboardType(const std::string& name);

  std::string Text() const;
  // Stores, then tells the delegate.
  void SetText(const std::string& text);
  bool Secure() const { return m_secure; }
  void SetSecure(bool on) { m_secure = on; }
  int Autocapitalization() const { return m_autocapitalization; }
  void SetAutocapitalization(int type) { m_autocapitalization = type; }
  int Autocorrection() const { return m_autocorrection; }
  void SetAutocorrection(int type) { m_autocorrection = type; }
  int Keyboard() const { return m_keyboard; }
  void SetKeyboard(int type) { m_keyboard = type; }
  void SetDelegate(platform::Weak<HLTextFieldSettingDelegate> delegate) { m_delegate = std::move(delegate); }

  const char* ClassName() const override { return "HLTextFieldSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;

  platform::Answer<bool> ShouldReturn(platform::ui::TextField& field) override;
  void DidEndEditing(platform::ui::TextField& field) override;

 protected:
  HLTextFieldSetting() = default;
  friend struct platform::ObjectAccess;

 private:
  bool m_secure = false;
  int m_autocapitalization = 0;
  int m_autocorrection = 1;
  int m_keyboard = 0;
  platform::Weak<HLTextFieldSettingDelegate> m_delegate;
};

class HLLabelSetting : public HLSetting {
 public:
  static std::shared_ptr<HLLabelSetting> Create(std::string key, std::string defaultLabel);
  std::string Label() const;
  void SetLabel(const std::string& label) { SetObject(label); }

  const char* ClassName() const override { return "HLLabelSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;

 protected:
  HLLabelSetting() = default;
  friend struct platform::ObjectAccess;
};

// A label row whose texts are black.
class HFELabelSetting : public HLLabelSetting {
 public:
  static std::shared_ptr<HFELabelSetting> Create(std::string key, std::string defaultLabel);
  const char* ClassName() const override { return "HFELabelSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;

 protected:
  HFELabelSetting() = default;
  friend struct platform::ObjectAccess;
};

// A row that asks for confirmation (an alert on a tablet, a sheet on a
// phone) before telling its delegate; without showAlert it tells at once.
class HLButtonSetting : public HLSetting,
                        public platform::ui::AlertDelegate,
                        public platform::ui::ChoiceSheetDelegate {
 public:
  static constexpr double kImageSide = 45;
  // The bundle's "sidebar-tool" picture.
  static platform::ui::Picture DefaultImage();
  static std::shared_ptr<HLButtonSetting> Create();
  static std::shared_ptr<HLButtonSetting> CreateWithImage(const platform::ui::Picture& image);
  static std::shared_ptr<HLButtonSetting> CreateWithIndicatorImage(const platform::ui::Picture& image);

  const platform::ui::Picture& Image() const { return m_image; }
  // A 45 x 45 picture is kept; another is centred in a new transparent
  // 45 x 45 one; none clears the indicator flag too.
  void SetImage(const platform::ui::Picture& image);
  bool ShowAlert() const { return m_showAlert; }
  void SetShowAlert(bool on) { m_showAlert = on; }
  bool IndicatorImage() const { return m_indicatorImage; }
  void SetIndicatorImage(bool on) { m_indicatorImage = on; }
  const std::string& ActionMessage() const { return m_actionMessage; }
  void SetActionMessage(std::string text) { m_actionMessage = std::move(text); }
  // Empty: the title confirms.
  const std::string& ButtonTitle() const { return m_buttonTitle; }
  void SetButtonTitle(std::string text) { m_buttonTitle = std::move(text); }
  void SetDelegate(platform::Weak<HLButtonSettingDelegate> delegate) { m_delegate = std::move(delegate); }

  const char* ClassName() const override { return "HLButtonSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;
  HLSettingAction DidSelectAction() override;

  void Clicked(platform::ui::AlertDialog& alert, int buttonIndex) override;
  void Clicked(platform::ui::ChoiceSheet& sheet, int buttonIndex) override;

 protected:
  HLButtonSetting() = default;
  friend struct platform::ObjectAccess;

 private:
  static std::shared_ptr<HLButtonSetting> Make(const platform::ui::Picture& image, bool indicator);
  void Confirm();

  bool m_showAlert = true;
  bool m_indicatorImage = false;
  platform::Weak<HLButtonSettingDelegate> m_delegate;
  platform::ui::Picture m_image;
  std::string m_actionMessage;
  std::string m_buttonTitle;
};

class HLDateSetting : public HLSetting {
 public:
  static std::shared_ptr<HLDateSetting> Create(std::string key, platform::Date defaultDate);
  platform::Date GetDate() const;
  void SetDate(platform::Date date) { SetObject(date); }
  std::string FormattedDate() const { return m_formatter.Format(GetDate()); }

  const char* ClassName() const override { return "HLDateSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;

 protected:
  HLDateSetting() = default;
  friend struct platform::ObjectAccess;

 private:
  platform::DateFormatter m_formatter{platform::DateStyle::kMedium, platform::DateStyle::kShort};
};

class HLNumberSetting : public HLSetting {
 public:
  static std::shared_ptr<HLNumberSetting> Create(std::string key, platform::Value defaultNumber);
  platform::Value Number() const { return Object(); }
  void SetNumber(const platform::Value& number) { SetObject(number); }

  const char* ClassName() const override { return "HLNumberSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;

 protected:
  HLNumberSetting() = default;
  friend struct platform::ObjectAccess;
};

// A row of text only: the text on the second line of a two-line caption.
class HLDisplaySetting : public HLSetting {
 public:
  static std::shared_ptr<HLDisplaySetting> DisplaySettingWithText(std::string text);
  const std::string& Text() const { return m_text; }
  void SetText(std::string text) { m_text = std::move(text); }

  const char* ClassName() const override { return "HLDisplaySetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;

 protected:
  HLDisplaySetting() = default;
  friend struct platform::ObjectAccess;

 private:
  std::string m_text;
};

// A row that opens a page of the owner's (no stored value).
class HLTableViewSetting : public HLSetting {
 public:
  static std::shared_ptr<HLTableViewSetting> Create();
  const std::shared_ptr<platform::ui::ViewController>& TableViewController() const { return m_page; }
  void SetTableViewController(std::shared_ptr<platform::ui::ViewController> page) { m_page = std::move(page); }

  const char* ClassName() const override { return "HLTableViewSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;
  HLSettingAction DidSelectAction() override { return {m_page, nullptr, nullptr}; }

 protected:
  HLTableViewSetting() = default;
  friend struct platform::ObjectAccess;

 private:
  std::shared_ptr<platform::ui::ViewController> m_page;
};

// One choice's picture: a picture row, a text row, or none yet (a picture
// still being made).
using HLImageOption = std::variant<std::monostate, platform::ui::Picture, std::string>;

// A choice among pictures (or texts). A change asks the delegate first,
// then stores, tells the delegate and posts kChanged; so do new lists.
class HLImageValueSetting : public HLSetting {
 public:
  static constexpr const char* kChanged = "HLImageValueSettingChanged";
  using Images = std::shared_ptr<const std::vector<HLImageOption>>;
  using Values = std::shared_ptr<const std::vector<platform::Value>>;

  static std::shared_ptr<HLImageValueSetting> Create(std::string key, platform::Value defaultValue);
  platform::Value GetValue() const { return Object(); }
  void SetValue(const platform::Value& value);
  const Images& GetImages() const { return m_images; }
  const Values& GetValues() const { return m_values; }
  // Post kChanged only when the list is another object than the one held.
  void SetImages(Images images);
  void SetValues(Values values);
  int IndexOfValue() const;
  double RowHeight() const { return m_rowHeight; }
  void SetRowHeight(double height) { m_rowHeight = height; }
  bool UpdateOnSelect() const { return m_updateOnSelect; }
  void SetUpdateOnSelect(bool on) { m_updateOnSelect = on; }
  bool PreviewImage() const { return m_previewImage; }
  void SetPreviewImage(bool on) { m_previewImage = on; }
  std::shared_ptr<HLImageValueSettingDelegate> Delegate() const { return m_delegate.Lock(); }
  void SetDelegate(platform::Weak<HLImageValueSettingDelegate> delegate) { m_delegate = std::move(delegate); }

  const char* ClassName() const override { return "HLImageValueSetting"; }
  std::shared_ptr<platform::ui::ListCell> TableViewCell() const override;
  void ReuseCell(platform::ui::ListCell& cell) override;
  HLSettingAction DidSelectAction() override;

 protected:
  HLImageValueSetting() = default;
  friend struct platform::ObjectAccess;

 private:
  void PostChanged();

  bool m_updateOnSelect = false;
  bool m_previewImage = false;
  platform::Weak<HLImageValueSettingDelegate> m_delegate;
  Images m_images = std::make_shared<const std::vector<HLImageOption>>();
  Values m_values = std::make_shared<const std::vector<platform::Value>>();
  double m_rowHeight = 40;
};

}  // namespace talvo
