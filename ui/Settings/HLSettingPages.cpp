/*
 * Groups settings into sections and drives the list pages that show them and their choices. The
 * menu page turns an index path into a visible setting, lets that setting make, fill and size its
 * row, and on a tap carries out the action the setting returns. The two detail pages keep a
 * current index, taken from the setting's stored value, and write a value back through
 * SaveValue(). Rows are drawn from the current state on each reload, so changes to groups, values
 * or the index show only after the list is reloaded.
 */
#include "ui/Settings/HLSettingPages.h"

#include <algorithm>
#include <cstdio>

#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Layer.h"
#include "platform/ui/NavigationStack.h"
#include "ui/Settings/HLSettings.h"

namespace talvo {

using platform::ui::IndexPath;
using platform::ui::ListCell;
using platform::ui::ListView;

namespace {

// The list gets weak references to the page as data source and delegate, so it does not keep its
// page alive.
template <class Page>
void Attach(Page& page) {
  page.List()->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(page.template Self<Page>()));
  page.List()->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(page.template Self<Page>()));
}

}  // namespace

// HLSettingGroup

std::shared_ptr<HLSettingGroup> HLSettingGroup::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLSettingGroup>();
}

// Searches in list order, so with a duplicate key the later setting is not reachable this way.
// Entries are used without a null check, here and in VisibleSettings(), so the list must not hold
// null.
std::shared_ptr<HLSetting> HLSettingGroup::SettingForKey(const std::string& key) const {
  for (const auto& setting : m_settings) {
    if (setting->Key() == key) return setting;
  }
  return nullptr;
}

// Hidden() is asked afresh on every call, so the result can differ between two calls when a
// setting is hidden or shown in between.
HLSettingGroup::Settings HLSettingGroup::VisibleSettings() const {
  Settings visible;
  for (const auto& setting : m_settings) {
    if (!setting->Hidden()) visible.push_back(setting);
  }
  return visible;
}

// The changed copy replaces the member, so a copy taken earlier keeps its contents. GetSettings()
// returns a reference to the member, so a loop over it must not add or remove settings. Duplicates
// are not filtered: a visible setting added twice gets two rows.
void HLSettingGroup::AddSetting(const std::shared_ptr<HLSetting>& setting) {
  Settings copy = m_settings;
  copy.push_back(setting);
  m_settings = std::move(copy);
}

void HLSettingGroup::RemoveSetting(const std::shared_ptr<HLSetting>& setting) {
  Settings copy = m_settings;
  // Compares pointers, not keys, and drops every occurrence; a setting that is not in the list
  // changes nothing.
  copy.erase(std::remove(copy.begin(), copy.end(), setting), copy.end());
  m_settings = std::move(copy);
}

// HLSettingMenuController

std::shared_ptr<HLSettingMenuController> HLSettingMenuController::Create(HLSettingGroups groups) {
  PLATFORM_MAIN_ONLY();
  auto page = platform::Make<HLSettingMenuController>();
  page->m_groups = std::move(groups);
  page->SetTitle(platform::Localized("Settings"));
  return page;
}

void HLSettingMenuController::SetSettingGroups(HLSettingGroups groups) {
  m_groups = std::move(groups);
  // Before the view is loaded the groups are only stored; ViewWillAppear() reloads the list later.
  if (IsViewLoaded()) List()->Reload();
}

void HLSettingMenuController::ViewDidLoad() {
  Attach(*this);
  List()->SetBackground(HLSettings::ThemeColor());
}

// Picks up values and hidden states that changed while the page was out of sight, for example on a
// detail page it had pushed.
void HLSettingMenuController::ViewWillAppear(bool) { List()->Reload(); }

int HLSettingMenuController::SectionCount(ListView&) { return static_cast<int>(m_groups.size()); }

int HLSettingMenuController::RowCount(ListView&, int section) {
  if (section < 0 || static_cast<size_t>(section) >= m_groups.size()) return 0;
  return static_cast<int>(m_groups[section]->VisibleSettings().size());
}

// Rows count visible settings only: in a group of A, hidden B and C, row 1 is C and row 2 gives
// null. Cell(), RowHeight() and DidSelect() rely on the null for paths that no longer match the
// groups.
std::shared_ptr<HLSetting> HLSettingMenuController::SettingAt(IndexPath path) const {
  if (path.section < 0 || static_cast<size_t>(path.section) >= m_groups.size()) return nullptr;
  auto visible = m_groups[path.section]->VisibleSettings();
  if (path.row < 0 || static_cast<size_t>(path.row) >= visible.size()) return nullptr;
  return visible[path.row];
}

std::shared_ptr<ListCell> HLSettingMenuController::Cell(ListView& list, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  auto setting = SettingAt(path);
  if (!setting) return ListCell::Create(ListCell::Style::kDefault, "");
  // Cells are pooled by the setting's class name, so a dequeued cell is looked up by the kind of
  // setting, not by the single one. ReuseCell() therefore runs on new and recycled cells alike, to
  // fill in this setting's content.
  auto cell = list.DequeueCell(setting->ClassName());
  if (!cell) cell = setting->TableViewCell();
  if (!cell) cell = ListCell::Create(ListCell::Style::kDefault, setting->ClassName());
  setting->ReuseCell(*cell);
  auto button = std::dynamic_pointer_cast<HLButtonSetting>(setting);
  auto side = std::dynamic_pointer_cast<HLSideNavigationTableViewCell>(cell);
  // The indicator is set only when the setting is a button and the cell is a side-panel row; other
  // pairs keep what ReuseCell() left.
  if (button && side) side->SetIndicatorImage(button->IndicatorImage());
  return cell;
}

double HLSettingMenuController::RowHeight(ListView&, IndexPath path) {
  auto setting = SettingAt(path);
  return setting ? setting->CellHeight() : 0;
}

void HLSettingMenuController::DidSelect(ListView& list, IndexPath path) {
  if (auto setting = SettingAt(path)) OpenSetting(setting);
  list.DeselectRow(path, false);
}

void HLSettingMenuController::OpenSetting(const std::shared_ptr<HLSetting>& setting) {
  PLATFORM_MAIN_ONLY();
  // At most one result is carried out, with a page before a sheet and a sheet before an alert. A
  // page is pushed only if the parent is a navigation stack; otherwise nothing happens, even if a
  // sheet is also set.
  HLSettingAction action = setting->DidSelectAction();
  if (action.page) {
    if (auto stack = std::dynamic_pointer_cast<platform::ui::NavigationStack>(ParentController())) {
      stack->Push(action.page, true);
    }
  } else if (action.sheet) {
    action.sheet->ShowInView(List());
  } else if (action.alert) {
    action.alert->Show();
  }
}

// HLMultiValueDetailViewController

std::shared_ptr<HLMultiValueDetailViewController> HLMultiValueDetailViewController::Create(
    std::shared_ptr<HLMultiValueSetting> setting) {
  PLATFORM_MAIN_ONLY();
  auto page = platform::Make<HLMultiValueDetailViewController>();
  page->m_setting = std::move(setting);
  // The setting is used at once, so it must not be null.
  page->m_currentIndex = page->m_setting->IndexOfValue();
  page->SetTitle(page->m_setting->Title());
  return page;
}

void HLMultiValueDetailViewController::ViewDidLoad() {
  Attach(*this);
  List()->SetBackground(HLSettings::ThemeColor());
  // Read again because the value may have changed since Create(); an index set before the view
  // loads is replaced here.
  m_currentIndex = m_setting->IndexOfValue();
  SetTitle(m_setting->Title());
}

void HLMultiValueDetailViewController::ViewWillDisappear(bool) {
  // With update on select the tap has already stored the value.
  if (!m_updateOnSelect) SaveValue();
}

void HLMultiValueDetailViewController::SaveValue() {
  PLATFORM_MAIN_ONLY();
  const auto& values = m_setting->Values();
  // An index of -1 (no choice matches) or one past the end leaves the stored value alone: with
  // three values, 0 to 2 are saved.
  if (m_currentIndex < 0 || static_cast<size_t>(m_currentIndex) >= values.size()) return;
  m_setting->SetValue(values[m_currentIndex]);
}

int HLMultiValueDetailViewController::RowCount(ListView&, int) {
  return static_cast<int>(m_setting->Values().size());
}

std::shared_ptr<ListCell> HLMultiValueDetailViewController::Cell(ListView& list, IndexPath path) {
  auto cell = std::dynamic_pointer_cast<HLSideNavigationTableViewCell>(list.DequeueCell(kCellId));
  if (!cell) cell = HLSideNavigationTableViewCell::Create(ListCell::Style::kDefault, kCellId);
  const auto& titles = m_setting->Titles();
  // Rows are counted by values, so titles may run short: with three values and two titles, row 2
  // is blank but can still be chosen.
  cell->TextLabel()->SetText(static_cast<size_t>(path.row) < titles.size() ? titles[path.row] : "");
  // Set both ways, since a recycled cell may still carry the check mark of its former row.
  cell->SetAccessoryType(path.row == m_currentIndex ? ListCell::Accessory::kCheckmark : ListCell::Accessory::kNone);
  cell->SetSelectionStyle(ListCell::SelectionStyle::kNone);
  return cell;
}

void HLMultiValueDetailViewController::DidSelect(ListView& list, IndexPath path) {
  m_currentIndex = path.row;
  list.Reload();
  if (m_updateOnSelect) SaveValue();
}

// HLImageValueDetailViewController

std::shared_ptr<HLImageValueDetailViewController> HLImageValueDetailViewController::Create(
    std::shared_ptr<HLImageValueSetting> setting) {
  PLATFORM_MAIN_ONLY();
  auto page = platform::Make<HLImageValueDetailViewController>();
  page->m_setting = std::move(setting);
  page->m_currentIndex = page->m_setting->IndexOfValue();
  page->SetTitle(page->m_setting->Title());
  return page;
}

void HLImageValueDetailViewController::DidInit() {
  ListController::DidInit();
  // The handler captures a weak reference, as a strong one stored in the hub would keep the page
  // alive.
  platform::Weak<HLImageValueDetailViewController> weak = WeakSelf<HLImageValueDetailViewController>();
  // Owned by this page: the hub drops it when the page dies.
  platform::NotificationHub::Default()->Observe(Self(), HLImageValueSetting::kChanged, nullptr,
                                                [weak](const platform::Notification& note) {
                                                  auto page = weak.Lock();
                                                  // Change notices of other settings arrive here too.
                                                  // The sender is compared on delivery because
                                                  // Create() assigns m_setting only after Make()
                                                  // returns.
                                                  if (page && note.sender.get() == page->m_setting.get()) {
                                                    page->SettingChanged();
                                                  }
                                                });
}

void HLImageValueDetailViewController::SettingChanged() {
  const int index = m_setting->IndexOfValue();
  // When the stored value is not among the choices the former index stays, but the list is still
  // reloaded to show new pictures.
  if (index >= 0) m_currentIndex = index;
  if (IsViewLoaded()) List()->Reload();
}

void HLImageValueDetailViewController::ViewDidLoad() {
  Attach(*this);
  List()->SetBackground(HLSettings::ThemeColor());
  m_currentIndex = m_setting->IndexOfValue();
  SetTitle(m_setting->Title());
}

void HLImageValueDetailViewController::ViewWillDisappear(bool) {
  if (!m_updateOnSelect) SaveValue();
}

void HLImageValueDetailViewController::SaveValue() {
  PLATFORM_MAIN_ONLY();
  const auto& values = *m_setting->GetValues();
  // Without a valid index nothing is written, so a value that matches no choice survives the page.
  if (m_currentIndex < 0 || static_cast<size_t>(m_currentIndex) >= values.size()) return;
  m_setting->SetValue(values[m_currentIndex]);
}

std::shared_ptr<HLSideNavigationTableViewCell> HLImageValueDetailViewController::CellWithIdentifier(
    ListView& list, const std::string& identifier) {
  auto cell = std::dynamic_pointer_cast<HLSideNavigationTableViewCell>(list.DequeueCell(identifier));
  if (!cell) cell = HLSideNavigationTableViewCell::Create(ListCell::Style::kDefault, identifier);
  return cell;
}

int HLImageValueDetailViewController::RowCount(ListView&, int) {
  return static_cast<int>(m_setting->GetValues()->size());
}

double HLImageValueDetailViewController::RowHeight(ListView&, IndexPath) { return m_setting->RowHeight(); }

std::shared_ptr<ListCell> HLImageValueDetailViewController::Cell(ListView& list, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  // The lists are held for the whole call: a new list replaces them, never
  // changes them.
  HLImageValueSetting::Images images = m_setting->GetImages();
  const size_t i = static_cast<size_t>(path.row);
  // Rows are counted by values, so the image list may be shorter; a row beyond its end gets a
  // default option.
  const HLImageOption option = i < images->size() ? (*images)[i] : HLImageOption();
  std::shared_ptr<HLSideNavigationTableViewCell> cell;
  if (const auto* text = std::get_if<std::string>(&option)) {
    // Text and picture rows use separate pools, so the border set on a picture cell does not turn
    // up on a text row.
    cell = CellWithIdentifier(list, kTextCellId);
    cell->Image()->SetPicture({});
    cell->TextLabel()->SetText(*text);
    cell->SetAccessoryType(path.row == m_currentIndex ? ListCell::Accessory::kCheckmark : ListCell::Accessory::kNone);
  } else {
    // A picture, or a blank row until the picture is made.
    cell = CellWithIdentifier(list, kImageCellId);
    const auto* picture = std::get_if<platform::ui::Picture>(&option);
    cell->Image()->SetPicture(picture ? *picture : platform::ui::Picture());
    cell->TextLabel()->SetText("");
    // The width is set on every pass, 4 for the current row and 0 for the others, to clear the
    // border of a recycled cell.
    cell->Image()->Layer()->SetBorder({path.row == m_currentIndex ? kBorderWidth : 0, platform::Color::White()});
    bool button = false;
    // The delegate is asked only for rows that have a picture; with no delegate or no answer there
    // is no button.
    if (auto delegate = m_setting->Delegate(); delegate && picture) {
      platform::Answer<bool> answer = delegate->OnImageValueSettingHasButtonAtIndex(*m_setting, path.row);
      button = answer.value_or(false);
    }
    cell->SetAccessoryType(button ? ListCell::Accessory::kDetailButton : ListCell::Accessory::kNone);
  }
  cell->SetSelectionStyle(ListCell::SelectionStyle::kNone);
  char label[48];
  // The text takes 22 characters and an int at most 11, so with the terminator 34 of the 48 bytes
  // are enough.
  std::snprintf(label, sizeof label, "settings image detail %d", path.row);
  cell->SetAccessibilityLabel(label);
  return cell;
}

void HLImageValueDetailViewController::DidSelect(ListView& list, IndexPath path) {
  m_currentIndex = path.row;
  if (m_updateOnSelect) SaveValue();
  m_currentIndex = m_setting->IndexOfValue();
  list.Reload();
}

void HLImageValueDetailViewController::AccessoryTapped(ListView&, IndexPath path) {
  if (auto delegate = m_setting->Delegate()) delegate->OnImageValueSettingDidTouchButtonAtIndex(*m_setting, path.row);
}

}  // namespace talvo
