/*
 * Composes a tablet screen with a paged document, two toolbars, a wheel picker and a popover list,
 * and writes it to a PNG. One row object feeds both the list and the wheel and holds the chosen
 * row they share, so both start on the same entry. The screen is composited twice: the first pass
 * requests the document's tiles, the run loop then collects them, and the second pass gives the
 * picture. What the list and the wheel show is then read back from the views for the printed line.
 * The device profile is switched for the duration and restored at the end.
 */
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/services/DocumentView.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Label.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Popover.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/WheelPicker.h"
#include "platform/ui/Window.h"
#include "tools/demo/KitDemo.h"

using platform::Color;
using platform::Rect;
using platform::RefPtr;
using platform::Size;

namespace {

// The rows of the demo's list and wheel: a few page zoom levels, of which
// one is the page's. The list checks that one; choosing a row in the list or
// on the wheel makes it the page's zoom.
class DemoRows : public platform::Object,
                 public platform::ui::ListDataSource,
                 public platform::ui::ListDelegate,
                 public platform::ui::WheelPickerDataSource,
                 public platform::ui::WheelPickerDelegate {
 public:
  // A row number in the list or the wheel is an index into this vector, and both row counts come
  // from its size.
  std::vector<std::string> names = {"Fit width", "50 %", "75 %", "100 %", "125 %", "150 %", "200 %"};
  // An index into names, not a percentage: 3 is "100 %".
  int zoom = 3;
  int RowCount(platform::ui::ListView&, int) override { return static_cast<int>(names.size()); }
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override {
    auto cell = list.DequeueCell("zoom");
    if (!cell) cell = platform::ui::ListCell::Create(platform::ui::ListCell::Style::kDefault, "zoom");
    cell->TextLabel()->SetText(names[static_cast<size_t>(path.row)]);
    // Set for both outcomes, as a recycled cell may still carry the checkmark of the row it showed
    // before.
    cell->SetAccessory(path.row == zoom ? platform::ui::ListCell::Accessory::kCheckmark
                                        : platform::ui::ListCell::Accessory::kNone);
    return cell;
  }
  // The reload makes Cell run again with the new index, which moves the checkmark: after choosing
  // row 5, row 3 loses it and row 5 gains it.
  void DidSelect(platform::ui::ListView& list, platform::ui::IndexPath path) override {
    zoom = path.row;
    list.Reload();
  }
  void DidSelectRow(platform::ui::WheelPicker&, int row, int) override { zoom = row; }
  int ComponentCount(platform::ui::WheelPicker&) override { return 1; }
  int RowCount(platform::ui::WheelPicker&, int) override { return static_cast<int>(names.size()); }
  std::string RowTitle(platform::ui::WheelPicker&, int row, int) override { return names[static_cast<size_t>(row)]; }

 protected:
  DemoRows() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace

// A document that cannot be opened does not fail the run: the reason takes the place of the page
// count in the bar and in the printed line. The result is 1 only when the picture could not be
// made or written.
int WriteKitDemoTablet(const std::string& path, const std::string& document) {
  int code = 0;
  // Kept to be restored at the end. The sizes used below come from the tablet profile, so it has
  // to be set before they are read.
  platform::DeviceProfile previous = platform::CurrentDeviceProfile();
  platform::SetDeviceProfile(platform::DeviceProfile::Tablet1x());
  {
    const platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    // The list and the wheel are given weak references to this object, so this local is what keeps
    // it alive until the block ends.
    auto rows = platform::Make<DemoRows>();
    auto window = platform::ui::Window::Create();
    window->MakeMain();
    auto root = platform::ui::View::Create();
    root->SetBackground(Color(0.93, 0.94, 0.96, 1));
    window->SetRootView(root);
    // The screen is divided from the bottom up. With h = 1024 the wheel takes 808 to 1024, the
    // Done toolbar 764 to 808, and the document view 20 to 764, its height being 1024 - 216 - 44 -
    // 20 = 744. A change to 216 or 44 has to be made in all of these frames.
    const double w = profile.displayWidth, h = profile.displayHeight;

    // The document the sample window printed, fitted below the bar that
    // lies over its top, down to the wheel's toolbar.
    auto documentView = platform::services::DocumentView::Create(Rect(0, 20, w, h - 216 - 44 - 20));
    // The view and the top bar both start at y = 20, so the inset of one bar height keeps the
    // first page's top from lying under the bar.
    documentView->SetContentInset(platform::ui::Insets{platform::ui::Toolbar::kHeight, 0, 0, 0});
    root->AddChild(documentView);
    platform::services::DocumentStatus opened = documentView->Open(document);

    auto bar = platform::ui::Toolbar::Create(Rect(0, 20, w, platform::ui::Toolbar::kHeight));
    bar->SetStyle(platform::ui::BarStyle::kBlackTranslucent);
    auto zoom = platform::ui::BarItem::Title("Zoom", platform::ui::BarItem::Style::kBordered);
    auto segments = platform::ui::SegmentBar::Create({"Previous", "Next"});
    segments->SetStyle(platform::ui::BarStyle::kBlack);
    segments->SetTitleColor(Color::White());
    std::string documentText = opened == platform::services::DocumentStatus::kOpened
                                   ? std::to_string(documentView->PageCount()) + " page" +
                                         (documentView->PageCount() == 1 ? "" : "s")
                                   : platform::services::DocumentStatusText(opened);
    // The bar says how many pages the document has (or why it shows none).
    bar->SetItems({zoom, platform::ui::BarItem::Custom(segments), platform::ui::BarItem::FlexibleSpace(),
                   platform::ui::BarItem::Title(documentText, platform::ui::BarItem::Style::kPlain),
                   platform::ui::BarItem::FlexibleSpace(),
                   platform::ui::BarItem::System(platform::ui::BarItem::Kind::kSave)});
    // Added after the document view it overlaps, so that it lies in front.
    root->AddChild(bar);

    // A wheel picker as it shows under a Done toolbar at the bottom.
    auto done = platform::ui::Toolbar::Create(Rect(0, h - 216 - 44, w, 44));
    done->SetStyle(platform::ui::BarStyle::kBlackTranslucent);
    done->SetItems({platform::ui::BarItem::FlexibleSpace(), platform::ui::BarItem::System(platform::ui::BarItem::Kind::kDone)});
    root->AddChild(done);
    auto wheel = platform::ui::WheelPicker::Create(Rect(0, h - 216, w, 216));
    wheel->SetDataSource(platform::WeakFrom<platform::ui::WheelPickerDataSource>(rows));
    wheel->SetDelegate(platform::WeakFrom<platform::ui::WheelPickerDelegate>(rows));
    // Starts the wheel on the row that Cell checks in the list. It comes after the data source,
    // which supplies the rows to select from.
    wheel->SelectRow(rows->zoom, 0, false);
    root->AddChild(wheel);

    // A popover from the Zoom item holding a list with checkmarks.
    auto controller = platform::ui::ListController::Create();
    controller->List()->SetSelectionMode(platform::ui::ListView::Selection::kSingle);
    controller->List()->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(rows));
    controller->List()->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(rows));
    auto popover = platform::ui::Popover::Create(controller);
    // The item gets its view from the bar, so this has to follow SetItems. The popover is anchored
    // to the whole of that view.
    std::shared_ptr<platform::ui::View> anchor = zoom->ShownView();
    // Shown without animation, so the wait further down has to consider the tiles alone.
    popover->PresentFromRect(anchor->Bounds(), anchor, platform::ui::kArrowAny, false);
    // Looked up by the arrow's value, where 0, 1, 2, 4 and 8 have names; anything above 8 is
    // printed as "none".
    const char* arrows[] = {"none", "up", "down", "", "left", "", "", "", "right"};

    // The document's tiles are painted by the workers: a first composite
    // asks for them, then the loop takes them in.
    platform::ui::Compositor::RenderScreen({});
    // The cast is unchecked and relies on the pages view being backed by a tiled layer. The
    // pointer is borrowed from the document view, which stays in scope past the wait that uses it.
    auto* tiles = static_cast<platform::ui::TiledLayer*>(documentView->PagesView()->Layer().get());
    platform::RunLoop::Main().RunUntil([tiles] { return tiles->PendingCount() == 0; }, std::chrono::seconds(10));

    // This second pass draws the tiles that have arrived. The wait ends after 10 seconds at the
    // latest and its result is not used, so tiles still pending then do not stop the capture.
    RefPtr<platform::Image> image = platform::ui::Compositor::RenderScreen({});
    // The rows the list shows checked, read from its cells.
    std::string checked;
    // Reads the cells instead of rows->zoom, so the printed line tells what the list really
    // displays. A row without a visible cell is passed over. From the initial state this gives
    // "100 %".
    for (int row = 0; row < controller->List()->RowCount(0); ++row) {
      auto cell = controller->List()->VisibleCell(platform::ui::IndexPath{0, row});
      if (!cell || cell->GetAccessory() != platform::ui::ListCell::Accessory::kCheckmark) continue;
      checked += (checked.empty() ? "" : ", ") + rows->names[static_cast<size_t>(row)];
    }
    const int shown = wheel->SelectedRow(0);
    // The range check covers a wheel with no selection, such as a row of -1, which is reported as
    // "none" instead of being used as an index.
    const std::string wheelText =
        shown >= 0 && shown < static_cast<int>(rows->names.size()) ? rows->names[static_cast<size_t>(shown)] : "none";
    if (image && image->WritePng(path)) {
      printf("talvo: wrote the tablet sample (%g x %g points) to %s: a popover with arrow %s over a list of %d rows "
             "(checked: %s), a wheel picker under a Done toolbar showing %s, a document view showing %s (%s)\n",
             w, h, path.c_str(), arrows[popover->Arrow() <= 8 ? popover->Arrow() : 0],
             controller->List()->RowCount(0), checked.empty() ? "none" : checked.c_str(),
             wheelText.c_str(), document.c_str(), documentText.c_str());
    } else {
      printf("talvo: could not write the tablet sample to %s\n", path.c_str());
      code = 1;
    }
    // The popover is closed while the window it points into is still shown, and both go before the
    // profile is put back.
    popover->Dismiss(false);
    window->Hide();
  }
  platform::SetDeviceProfile(previous);
  return code;
}
