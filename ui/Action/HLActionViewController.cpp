/*
 * Shows the installed page actions as list rows and passes on what the user chooses. ViewDidLoad
 * copies the manager's entries into m_rows, and the row count, the cells and the selection read
 * that copy. A row's picture goes through two caches filled on demand: IconFor decodes or
 * substitutes an icon per action id, and FittedIcon shrinks those too tall for a row. Selecting a
 * row only posts a notification; the right button opens the gallery tab and then asks for the menu
 * to close.
 */
#include "ui/Action/HLActionViewController.h"

#include <cairo.h>

#include "base/encoding/Base64.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Bars.h"
#include "platform/ui/NavigationStack.h"
#include "ui/MetroStyleUI/MSTileListView.h"
#include "ui/NavigationBar/HLSideNavigationTableViewCell.h"
#include "ui/Settings/HLSettings.h"
#include "ui/Utility/HLImageUtils.h"
#include "ui/Utility/HLServiceHosts.h"

namespace talvo {

using platform::ui::BarItem;
using platform::ui::IndexPath;
using platform::ui::ListCell;
using platform::ui::ListView;

std::shared_ptr<HLActionViewController> HLActionViewController::Create() {
  return Create(HLActionManager::DefaultManager(), HLTabViewController::Shared());
}

std::shared_ptr<HLActionViewController> HLActionViewController::Create(std::shared_ptr<HLActionManager> manager,
                                                                       std::shared_ptr<HLTabViewController> tabs) {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLActionViewController>(std::move(manager), std::move(tabs));
}

std::string HLActionViewController::GalleryUrl() { return "https://" + HLServiceHosts::Get().galleryHost + "/extensions/"; }

platform::ui::Picture HLActionViewController::DefaultActionIcon() {
  const double scale = platform::CurrentDeviceProfile().screenScale > 0 ? platform::CurrentDeviceProfile().screenScale : 1;
  // Adding 0.5 rounds to the nearest pixel: at scale 1.25, 62.5 becomes 63.
  const int pixels = static_cast<int>(kDefaultIconSize * scale + 0.5);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels);
  cairo_t* cr = cairo_create(surface);
  const platform::Color color = MSTileListView::RandomTileColorByHash(1);
  cairo_set_source_rgb(cr, color.red, color.green, color.blue);
  cairo_paint(cr);
  cairo_destroy(cr);
  // cairo requires a flush before the pixels are read other than through cairo.
  cairo_surface_flush(surface);
  return platform::ui::Picture(platform::Image::AdoptSurface(surface), scale);
}

void HLActionViewController::ViewDidLoad() {
  PLATFORM_MAIN_ONLY();
  // Taken before Reload, which needs the rows. The shared pointers keep an entry usable even after
  // the manager removes or replaces it.
  m_rows = m_manager->ActionValues();
  auto self = Self<HLActionViewController>();
  List()->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(self));
  List()->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(self));
  List()->SetFooterView(platform::ui::View::Create());
  // The side-panel rows' white text stands on the menu's colour theme.
  List()->SetBackground(HLSettings::ThemeColor());
  List()->Reload();
  auto weak = WeakSelf<HLActionViewController>();
  SetRightItem(BarItem::Title(platform::Localized(m_rows.empty() ? "Add" : "Edit"), BarItem::Style::kBordered,
                              [weak](BarItem&) {
                                if (auto list = weak.Lock()) list->OpenGallery();
                              }));
  if (auto stack = std::dynamic_pointer_cast<platform::ui::NavigationStack>(ParentController())) stack->UpdateBar();
}

int HLActionViewController::RowCount(ListView&, int) { return static_cast<int>(m_rows.size()); }

double HLActionViewController::RowHeight(ListView&, IndexPath) {
  return platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad ? kPadRowHeight : kPhoneRowHeight;
}

std::shared_ptr<ListCell> HLActionViewController::Cell(ListView& list, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ListCell> cell = list.DequeueCell(HLSideNavigationTableViewCell::kReuseId);
  if (!cell) cell = HLSideNavigationTableViewCell::Create(ListCell::Style::kDefault, HLSideNavigationTableViewCell::kReuseId);
  // Checked before indexing; a row out of range gets the cell with no text or picture set here.
  if (path.row < 0 || static_cast<size_t>(path.row) >= m_rows.size()) return cell;
  const HLActionEntry& entry = *m_rows[static_cast<size_t>(path.row)];
  const Json::Value& name = entry.GetInfo("name");
  // Text and picture are both set on each pass, even when the text is empty, because a dequeued
  // cell may still show another row's.
  cell->TextLabel()->SetText(name.isString() ? name.asString() : std::string());
  cell->Image()->SetPicture(FittedIcon(entry, RowHeight(list, path)));
  return cell;
}

// The cached icon, else the decoded "icon"; anything that is not Base64 of
// an image gives the default square.
const platform::ui::Picture& HLActionViewController::IconFor(const HLActionEntry& entry) {
  auto cached = m_icons.find(entry.ActionId());
  if (cached != m_icons.end()) return cached->second;
  platform::ui::Picture picture;
  const Json::Value& icon = entry.GetInfo("icon");
  std::string bytes;
  if (icon.isString() && !icon.asString().empty() && quorvex::Base64Decode(icon.asString(), bytes, false)) {
    picture = HLImageUtils::PictureFromBytes(bytes, platform::CurrentDeviceProfile().screenScale);
  }
  if (!picture) {
    // One square for every row that shows it.
    if (!m_defaultIcon) m_defaultIcon = DefaultActionIcon();
    picture = m_defaultIcon;
  }
  // The default is cached under the id too, so a bad icon is decoded once. std::map keeps
  // references valid as entries are added, which the returned reference relies on.
  return m_icons.emplace(entry.ActionId(), std::move(picture)).first->second;
}

// An icon taller than the row, as the 50-point default is on a phone, is
// shown scaled down to the row with a small margin.
const platform::ui::Picture& HLActionViewController::FittedIcon(const HLActionEntry& entry, double rowHeight) {
  const platform::ui::Picture& icon = IconFor(entry);
  // On a phone this is 40 - 2 * 2 = 36, so the 50-point default is scaled by 0.72 to 36 x 36; on a
  // pad the room is 56 and it stays as it is.
  const double room = rowHeight - 2 * kIconMargin;
  const platform::Size size = icon.PointSize();
  // The second test also keeps a zero height out of the division below.
  if (size.height <= room || size.height <= 0) return icon;
  // The key leaves out rowHeight, which works because RowHeight depends on the device idiom and
  // not on the row.
  auto fitted = m_fitted.find(icon.Image().get());
  if (fitted != m_fitted.end()) return fitted->second;
  const double k = room / size.height;
  platform::ui::Picture picture =
      HLImageUtils::Redrawn(icon, size.width * k, room, platform::CurrentDeviceProfile().screenScale);
  // When redrawing fails, the unscaled icon is stored instead, so the attempt is not repeated.
  return m_fitted.emplace(icon.Image().get(), picture ? std::move(picture) : icon).first->second;
}

void HLActionViewController::DidSelect(ListView&, IndexPath path) {
  PLATFORM_MAIN_ONLY();
  if (path.row < 0 || static_cast<size_t>(path.row) >= m_rows.size()) return;
  // The entry travels as the notification's object; running the action is left to observers.
  platform::NotificationHub::Default()->Post(kDidSelectToExecute, m_rows[static_cast<size_t>(path.row)]);
}

void HLActionViewController::OpenGallery() {
  PLATFORM_MAIN_ONLY();
  platform::LogWrite("Edit button pressed");
  std::shared_ptr<HLTab> active = m_tabs->ActiveTab();
  // With no active tab the gallery opens in a tab that is not private.
  m_tabs->CreateNewTabWithUrl(GalleryUrl(), active && active->IsIncognito());
  platform::NotificationHub::Default()->Post(kMenuShouldClose, Self());
}

}  // namespace talvo
