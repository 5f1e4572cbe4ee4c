/*
 * Lists the kinds of browsing data that can be deleted, each with a check box, and deletes the
 * checked ones when "Clear" is pressed. DidInit builds one shared item per offered option; the
 * cells show those same items and taps flip their flag, so SelectedOptions can fold the flags back
 * into a bit mask without asking the list. OnClear stores that mask in the preferences, passes it
 * to ClearOptions and closes the page, and the next page's DidInit reads it back. The offered set
 * is shared by the whole process and read while a page is being made, so a later change affects
 * new pages and leaves open ones alone.
 */
#include "ui/Settings/HLClearDataViewController.h"

#include <atomic>

#include "clientlib/TalvoClient.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Preferences.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Picture.h"
#include "ui/Favicon/HLFaviconCacheManager.h"
#include "ui/History/HLHistoryBookmarkFolder.h"
#include "ui/Search/HLSearchHistory.h"
#include "ui/Search/HLUrlShortcutManager.h"

namespace talvo {

using platform::ui::IndexPath;
using platform::ui::ListCell;
using platform::ui::ListView;

namespace {

// The static accessors have no main-thread check, unlike the page itself, so the atomic is what
// lets other threads read or set the mask.
std::atomic<uint32_t> s_displayOptions{HLClearDataViewController::kAll};

// The order here is the row order. An option missing from this table gets no row, even if its bit
// is in the offered mask.
constexpr uint32_t kOptions[] = {
    HLClearDataViewController::kHistory,  HLClearDataViewController::kCookies,
    HLClearDataViewController::kCache,    HLClearDataViewController::kFormData,
    HLClearDataViewController::kPasswords, HLClearDataViewController::kThirdPartyAuthentication,
};

}  // namespace

// HLClearDataOptionCell

std::shared_ptr<HLClearDataOptionCell> HLClearDataOptionCell::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLClearDataOptionCell>();
}

// Cells are reused, so title and box are both set again here; a null item leaves an empty title
// and an unchecked box.
void HLClearDataOptionCell::SetItem(std::shared_ptr<HLClearDataOptionItem> item) {
  m_item = std::move(item);
  TextLabel()->SetFont(platform::ui::SystemFont(15));
  TextLabel()->SetText(m_item ? m_item->title : std::string());
  ShowState();
}

void HLClearDataOptionCell::ShowState() {
  const bool on = m_item && m_item->selected;
  Image()->SetPicture(platform::ui::Picture::Named(on ? "halden.bundle/checkbox_checked.png"
                                                      : "halden.bundle/checkbox_unchecked.png"));
  // The picture carries no text, so the checked state is spelled out in the label.
  SetAccessibilityLabel((m_item ? m_item->title : std::string()) + (on ? " checked" : " unchecked"));
  InvalidateLayout();
}

// HLClearDataViewController

uint32_t HLClearDataViewController::DisplayOptions() { return s_displayOptions.load(); }

void HLClearDataViewController::SetDisplayOptions(uint32_t options) { s_displayOptions.store(options); }

// Expects a single bit: a combined mask such as 3 matches no case and gives an empty title.
std::string HLClearDataViewController::TitleOfOption(uint32_t option) {
  switch (option) {
    case kHistory: return platform::Localized("Clear History");
    case kCookies: return platform::Localized("Clear Cookies");
    case kCache: return platform::Localized("Clear Cache");
    case kFormData: return platform::Localized("Clear Form Data");
    case kPasswords: return platform::Localized("Clear Saved Passwords");
    case kThirdPartyAuthentication: return platform::Localized("Clear 3rd-Party Authentication");
    default: return "";
  }
}

// The bits are tested independently, so a mask of 5 clears history and cache, and 0 clears
// nothing.
void HLClearDataViewController::ClearOptions(uint32_t options) {
  PLATFORM_MAIN_ONLY();
  auto client = TalvoClient::SharedInstance();
  if (options & kHistory) {
    HLHistoryBookmarkFolder::HistoryFolder()->ClearHistory();
    HLSearchHistory::SharedInstance()->RemoveAllKeywords();
  }
  if (options & kCookies) client->ClearCookies();
  // The cache bit covers three stores. The shortcut manager deletes its archive on a queue of its
  // own, so that file may still exist when this returns.
  if (options & kCache) {
    client->ClearCache();
    HLUrlShortcutManager::SharedInstance()->ClearCache();
    HLFaviconCacheManager::DefaultManager()->ClearAll();
  }
  if (options & kFormData) client->ClearAutoComplete();
  if (options & kPasswords) client->ClearPasswords();
  if (options & kThirdPartyAuthentication) {
    client->ClearDownloadToCloudToken();
    client->ClearAuthToken();
  }
}

std::shared_ptr<HLClearDataViewController> HLClearDataViewController::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLClearDataViewController>();
}

void HLClearDataViewController::DidInit() {
  ListController::DidInit();
  uint32_t last = static_cast<uint32_t>(platform::Preferences::Standard()->GetInt(kLastSelectedKey));
  // OnClear writes 0 when no box is checked; that counts as no choice, and the page opens with
  // history and cookies checked (1 | 2 = 3).
  if (last == 0) last = kInitialChoice;
  const uint32_t offered = DisplayOptions();
  for (uint32_t option : kOptions) {
    // A remembered bit that is not offered gets no item and so is lost at the next "Clear": with 5
    // remembered and 3 offered, only history starts checked, and an untouched page saves 1.
    if (!(offered & option)) continue;
    auto item = std::make_shared<HLClearDataOptionItem>();
    item->option = option;
    item->title = TitleOfOption(option);
    item->selected = (last & option) != 0;
    m_items.push_back(std::move(item));
  }
  SetTitle(platform::Localized("Clear Browser Data"));
  // The controller holds its bar items and their handlers; a strong capture would keep it alive in
  // a cycle.
  auto weak = WeakSelf<HLClearDataViewController>();
  SetLeftItem(platform::ui::BarItem::System(platform::ui::BarItem::Kind::kCancel, [weak](platform::ui::BarItem&) {
    if (auto self = weak.Lock()) self->OnCancel();
  }));
  SetRightItem(platform::ui::BarItem::Title(platform::Localized("Clear"), platform::ui::BarItem::Style::kPlain,
                                            [weak](platform::ui::BarItem&) {
                                              if (auto self = weak.Lock()) self->OnClear();
                                            }));
}

void HLClearDataViewController::LoadView() {
  auto list = ListView::Create(platform::Rect(0, 0, 320, 640));
  // Weak references, because the page's view is this list and the list must not own the page in
  // return.
  list->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(Self<HLClearDataViewController>()));
  list->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(Self<HLClearDataViewController>()));
  // An empty footer: no separator lines below the last row.
  list->SetFooterView(platform::ui::View::Create(platform::Rect(0, 0, 0, 0)));
  list->SetBackground(platform::Color::White());
  SetView(list);
}

uint32_t HLClearDataViewController::SelectedOptions() const {
  uint32_t mask = 0;
  for (const auto& item : m_items) {
    if (item->selected) mask |= item->option;
  }
  return mask;
}

int HLClearDataViewController::RowCount(ListView&, int) { return static_cast<int>(m_items.size()); }

std::shared_ptr<ListCell> HLClearDataViewController::Cell(ListView& list, IndexPath path) {
  auto cell = std::dynamic_pointer_cast<HLClearDataOptionCell>(list.DequeueCell(HLClearDataOptionCell::kReuseId));
  // The cast gives null both when there is no cell to reuse and when the cell is of another type.
  if (!cell) cell = HLClearDataOptionCell::Create();
  if (path.row >= 0 && static_cast<size_t>(path.row) < m_items.size()) cell->SetItem(m_items[path.row]);
  return cell;
}

// The tap is handled in the highlight query. The flipped item is the one m_items holds, so nothing
// has to be copied back, and returning false keeps the row from staying highlighted.
bool HLClearDataViewController::ShouldHighlight(ListView& list, IndexPath path) {
  auto cell = std::dynamic_pointer_cast<HLClearDataOptionCell>(list.CellAt(path));
  if (cell && cell->Item()) {
    cell->Item()->selected = !cell->Item()->selected;
    cell->ShowState();
  }
  return false;
}

void HLClearDataViewController::OnCancel() { Dismiss(); }

void HLClearDataViewController::OnClear() {
  PLATFORM_MAIN_ONLY();
  const uint32_t mask = SelectedOptions();
  auto prefs = platform::Preferences::Standard();
  // The choice is saved and flushed before the deletion starts, so it survives if the clearing is
  // cut short.
  prefs->Set(kLastSelectedKey, static_cast<int64_t>(mask));
  // This flag is dropped whichever boxes are checked, even with none.
  prefs->Remove(kCameraTutorialKey);
  prefs->Flush();
  ClearOptions(mask);
  Dismiss();
}

void HLClearDataViewController::Dismiss() {
  PLATFORM_MAIN_ONLY();
  // The popover is held weakly; once it is gone, the enclosing stack is dismissed instead, and
  // without a stack the page dismisses itself.
  if (auto popover = HostedByPopover()) {
    popover->Dismiss(true);
    return;
  }
  if (auto stack = ParentController()) {
    stack->Dismiss(true);
  } else {
    ViewController::Dismiss(true);
  }
}

}  // namespace talvo
