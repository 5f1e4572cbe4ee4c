// The kit demo's phone settings: a navigation stack under a black bar over
// custom rows (a scaled switch, a slider with its own thumb, a value with a
// disclosure arrow, a checkmark, a detail button, a styled hint), and a
// bookmark list pushed on it in editing mode.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Device.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Label.h"
#include "platform/ui/ListView.h"
#include "platform/ui/NavigationStack.h"
#include "platform/ui/Switch.h"
#include "platform/ui/Window.h"
#include "tools/demo/KitDemo.h"

using platform::Color;
using platform::Rect;
using platform::RefPtr;
using platform::Size;
using namespace platform::ui;

namespace {

// A caption on the left and a control of its own laid out after the base.
class SwitchRow : public ListCell {
 public:
  // Null until DidInit has run, since the constructor does not make it. SettingsRows::Cell and
  // Layout use it without a check.
  std::shared_ptr<Switch> control;
  void Layout() override {
    // The base goes first because it places the caption, whose frame is read and narrowed below.
    // In a content view 300 wide the switch starts at 300 - 64 - 4 = 232 and the caption is cut to
    // end at 300 - 72 = 228, which leaves 4 points between them. The clamp to 0 keeps a narrow row
    // from giving the caption a negative width.
    ListCell::Layout();
    Rect c = ContentView()->Bounds();
    control->SetFrame(Rect(c.width - 64 - 4, (c.height - 24) / 2, 64, 24));
    Rect caption = TextLabel()->Frame();
    caption.width = std::max(0.0, c.width - caption.x - 72);
    TextLabel()->SetFrame(caption);
  }

 protected:
  // "switch" is the reuse identifier. It must match the string SettingsRows::Cell dequeues with,
  // because the unchecked cast there relies on it.
  SwitchRow() : ListCell(Style::kDefault, "switch") {}
  friend struct platform::ObjectAccess;
  void DidInit() override {
    ListCell::DidInit();
    SetSelectionStyle(SelectionStyle::kNone);
    control = Switch::Create();
    control->SetTransform(platform::AffineTransform::MakeScale(0.8, 0.8));
    ContentView()->AddChild(control);
  }
};

// A caption of fixed width with a slider filling the rest of the row. As in SwitchRow, the slider
// is made in DidInit and placed after the base layout.
class SliderRow : public ListCell {
 public:
  std::shared_ptr<Slider> slider;
  void Layout() override {
    ListCell::Layout();
    Rect c = ContentView()->Bounds();
    Rect caption = TextLabel()->Frame();
    // The fixed 120 makes the slider's start independent of the caption's text. With the caption
    // at x = 10 in a content view 300 wide, the slider starts at 134, 4 points after the caption,
    // and is 300 - 10 - 134 = 156 wide, so it ends at 290, 10 short of the edge.
    caption.width = 120;
    TextLabel()->SetFrame(caption);
    slider->SetFrame(Rect(caption.x + 124, (c.height - Slider::kHeight) / 2, c.width - caption.x - 134, Slider::kHeight));
  }

 protected:
  SliderRow() : ListCell(Style::kDefault, "slider") {}
  friend struct platform::ObjectAccess;
  void DidInit() override {
    ListCell::DidInit();
    SetSelectionStyle(SelectionStyle::kNone);
    slider = Slider::Create();
    ContentView()->AddChild(slider);
  }
};

// The value after the caption's text, italic and right-aligned, both
// shrinking to half size.
class ValueRow : public ListCell {
 public:
  std::shared_ptr<Label> value;
  // Places the value from the caption's text width, so a longer caption leaves it less room. With
  // no indent, a caption text 70 wide and a content view 300 wide, the value starts at 86. Without
  // an accessory it is 206 wide and ends at 292; with one it is 218 wide and ends at 304, which is
  // 4 points past the content's edge.
  void Layout() override {
    ListCell::Layout();
    Rect c = ContentView()->Bounds();
    double indent = IndentationLevel() * IndentationWidth();
    double text = TextLabel()->PreferredSize({}).width;
    double width = c.width - text - 24 - indent + (GetAccessory() == Accessory::kNone ? 0 : 12);
    value->SetFrame(Rect(indent + text + 16, (c.height - 25) / 2 + 1, std::max(0.0, width), 25));
    // The caption's frame is not narrowed here as it is in the other rows, so the two labels'
    // frames can overlap; the value has to be the one in front.
    ContentView()->BringToFront(value);
  }
  // The base knows nothing of the value label, so its text has to be cleared here or a recycled
  // row would start out with the previous row's value.
  void PrepareForReuse() override {
    ListCell::PrepareForReuse();
    value->SetText({});
  }

 protected:
  ValueRow() : ListCell(Style::kDefault, "value") {}
  friend struct platform::ObjectAccess;
  void DidInit() override {
    ListCell::DidInit();
    TextLabel()->SetFont(SystemFont(16));
    TextLabel()->SetMinimumScale(0.5);
    value = Label::Create();
    TextFont italic = SystemFont(16);
    italic.italic = true;
    value->SetFont(italic);
    value->SetMinimumScale(0.5);
    value->SetAlignment(TextAlignment::kRight);
    value->SetTextColor(Color(0.2, 0.33, 0.55, 1));
    ContentView()->AddChild(value);
  }
};

// A picture for the slider's thumb: an orange disc with a white rim.
Picture ThumbPicture() {
  // The scale of 2 given to the context is passed on to Picture with the image. The two must agree
  // for the thumb to keep its size of 24 by 24.
  auto dc = DrawingContext::Begin(Size{24, 24}, false, 2);
  platform::GraphicsContext& ctx = dc->Context();
  // The discs are painted from back to front. The half-transparent brown one is the same size as
  // the white one but shifted by 1 in y, so just a thin crescent of it shows as a shadow. The
  // orange disc spans 4 to 20 inside the white one's 1 to 23, which leaves a rim 3 wide.
  ctx.SetFillColor(Color(0.35, 0.2, 0.05, 0.5));
  ctx.FillEllipseInRect(Rect(1, 2, 22, 22));
  ctx.SetFillColor(Color::White());
  ctx.FillEllipseInRect(Rect(1, 1, 22, 22));
  ctx.SetFillColor(Color(0.96, 0.55, 0.1, 1));
  ctx.FillEllipseInRect(Rect(4, 4, 16, 16));
  return Picture(dc->TakeImage(), 2);
}

// Feeds the settings list: Cell picks the row by section and number, asks the list for a spare
// cell under that kind's identifier and makes one when there is none. The contents are set on both
// paths, so a recycled cell does not keep what it showed before. The list is given weak references
// to this object, so its creator must hold it for as long as the list is in use.
class SettingsRows : public platform::Object, public ListDataSource, public ListDelegate {
 public:
  // Drawn once, when the object is made, and handed to the slider whenever its row is asked for.
  Picture thumb = ThumbPicture();
  int SectionCount(ListView&) override { return 3; }
  // Must agree with the branches in Cell: section 0 has the switch, the slider and two value rows,
  // section 1 the checkmark and detail rows, and section 2 the hint.
  int RowCount(ListView&, int section) override { return section == 0 ? 4 : section == 1 ? 2 : 1; }
  double RowHeight(ListView&, IndexPath path) override { return path.section == 2 ? 40 : 0; }
  std::shared_ptr<ListCell> Cell(ListView& list, IndexPath path) override {
    if (path.section == 0 && path.row == 0) {
      // The cast is unchecked and holds because cells with the identifier "switch" are made here
      // as SwitchRow and nothing else. A null result stays null through the cast and leads to a
      // new cell. The slider and value rows below follow the same pattern.
      auto cell = std::static_pointer_cast<SwitchRow>(list.DequeueCell("switch"));
      if (!cell) cell = platform::Make<SwitchRow>();
      cell->TextLabel()->SetText("Flash on Demand");
      cell->control->SetOn(true, false);
      return cell;
    }
    if (path.section == 0 && path.row == 1) {
      auto cell = std::static_pointer_cast<SliderRow>(list.DequeueCell("slider"));
      if (!cell) cell = platform::Make<SliderRow>();
      cell->TextLabel()->SetText("Image Quality");
      // The value lies inside this range: (0.5 - 0.15) / (0.66 - 0.15) puts the thumb about 69 %
      // of the way along.
      cell->slider->SetRange(0.15, 0.66);
      cell->slider->SetValue(0.5);
      cell->slider->SetThumbPicture(thumb);
      cell->slider->SetMinimumTrackColor(Color(0.96, 0.55, 0.1, 1));
      return cell;
    }
    // Rows 0 and 1 have returned by now, so this handles rows 2 and 3, which share one kind of
    // cell.
    if (path.section == 0) {
      auto cell = std::static_pointer_cast<ValueRow>(list.DequeueCell("value"));
      if (!cell) cell = platform::Make<ValueRow>();
      cell->TextLabel()->SetText(path.row == 2 ? "Text Size" : "Bookmarks");
      cell->value->SetText(path.row == 2 ? "Medium " : "12 ");
      cell->SetAccessory(ListCell::Accessory::kDisclosure);
      return cell;
    }
    if (path.section == 2) {
      auto cell = list.DequeueCell("hint");
      if (!cell) {
        cell = ListCell::Create(ListCell::Style::kDefault, "hint");
        // Set at creation alone, as it is the same for all cells under "hint"; fonts and text are
        // applied on each call.
        cell->SetSelectionStyle(ListCell::SelectionStyle::kNone);
      }
      TextFont italic = SystemFont(12), emphasis = BoldSystemFont(12);
      italic.italic = emphasis.italic = true;
      const std::string text = "Save to about 40% bandwidth";
      cell->TextLabel()->SetFont(italic);
      cell->TextLabel()->SetTextColor(Color(75 / 255.0, 215 / 255.0, 100 / 255.0, 1));
      // The span is a start and a length in the text. find gives 14 here, so characters 14 and 15,
      // the digits "40", get the bold italic font and the percent sign does not. If the text
      // changes it must still contain "40", or find returns npos as the start.
      cell->TextLabel()->SetStyledText(text, {TextSpan{text.find("40"), 2, emphasis, std::nullopt}});
      return cell;
    }
    // What is left is section 1. Both of its rows draw on the same "plain" cells, so the accessory
    // has to be set each time, not just at creation.
    auto cell = list.DequeueCell("plain");
    if (!cell) cell = ListCell::Create(ListCell::Style::kDefault, "plain");
    cell->TextLabel()->SetText(path.row == 0 ? "Block Pop-ups" : "Clear Browser Data");
    cell->SetAccessory(path.row == 0 ? ListCell::Accessory::kCheckmark : ListCell::Accessory::kDetailButton);
    return cell;
  }

 protected:
  SettingsRows() = default;
  friend struct platform::ObjectAccess;
};

// A bookmark folder: entries that can be deleted and moved, and an import
// row after them that can be neither.
class BookmarkRows : public platform::Object, public ListDataSource, public ListDelegate {
 public:
  // The import row is not stored here; it is the row right after the last entry. With six entries
  // RowCount gives 7, and row 6 is the import row.
  std::vector<std::string> entries = {"Favorites", "Work", "News", "Recipes", "Travel plans", "Reading list"};
  int RowCount(ListView&, int) override { return static_cast<int>(entries.size()) + 1; }
  std::shared_ptr<ListCell> Cell(ListView& list, IndexPath path) override {
    auto cell = list.DequeueCell("entry");
    if (!cell) cell = ListCell::Create(ListCell::Style::kDefault, "entry");
    // Guards the lookup below: entries has no element for the import row, and the conditional
    // indexes it for real entries alone. Entries 0 to 3 get the disclosure arrow; the later ones
    // and the import row get none.
    bool extra = path.row >= static_cast<int>(entries.size());
    cell->TextLabel()->SetText(extra ? "Import Desktop Bookmarks" : entries[static_cast<size_t>(path.row)]);
    cell->SetAccessory(extra || path.row >= 4 ? ListCell::Accessory::kNone : ListCell::Accessory::kDisclosure);
    return cell;
  }
  // CanMove defers to this, so the import row is ruled out for deleting and moving by the one
  // comparison.
  bool CanEdit(ListView&, IndexPath path) override { return path.row < static_cast<int>(entries.size()); }
  bool CanMove(ListView& list, IndexPath path) override { return CanEdit(list, path); }
  // Keeps the import row last: a drop proposed at row 6 of the seven is turned back to row 5, the
  // last entry, while rows 0 to 5 are taken as proposed. With no entries the last row would be -1,
  // but then CanMove refuses whatever row is asked about.
  IndexPath TargetForMove(ListView&, IndexPath, IndexPath proposed) override {
    int last = static_cast<int>(entries.size()) - 1;
    return proposed.row <= last ? proposed : IndexPath{0, last};
  }

 protected:
  BookmarkRows() = default;
  friend struct platform::ObjectAccess;
};

// The folder list: "Edit" on the right; while editing "Done" and "New Folder".
class FolderList : public ListController {
 public:
  // The base switches the state first, so that EditItem is fetched for the new state. The left
  // item is taken away again with null when editing ends. The bar belongs to the navigation stack,
  // which has to be told that the items changed; before the list is pushed the cast gives null and
  // that step is skipped.
  void SetEditing(bool editing, bool animated) override {
    ListController::SetEditing(editing, animated);
    SetRightItem(EditItem());
    SetLeftItem(editing ? BarItem::Title("New Folder", BarItem::Style::kBordered) : nullptr);
    if (auto stack = std::dynamic_pointer_cast<NavigationStack>(ParentController())) stack->UpdateBar();
  }

 protected:
  FolderList() = default;
  friend struct platform::ObjectAccess;
};

// Renders the screen as it stands at the call and reports the outcome on standard output. A
// missing image and a failed write both give false, which the caller turns into its exit code.
bool Write(const std::string& path, const char* what) {
  RefPtr<platform::Image> image = Compositor::RenderScreen({});
  if (image && image->WritePng(path)) {
    printf("talvo: wrote %s to %s\n", what, path.c_str());
    return true;
  }
  printf("talvo: could not write %s to %s\n", what, path.c_str());
  return false;
}

}  // namespace

// Builds both screens on one navigation stack and captures each as soon as it is in place. A
// failure on the first picture does not stop the second; either one makes the result 1.
int WriteKitDemoSettings(const std::string& base) {
  int code = 0;
  // The device profile is shared state, so it is saved here and put back before the return.
  // Windows and views below are created under the phone profile.
  platform::DeviceProfile previous = platform::CurrentDeviceProfile();
  platform::SetDeviceProfile(platform::DeviceProfile::Phone2x());
  {
    // These two locals keep the rows alive, as the lists get weak references to them. Being
    // declared first in the block, they are destroyed last, after the controllers and the window.
    auto settingsRows = platform::Make<SettingsRows>();
    auto bookmarkRows = platform::Make<BookmarkRows>();
    auto window = Window::Create();
    window->MakeMain();
    auto settings = ListController::Create();
    settings->SetTitle("Settings");
    settings->SetRightItem(BarItem::System(BarItem::Kind::kDone));
    auto stack = NavigationStack::Create(settings);
    stack->GetView();  // the bar comes with the view
    stack->Bar()->SetStyle(BarStyle::kBlack);
    stack->SetTitleColor(Color::White());
    settings->List()->SetListDelegate(platform::WeakFrom<ListDelegate>(settingsRows));
    settings->List()->SetDataSource(platform::WeakFrom<ListDataSource>(settingsRows));
    window->SetRootController(stack);
    if (!Write(base + "-settings.png", "the phone settings (a switch, a slider, value, checkmark and detail rows, a hint)"))
      code = 1;

    auto folder = platform::Make<FolderList>();
    folder->SetTitle("Bookmarks");
    folder->List()->SetDataSource(platform::WeakFrom<ListDataSource>(bookmarkRows));
    folder->List()->SetListDelegate(platform::WeakFrom<ListDelegate>(bookmarkRows));
    folder->List()->SetFooterView(View::Create(Rect(0, 0, 320, 0)));
    // Push and SetEditing both ask for no animation, because the picture is taken right after
    // without running the loop. The order matters too: FolderList can update the bar once the
    // stack is its parent.
    stack->Push(folder, false);
    folder->SetEditing(true, false);
    if (!Write(base + "-editing.png", "the bookmark list in editing mode (delete controls, reorder handles)")) code = 1;
    // The window lets go of the controllers and is hidden while the phone profile is still in
    // force; the block then ends before the old profile comes back.
    window->SetRootController(nullptr);
    window->Hide();
  }
  platform::SetDeviceProfile(previous);
  return code;
}
