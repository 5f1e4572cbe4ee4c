/*
 * Backs the rows of a settings list, most of them showing a value kept in the standard
 * preferences. A Create function makes the object and runs Init, which fills in a missing default;
 * later reads and writes go through Object and SetObject. TableViewCell makes a cell for the row
 * and ReuseCell fills it, and since cells are recycled, ReuseCell has to replace whatever an
 * earlier row left there. User input returns through a switch callback, a text field, a dialog or
 * a page handed out by DidSelectAction, and a weakly held delegate then hears of it.
 */
#include "ui/Settings/HLSetting.h"

#include <cstdio>
#include <mutex>

#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Preferences.h"
#include "platform/ui/DrawingContext.h"
#include "ui/Settings/HLDataSavingsDetailViewController.h"
#include "ui/Settings/HLSettingCells.h"
#include "ui/Settings/HLSettingPages.h"
#include "ui/Utility/FileSystemUtils.h"
#include "ui/Utility/HLAnalytics.h"

namespace talvo {

using platform::Value;
using platform::ui::ListCell;
using platform::ui::SystemFont;

namespace {

// Gives null when the cell is of another class, so callers test the result and leave out the part
// that only this cell kind has.
template <class Cell>
Cell* As(ListCell& cell) {
  return dynamic_cast<Cell*>(&cell);
}

std::shared_ptr<HLSideNavigationTableViewCell> SideCell(ListCell::Style style, const char* reuseId) {
  return HLSideNavigationTableViewCell::Create(style, reuseId);
}

// Side navigation cells take their accessory through a setter of their own, so the cell's class is
// tested at run time and callers need not know which kind they hold.
void SetAccessory(ListCell& cell, ListCell::Accessory type) {
  if (auto* side = As<HLSideNavigationTableViewCell>(cell)) {
    side->SetAccessoryType(type);
  } else {
    cell.SetAccessory(type);
  }
}

// The first match wins: in {10, 20, 20} the value 20 gives 1. An empty list or an unknown value
// gives -1, which callers must rule out before using the result as an index.
int IndexIn(const std::vector<Value>& values, const Value& value) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == value) return static_cast<int>(i);
  }
  return -1;
}

bool IsPad() { return platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad; }

}  // namespace

// HLSetting

Value HLSetting::ObjectForKey(const std::string& key) { return platform::Preferences::Standard()->Get(key); }

// Second half of construction: the Create functions make an empty object first and call this
// before handing it out. Until then the key is empty.
void HLSetting::Init(std::string key, Value defaultObject, bool store) {
  PLATFORM_MAIN_ONLY();
  m_key = std::move(key);
  m_default = std::move(defaultObject);
  m_stored = store;
  m_hidden = false;
  m_skipAnalytics = false;
  // A value already under the key is kept, so the default is written only on first use. The fields
  // must be set before this line, because SetObject relies on m_stored and m_key.
  if (m_stored && ObjectForKey(m_key).IsNull()) SetObject(m_default);
}

Value HLSetting::Object() const {
  PLATFORM_MAIN_ONLY();
  return m_stored ? ObjectForKey(m_key) : Value();
}

void HLSetting::SetObject(const Value& value) {
  PLATFORM_MAIN_ONLY();
  // Rows without storage have an empty key; stopping here keeps Reset and other writes on them
  // from putting anything in the preferences.
  if (!m_stored) return;
  auto prefs = platform::Preferences::Standard();
  prefs->Set(m_key, value);
  // Written through: the file holds the value when the call returns.
  prefs->Flush();
}

// Goes straight to SetObject, past the setters of the derived classes, so no switch is moved and
// no notification is posted. A visible row shows the default once ReuseCell runs again.
void HLSetting::Reset() { SetObject(m_default); }

// Hands over the label and the screen name but not the value, so the text typed into a field is
// not part of the event.
void HLSetting::LogToAnalytics() {
  PLATFORM_MAIN_ONLY();
  if (m_skipAnalytics || m_labelForGA.empty()) return;
  HLAnalytics::SharedInstance()->LogSettingChange(m_labelForGA, kScreenName);
}

void HLSetting::FillCaption(ListCell& cell) const {
  cell.TextLabel()->SetText(Title());
  // Built from the analytics label, not from the visible title: the label "Sound" gives "Setting
  // Sound". Changing an analytics label therefore changes what accessibility clients find.
  cell.SetAccessibilityLabel("Setting " + m_labelForGA);
}

// HLToggleSwitchSetting

std::shared_ptr<HLToggleSwitchSetting> HLToggleSwitchSetting::Create(std::string key, bool defaultOn) {
  auto setting = platform::Make<HLToggleSwitchSetting>();
  setting->Init(std::move(key), Value(defaultOn));
  return setting;
}

bool HLToggleSwitchSetting::IsOn() const { return platform::Preferences::CoerceBool(Object()); }

// Serves both calls from code and the user's tap, which arrives through OnSwitchChanged. The
// delegate is told in both cases, even when the value stays the same.
void HLToggleSwitchSetting::SetOn(bool on) {
  PLATFORM_MAIN_ONLY();
  SetObject(Value(on));
  // While the user's tap is being handled the control already shows the new state, so it is left
  // alone. m_lastSwitch is null until a switch has reported for the first time.
  if (!m_inUICallback && m_lastSwitch) m_lastSwitch->SetOn(on, false);
  if (auto delegate = m_delegate.Lock()) delegate->OnToggleSwitchSettingValueChanged(*this);
}

void HLToggleSwitchSetting::OnSwitchChanged(platform::ui::Switch& control) {
  PLATFORM_MAIN_ONLY();
  m_inUICallback = true;
  // Recorded before SetOn, so that a delegate called from there can already find this control
  // through LastSwitchControl.
  m_lastSwitch = control.Self<platform::ui::Switch>();
  SetOn(control.On());
  m_inUICallback = false;
  // Logged here and not in SetOn, so only changes made by the user count, not those made by code.
  LogToAnalytics();
}

std::shared_ptr<ListCell> HLToggleSwitchSetting::TableViewCell() const {
  return HLToggleSwitchSettingCell::Create(ListCell::Style::kDefault, ClassName());
}

void HLToggleSwitchSetting::ReuseCell(ListCell& cell) {
  PLATFORM_MAIN_ONLY();
  FillCaption(cell);
  cell.SetSelectionStyle(ListCell::SelectionStyle::kNone);
  auto* toggle = As<HLToggleSwitchSettingCell>(cell);
  if (!toggle) return;
  // The handler captures the setting weakly, so the closure does not keep it alive; an event that
  // comes after the setting is gone is dropped.
  platform::Weak<HLToggleSwitchSetting> weak = WeakSelf<HLToggleSwitchSetting>();
  toggle->SetTarget(Self(), [weak](const std::shared_ptr<platform::Object>& sender, const platform::ActionEvent*) {
    auto setting = weak.Lock();
    auto control = std::dynamic_pointer_cast<platform::ui::Switch>(sender);
    if (setting && control) setting->OnSwitchChanged(*control);
  });
  // The state is read from the preferences at each fill; without this a recycled row would keep
  // the position of the setting it showed before.
  toggle->SwitchControl()->SetOn(IsOn(), false);
}

// HLMultiValueSetting

std::shared_ptr<HLMultiValueSetting> HLMultiValueSetting::Create(std::string key, Value defaultValue) {
  auto setting = platform::Make<HLMultiValueSetting>();
  setting->Init(std::move(key), std::move(defaultValue));
  return setting;
}

void HLMultiValueSetting::SetValue(const Value& value) {
  PLATFORM_MAIN_ONLY();
  SetObject(value);
  if (auto delegate = m_delegate.Lock()) delegate->OnMultiValueSettingValueChanged(*this);
}

int HLMultiValueSetting::IndexOfValue() const { return IndexIn(m_values, GetValue()); }

std::string HLMultiValueSetting::ValueText() const {
  const int index = IndexOfValue();
  // Titles and values are matched by position but set separately, so the index is checked against
  // the titles too. With values {1, 2} and titles {"Low", "High"}, a stored 2 gives index 1 and
  // "High "; a stored 5 gives -1 and a lone blank. The sign test comes first because -1 cast to
  // size_t would be a huge number.
  std::string title = index >= 0 && static_cast<size_t>(index) < m_titles.size() ? m_titles[index] : "";
  return title + " ";
}

std::shared_ptr<ListCell> HLMultiValueSetting::TableViewCell() const {
  return HLLabelSettingCell::Create(ListCell::Style::kDefault, ClassName());
}

void HLMultiValueSetting::ReuseCell(ListCell& cell) {
  PLATFORM_MAIN_ONLY();
  SetAccessory(cell, ListCell::Accessory::kDisclosure);
  FillCaption(cell);
  if (auto* label = As<HLLabelSettingCell>(cell)) label->ValueLabel()->SetText(ValueText());
}

HLSettingAction HLMultiValueSetting::DidSelectAction() {
  auto page = HLMultiValueDetailViewController::Create(Self<HLMultiValueSetting>());
  // The flag is read when the page is opened, so set it on the setting before the row is selected.
  page->SetUpdateOnSelect(m_updateOnSelect);
  return {page, nullptr, nullptr};
}

// HLDataSavingsSetting

std::shared_ptr<HLDataSavingsSetting> HLDataSavingsSetting::Create(std::string key, Value defaultValue) {
  auto setting = platform::Make<HLDataSavingsSetting>();
  setting->Init(std::move(key), std::move(defaultValue));
  return setting;
}

std::shared_ptr<ListCell> HLDataSavingsSetting::TableViewCell() const {
  return HLDataSavingsSettingCell::Create(ListCell::Style::kSubtitle, ClassName());
}

// The base class fills caption, value and arrow; only the description is added here.
void HLDataSavingsSetting::ReuseCell(ListCell& cell) {
  HLMultiValueSetting::ReuseCell(cell);
  cell.DetailLabel()->SetText(m_description);
}

double HLDataSavingsSetting::CellHeight() const { return HLDataSavingsSettingCell::CellHeight(); }

HLSettingAction HLDataSavingsSetting::DidSelectAction() {
  PLATFORM_MAIN_ONLY();
  // Noted as soon as the row is selected, whether or not the user then changes the mode. It has a
  // key of its own, so it leaves this setting's value untouched.
  platform::Preferences::Standard()->Set(kTriedKey, true);
  return {HLDataSavingsDetailViewController::Create(), nullptr, nullptr};
}

// HLTextFieldSetting

std::shared_ptr<HLTextFieldSetting> HLTextFieldSetting::Create(std::string key, std::string defaultText) {
  auto setting = platform::Make<HLTextFieldSetting>();
  setting->Init(std::move(key), Value(std::move(defaultText)));
  return setting;
}

// Names must match exactly, including case; any other name gives 0 without a log line.
int HLTextFieldSetting::AutocapitalizationType(const std::string& name) {
  if (name == "Words") return 1;
  if (name == "Sentences") return 2;
  if (name == "AllCharacters") return 3;
  return 0;
}

// "Yes" is 2 and "No" is 1, so this is not a boolean; other names give 0. A setting whose type is
// never set starts with 1, the same as "No".
int HLTextFieldSetting::AutocorrectionType(const std::string& name) {
  if (name == "Yes") return 2;
  if (name == "No") return 1;
  return 0;
}

int HLTextFieldSetting::KeyboardType(const std::string& name) {
  // ReuseCell casts these numbers to KeyboardKind, so they must stay in step with that enum; they
  // are not consecutive. An unknown name is logged and gets 1, as "Alphabet" does.
  static const std::pair<const char*, int> kTypes[] = {
      {"Alphabet", 1}, {"NumbersAndPunctuation", 2}, {"URL", 3}, {"NumberPad", 4}, {"EmailAddress", 7}};
  for (const auto& [text, type] : kTypes) {
    if (name == text) return type;
  }
  platform::LogWrite("Unknown keyboard type " + name);
  return 1;
}

std::string HLTextFieldSetting::Text() const { return platform::Preferences::CoerceString(Object()); }

void HLTextFieldSetting::SetText(const std::string& text) {
  PLATFORM_MAIN_ONLY();
  SetObject(Value(text));
  if (auto delegate = m_delegate.Lock()) delegate->OnTextFieldSettingValueChanged(*this);
}

std::shared_ptr<ListCell> HLTextFieldSetting::TableViewCell() const {
  return HLTextFieldSettingCell::Create(ListCell::Style::kDefault, ClassName());
}

void HLTextFieldSetting::ReuseCell(ListCell& cell) {
  PLATFORM_MAIN_ONLY();
  cell.SetSelectionStyle(ListCell::SelectionStyle::kNone);
  FillCaption(cell);
  auto* row = As<HLTextFieldSettingCell>(cell);
  if (!row) return;
  const auto& field = row->Field();
  // The setting acts as the field's delegate, which is how ShouldReturn and DidEndEditing reach
  // it. The reference is weak, so the setting must be kept alive by its owner.
  field->SetDelegate(platform::WeakFrom<platform::ui::TextFieldDelegate>(Self<HLTextFieldSetting>()));
  field->SetText(Text());
  // The traits are read, changed and written back whole, so members not named here keep what the
  // field had. The integers are cast without a range check and must be valid values of their
  // enums.
  platform::ui::TextTraits traits = field->Traits();
  traits.capitalisation = static_cast<platform::ui::Capitalisation>(m_autocapitalization);
  traits.correction = static_cast<platform::ui::TextCheck>(m_autocorrection);
  traits.keyboard = static_cast<platform::ui::KeyboardKind>(m_keyboard);
  traits.secure = m_secure;
  field->SetTraits(traits);
  field->SetSecure(m_secure);
}

// Only gives up the focus; the text is stored in DidEndEditing, not here.
platform::Answer<bool> HLTextFieldSetting::ShouldReturn(platform::ui::TextField& field) {
  field.ReleaseFocus();
  return true;
}

// The text is stored when editing ends, not at each keystroke, and the delegate is told even if
// nothing was changed.
void HLTextFieldSetting::DidEndEditing(platform::ui::TextField& field) {
  SetText(field.Text());
  LogToAnalytics();
}

// HLLabelSetting, HFELabelSetting

std::shared_ptr<HLLabelSetting> HLLabelSetting::Create(std::string key, std::string defaultLabel) {
  auto setting = platform::Make<HLLabelSetting>();
  setting->Init(std::move(key), Value(std::move(defaultLabel)));
  return setting;
}

std::string HLLabelSetting::Label() const { return platform::Preferences::CoerceString(Object()); }

std::shared_ptr<ListCell> HLLabelSetting::TableViewCell() const {
  return HLLabelSettingCell::Create(ListCell::Style::kDefault, ClassName());
}

void HLLabelSetting::ReuseCell(ListCell& cell) {
  cell.SetSelectionStyle(ListCell::SelectionStyle::kNone);
  FillCaption(cell);
  if (auto* label = As<HLLabelSettingCell>(cell)) label->ValueLabel()->SetText(Label());
}

// Has its own Create because the object must be made as this class: ClassName then differs from
// the base, and so does the reuse identifier of its cells.
std::shared_ptr<HFELabelSetting> HFELabelSetting::Create(std::string key, std::string defaultLabel) {
  auto setting = platform::Make<HFELabelSetting>();
  setting->Init(std::move(key), Value(std::move(defaultLabel)));
  return setting;
}

std::shared_ptr<ListCell> HFELabelSetting::TableViewCell() const {
  return HFELabelSettingCell::Create(ListCell::Style::kDefault, ClassName());
}

void HFELabelSetting::ReuseCell(ListCell& cell) {
  HLLabelSetting::ReuseCell(cell);
  platform::LogWrite("reuseCell tmp = " + Label());
}

// HLButtonSetting

platform::ui::Picture HLButtonSetting::DefaultImage() {
  static std::mutex lock;
  static platform::ui::Picture image;
  // Held over both the test and the load, so that threads arriving together load the file once. If
  // loading gives no picture, the static stays empty and the next call tries again.
  std::lock_guard<std::mutex> hold(lock);
  if (!image) image = platform::ui::Picture::FromPngFile(FileSystemUtils::PathOfFileInBundle("sidebar-tool.png", "halden"));
  return image;
}

std::shared_ptr<HLButtonSetting> HLButtonSetting::Make(const platform::ui::Picture& image, bool indicator) {
  auto setting = platform::Make<HLButtonSetting>();
  setting->Init("", Value(), false);
  setting->SetImage(image);
  setting->m_showAlert = true;
  // Set after SetImage, which may clear the flag, so that the argument has the last word.
  setting->m_indicatorImage = indicator;
  return setting;
}

std::shared_ptr<HLButtonSetting> HLButtonSetting::Create() { return Make(DefaultImage(), false); }
std::shared_ptr<HLButtonSetting> HLButtonSetting::CreateWithImage(const platform::ui::Picture& image) {
  return Make(image, false);
}
std::shared_ptr<HLButtonSetting> HLButtonSetting::CreateWithIndicatorImage(const platform::ui::Picture& image) {
  return Make(image, true);
}

void HLButtonSetting::SetImage(const platform::ui::Picture& image) {
  PLATFORM_MAIN_ONLY();
  if (!image) {
    m_image = {};
    m_indicatorImage = false;
    return;
  }
  const platform::Size size = image.PointSize();
  // Compared in points, not pixels, and the match must be exact on both sides.
  if (size.width == kImageSide && size.height == kImageSide) {
    m_image = image;
    return;
  }
  const double scale = platform::CurrentDeviceProfile().screenScale;
  auto context = platform::ui::DrawingContext::Begin({kImageSide, kImageSide}, false, scale);
  // Without a drawing context the picture held before stays in place.
  if (!context) return;
  // The picture is centred but not scaled. One of 25 x 35 is drawn at (10, 5); one of 65 x 45
  // starts at x = -10 and loses 10 points on the left and on the right.
  image.Draw(context->Context(), platform::Rect((kImageSide - size.width) / 2, (kImageSide - size.height) / 2,
                                                size.width, size.height));
  m_image = platform::ui::Picture(context->TakeImage(), scale);
}

std::shared_ptr<ListCell> HLButtonSetting::TableViewCell() const { return SideCell(ListCell::Style::kDefault, ClassName()); }

void HLButtonSetting::ReuseCell(ListCell& cell) {
  PLATFORM_MAIN_ONLY();
  FillCaption(cell);
  cell.TextLabel()->SetFont(SystemFont(16));
  cell.TextLabel()->SetMinimumScale(0.5);
  cell.SetSelectionStyle(ListCell::SelectionStyle::kGray);
  cell.Image()->SetPicture(m_image);
  // Without a picture the image view is shrunk to nothing, so that it takes up no room in a
  // recycled row.
  if (!m_image) cell.Image()->SetFrame({});
}

// The dialog is only built here; the caller has to show what is returned. The event is logged on
// selection, so a confirmation that is later cancelled counts too.
HLSettingAction HLButtonSetting::DidSelectAction() {
  PLATFORM_MAIN_ONLY();
  LogToAnalytics();
  if (!m_showAlert) {
    Confirm();
    return {};
  }
  const std::string confirm = m_buttonTitle.empty() ? Title() : m_buttonTitle;
  if (IsPad()) {
    auto alert = platform::ui::AlertDialog::Create(Title(), m_actionMessage);
    // The order of the buttons matters to the Clicked methods: here Cancel is 0 and the confirming
    // button 1, while in the sheet below the confirming button is 0 and Cancel 1.
    alert->SetCancelIndex(alert->AddButton(platform::Localized("Cancel")));
    alert->AddButton(confirm);
    alert->SetDelegate(platform::WeakFrom<platform::ui::AlertDelegate>(Self<HLButtonSetting>()));
    return {nullptr, nullptr, alert};
  }
  auto sheet = platform::ui::ChoiceSheet::Create(m_actionMessage);
  sheet->AddButton(confirm);
  sheet->SetCancelIndex(sheet->AddButton(platform::Localized("Cancel")));
  sheet->SetDelegate(platform::WeakFrom<platform::ui::ChoiceSheetDelegate>(Self<HLButtonSetting>()));
  return {nullptr, sheet, nullptr};
}

void HLButtonSetting::Clicked(platform::ui::AlertDialog&, int buttonIndex) {
  // Matches the alert's order, with Cancel added first; any other index does nothing.
  if (buttonIndex == 1) Confirm();
}

void HLButtonSetting::Clicked(platform::ui::ChoiceSheet&, int buttonIndex) {
  // Matches the sheet's order, with the confirming button added first. Change this together with
  // DidSelectAction.
  if (buttonIndex == 0) Confirm();
}

void HLButtonSetting::Confirm() {
  if (auto delegate = m_delegate.Lock()) delegate->OnButtonSettingConfirmAction(*this);
}

// HLDateSetting

std::shared_ptr<HLDateSetting> HLDateSetting::Create(std::string key, platform::Date defaultDate) {
  auto setting = platform::Make<HLDateSetting>();
  setting->Init(std::move(key), Value(defaultDate));
  return setting;
}

platform::Date HLDateSetting::GetDate() const {
  // A missing value or one that is not a date gives an empty Date, not the default passed to
  // Create.
  return Object().Get<platform::Date>().value_or(platform::Date{});
}

std::shared_ptr<ListCell> HLDateSetting::TableViewCell() const { return SideCell(ListCell::Style::kValue, ClassName()); }

void HLDateSetting::ReuseCell(ListCell& cell) {
  FillCaption(cell);
  cell.DetailLabel()->SetText(FormattedDate());
}

// HLNumberSetting

std::shared_ptr<HLNumberSetting> HLNumberSetting::Create(std::string key, Value defaultNumber) {
  auto setting = platform::Make<HLNumberSetting>();
  setting->Init(std::move(key), std::move(defaultNumber));
  return setting;
}

std::shared_ptr<ListCell> HLNumberSetting::TableViewCell() const { return SideCell(ListCell::Style::kValue, ClassName()); }

void HLNumberSetting::ReuseCell(ListCell& cell) {
  FillCaption(cell);
  // The number stays a Value in storage and becomes text only for display.
  cell.DetailLabel()->SetText(platform::Preferences::CoerceString(Number()));
}

// HLDisplaySetting

std::shared_ptr<HLDisplaySetting> HLDisplaySetting::DisplaySettingWithText(std::string text) {
  auto setting = platform::Make<HLDisplaySetting>();
  // Not stored: the text lives in m_text and goes away with the object.
  setting->Init("", Value(""), false);
  setting->m_text = std::move(text);
  return setting;
}

std::shared_ptr<ListCell> HLDisplaySetting::TableViewCell() const {
  auto cell = SideCell(ListCell::Style::kDefault, ClassName());
  cell->TextLabel()->SetFont(SystemFont(12));
  return cell;
}

void HLDisplaySetting::ReuseCell(ListCell& cell) {
  cell.TextLabel()->SetLines(2);
  // The line break leaves the first line blank and puts the text on the second, which is why two
  // lines are allowed above. FillCaption is not used, since it would write the title into this
  // same label.
  cell.TextLabel()->SetText("\n" + m_text);
  cell.SetAccessibilityLabel("Setting " + LabelForGA());
}

// HLTableViewSetting

std::shared_ptr<HLTableViewSetting> HLTableViewSetting::Create() {
  auto setting = platform::Make<HLTableViewSetting>();
  setting->Init("", Value(), false);
  return setting;
}

std::shared_ptr<ListCell> HLTableViewSetting::TableViewCell() const {
  return HLLabelSettingCell::Create(ListCell::Style::kDefault, ClassName());
}

void HLTableViewSetting::ReuseCell(ListCell& cell) {
  SetAccessory(cell, ListCell::Accessory::kDisclosure);
  FillCaption(cell);
  // This kind has no value, so the label is emptied instead of keeping whatever the cell held.
  if (auto* label = As<HLLabelSettingCell>(cell)) label->ValueLabel()->SetText("");
}

// HLImageValueSetting

std::shared_ptr<HLImageValueSetting> HLImageValueSetting::Create(std::string key, Value defaultValue) {
  auto setting = platform::Make<HLImageValueSetting>();
  setting->Init(std::move(key), std::move(defaultValue));
  return setting;
}

void HLImageValueSetting::SetValue(const Value& value) {
  PLATFORM_MAIN_ONLY();
  // Locked once for the whole change, so the delegate that was asked is also the one told
  // afterwards, even if its owner lets go of it in between.
  auto delegate = m_delegate.Lock();
  if (delegate) {
    platform::Answer<bool> allowed = delegate->OnImageValueSettingWillChangeValueTo(*this, value);
    // Only an explicit no stops the change; an empty answer or a missing delegate lets it through.
    // After a refusal nothing is stored or posted.
    if (allowed.has_value() && !*allowed) return;
  }
  // Stored before anyone is told, so that the delegate and the observers read the new value
  // through GetValue.
  SetObject(value);
  if (delegate) delegate->OnImageValueSettingDidChangeValue(*this);
  PostChanged();
}

void HLImageValueSetting::SetImages(Images images) {
  PLATFORM_MAIN_ONLY();
  // Compares the pointers, not the contents: an equal list in a new object still posts. Null is
  // ignored, so m_images, which starts as an empty list, is never null and ReuseCell may
  // dereference it.
  if (!images || images == m_images) return;
  m_images = std::move(images);
  PostChanged();
}

// Null is refused here as well, because IndexOfValue dereferences the list. Images and values are
// replaced by separate calls that each post, so an observer may see the two with different
// lengths.
void HLImageValueSetting::SetValues(Values values) {
  PLATFORM_MAIN_ONLY();
  if (!values || values == m_values) return;
  m_values = std::move(values);
  PostChanged();
}

int HLImageValueSetting::IndexOfValue() const { return IndexIn(*m_values, GetValue()); }

// The setting is passed as the sender, which lets an observer tell which one changed.
void HLImageValueSetting::PostChanged() { platform::NotificationHub::Default()->Post(kChanged, Self()); }

std::shared_ptr<ListCell> HLImageValueSetting::TableViewCell() const {
  return SideCell(ListCell::Style::kDefault, ClassName());
}

void HLImageValueSetting::ReuseCell(ListCell& cell) {
  PLATFORM_MAIN_ONLY();
  FillCaption(cell);
  cell.TextLabel()->SetFont(SystemFont(16));
  cell.TextLabel()->SetMinimumScale(0.5);
  // Cleared before either branch, so that the preview of an earlier row does not stay.
  cell.SetAccessoryView(nullptr);
  if (!m_previewImage) {
    SetAccessory(cell, ListCell::Accessory::kDisclosure);
    return;
  }
  // A recycled row's arrow goes too.
  SetAccessory(cell, ListCell::Accessory::kNone);
  const int index = IndexOfValue();
  // The lists may differ in length: with five values and three images, a stored value at index 4
  // shows no preview.
  if (index >= 0 && static_cast<size_t>(index) < m_images->size()) {
    // Gives null for a text choice or for a picture still being made; the row then has neither
    // preview nor arrow until it is filled again.
    if (const auto* picture = std::get_if<platform::ui::Picture>(&(*m_images)[index])) {
      cell.SetAccessoryView(platform::ui::ImageView::Create(*picture, {{0, 0}, picture->PointSize()}));
    }
  }
}

HLSettingAction HLImageValueSetting::DidSelectAction() {
  // Logged when the page is opened, whereas a toggle or a text field logs after its value was
  // stored.
  LogToAnalytics();
  auto page = HLImageValueDetailViewController::Create(Self<HLImageValueSetting>());
  page->SetUpdateOnSelect(m_updateOnSelect);
  return {page, nullptr, nullptr};
}

}  // namespace talvo
