/*
 * Checks how a side-panel table cell looks and lays itself out by showing it inside a real list
 * instead of building it alone. Each test hands per-row accessories, and sometimes an image and
 * the indicator flag, to a small list controller, makes that the window's root, lets the driver
 * settle and then reads the finished cells back from the list. The expected text colour follows a
 * client type, which the cell code gets through a bookmark manager whose factory the fixture
 * registers before a list is shown. Set that value before showing the list.
 */
#include "ui/NavigationBar/HLSideNavigationTableViewCell.h"

#include <gtest/gtest.h>

#include "platform/foundation/Environment.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"
#include "testing/SourcePath.h"
#include "tests/platform/ui/DeviceUiTest.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Utility/HLImageUtils.h"

namespace talvo {
namespace {

using platform::ui::IndexPath;
using platform::ui::ListCell;
using platform::ui::ListView;
using platform::ui::Picture;
using Accessory = ListCell::Accessory;

// A list of three side-panel rows, each with the accessory and image its
// row asks for, recording the delegate's accessory taps.
class SideList : public platform::ui::ListController,
                 public platform::ui::ListDataSource,
                 public platform::ui::ListDelegate {
 public:
  // Also decides the number of rows: the list has one row per entry, and Cell indexes this vector
  // by row.
  std::vector<Accessory> accessories;
  Picture image;
  bool indicator = false;
  std::vector<int> accessoryTaps;
  std::vector<int> selections;

  void ViewDidLoad() override {
    // The controller serves as its own list's data source and delegate; passing weak references
    // keeps the list from owning the controller that holds it.
    List()->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(Self<SideList>()));
    List()->SetListDelegate(platform::WeakFrom<platform::ui::ListDelegate>(Self<SideList>()));
  }
  int RowCount(ListView&, int) override { return static_cast<int>(accessories.size()); }
  std::shared_ptr<ListCell> Cell(ListView& list, IndexPath path) override {
    // The cast gives null both when nothing was dequeued and when the cell has another type, so
    // either way a new cell is created below.
    auto cell = std::dynamic_pointer_cast<HLSideNavigationTableViewCell>(
        list.DequeueCell(HLSideNavigationTableViewCell::kReuseId));
    if (!cell) cell = HLSideNavigationTableViewCell::Create(ListCell::Style::kDefault, HLSideNavigationTableViewCell::kReuseId);
    cell->TextLabel()->SetText("Row " + std::to_string(path.row));
    // Image, indicator and accessory are set on each pass, even when empty or off, because a
    // dequeued cell may still carry the values of the row it served before.
    cell->Image()->SetPicture(image);
    cell->SetIndicatorImage(indicator);
    cell->SetAccessoryType(accessories[static_cast<size_t>(path.row)]);
    return cell;
  }
  void AccessoryTapped(ListView&, IndexPath path) override { accessoryTaps.push_back(path.row); }
  void DidSelect(ListView&, IndexPath path) override { selections.push_back(path.row); }
};

class HLSideNavigationTableViewCellTest : public platform::ui::DeviceUiTest {
 protected:
  void SetUp() override {
    DeviceUiTest::SetUp();
    // The factory captures the fixture and reads clientType when the manager asks for it, not at
    // registration, so a test can still change the value after SetUp has run.
    platform::Environment::Current().SetFactory(typeid(HLBookmarkManager), [this] {
      HLBookmarkManager::Locations locations;
      locations.clientType = [this] { return clientType; };
      return std::static_pointer_cast<void>(HLBookmarkManager::Create(locations));
    });
  }
  void TearDown() override {
    // Drops the fixture's hold on the controller first, so that it does not keep the list alive
    // through the base class's teardown.
    list.reset();
    DeviceUiTest::TearDown();
  }
  // Fills the controller before it becomes the root, since the list asks for its row count and
  // cells once it is on screen. Each call builds a new controller, so a test may call this
  // repeatedly without carrying cells over.
  void Show(std::vector<Accessory> accessories, Picture image = {}, bool indicator = false) {
    list = platform::Make<SideList>();
    list->accessories = std::move(accessories);
    list->image = image;
    list->indicator = indicator;
    window->SetRootController(list);
    driver.Settle();
  }
  // Null when the list has no cell at that row of section 0 or the cell is of another class.
  std::shared_ptr<HLSideNavigationTableViewCell> CellAt(int row) {
    return std::dynamic_pointer_cast<HLSideNavigationTableViewCell>(list->List()->CellAt({0, row}));
  }
  static Picture Bundled(const char* file) {
    return Picture::FromPngFile(testing_support::SourcePath(std::string("/resources/halden.bundle/") + file));
  }

  int clientType = 0;
  std::shared_ptr<SideList> list;
};

// The index of a case is also its row number, so one list shows all four accessory types at once
// and each row is checked against its own table entry.
TEST_P(HLSideNavigationTableViewCellTest, LooksAndAccessoriesByType) {
  struct Case {
    Accessory type;
    const char* image;  // null: no accessory view
    bool button;
  };
  const Case cases[] = {
      {Accessory::kDisclosure, "bookmark-arrow.png", false},
      {Accessory::kCheckmark, "bookmark-checkmark.png", false},
      {Accessory::kDetailButton, "bookmark-more.png", true},
      {Accessory::kNone, nullptr, false},
  };
  std::vector<Accessory> types;
  for (const Case& c : cases) types.push_back(c.type);
  Show(types);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto cell = CellAt(static_cast<int>(i));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->TextLabel()->TextColor(), platform::Color::White());
    EXPECT_EQ(cell->DetailLabel()->TextColor(), platform::Color::White());
    EXPECT_EQ(cell->TextLabel()->Font().size, 17);
    EXPECT_EQ(cell->GetSelectionStyle(), ListCell::SelectionStyle::kNone);
    EXPECT_EQ(cell->Background(), platform::Color::Clear());
    const auto& view = cell->AccessoryView();
    if (!cases[i].image) {
      EXPECT_FALSE(view);
      continue;
    }
    ASSERT_TRUE(view);
    Picture expected = Bundled(cases[i].image);
    Picture shown;
    if (cases[i].button) {
      auto button = std::dynamic_pointer_cast<platform::ui::Button>(view);
      ASSERT_TRUE(button);
      EXPECT_EQ(view->Frame().width, HLSideNavigationTableViewCell::kDetailButtonSize);
      EXPECT_EQ(view->Frame().height, HLSideNavigationTableViewCell::kDetailButtonSize);
      shown = button->CurrentPicture();
    } else {
      auto image = std::dynamic_pointer_cast<platform::ui::ImageView>(view);
      ASSERT_TRUE(image);
      shown = image->GetPicture();
    }
    // The accessory's picture and the bundled file are separate objects, so they are compared by
    // point size and then by their encoded PNG bytes.
    EXPECT_EQ(shown.PointSize(), expected.PointSize());
    EXPECT_EQ(HLImageUtils::PngData(shown), HLImageUtils::PngData(expected));
  }
  // A row reused for another type drops the old accessory.
  auto cell = CellAt(2);
  // Row 2 was shown with the detail button, so an empty accessory view here can come only from
  // this call.
  cell->SetAccessoryType(Accessory::kNone);
  EXPECT_FALSE(cell->AccessoryView());
}

// Two rows carry the button and the second one is tapped: a result of exactly one entry, 2, rules
// out row 1 and a double report. The empty selections show that the tap is not also taken as
// choosing the row.
TEST_P(HLSideNavigationTableViewCellTest, DetailButtonReportsItsOwnRow) {
  Show({Accessory::kDisclosure, Accessory::kDetailButton, Accessory::kDetailButton});
  auto button = CellAt(2)->AccessoryView();
  ASSERT_TRUE(button);
  ASSERT_TRUE(driver.TapOn(*button));
  driver.Settle();
  EXPECT_EQ(list->accessoryTaps, std::vector<int>{2});
  EXPECT_TRUE(list->selections.empty());
}

TEST_P(HLSideNavigationTableViewCellTest, ClientType104WritesBlack) {
  // Must come before Show, as the cells are created and coloured while the list is being shown.
  clientType = HLSideNavigationTableViewCell::kBlackTextClientType;
  Show({Accessory::kNone});
  EXPECT_EQ(CellAt(0)->TextLabel()->TextColor(), platform::Color::Black());
  EXPECT_EQ(CellAt(0)->DetailLabel()->TextColor(), platform::Color::Black());
}

TEST_P(HLSideNavigationTableViewCellTest, CaptionAndImagePlaces) {
  Picture icon = Bundled("bookmark-link.png");
  struct Case {
    bool image, indicator;
    double captionX;
    // Rows without an image leave this at 0, and it is not read for them.
    double imageX;  // negative: the caption's text width + 32
  };
  // With an image and no indicator the caption starts after the image plus a gap of 8: an icon 20
  // points wide would put it at 24 + 20 + 8 = 52. With the indicator the caption returns to 32 and
  // the image follows the text.
  const Case cases[] = {
      {false, false, 32, 0},
      {false, true, 32, 0},
      {true, false, 24 + icon.PointSize().width + 8, 24},
      {true, true, 32, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.image) + std::to_string(c.indicator));
    Show({Accessory::kNone}, c.image ? icon : Picture(), c.indicator);
    auto cell = CellAt(0);
    ASSERT_TRUE(cell);
    // Forces the layout so that the frames read below are current.
    cell->LayoutNow();
    platform::Rect caption = cell->TextLabel()->Frame();
    EXPECT_EQ(caption.x, c.captionX);
    if (!c.image) continue;
    // Measures the text itself, not the label's frame, which may be wider. Text 50 points wide
    // starting at 32 would put the image at 82.
    double width = cell->TextLabel()->PreferredSize({caption.width, caption.height}).width;
    // Without this, an empty caption would let the image check pass at 32 without showing that the
    // image follows the text.
    EXPECT_GT(width, 0);
    EXPECT_EQ(cell->Image()->Frame().x, c.imageX < 0 ? width + 32 : c.imageX);
  }
}

// TEST_P bodies run only once the suite is instantiated, which this does.
TALVO_ON_BOTH_DEVICES(HLSideNavigationTableViewCellTest);

}  // namespace
}  // namespace talvo
