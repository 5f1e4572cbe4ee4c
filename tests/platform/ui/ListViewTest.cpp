/*
 * Drives a list of up to a thousand rows by touch and by code and checks where it scrolls, how
 * many cells it makes, and what it tells its delegate in which order. Rows serves as both data
 * source and delegate, counting the cells it had to create and logging selection calls, while the
 * fixture keeps it alive for the list's weak references. The selection tests tap through TapRow,
 * which first brings the row into sight, because a row out of sight has no cell to tap.
 */
#include "platform/ui/ListView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/ui/Popover.h"
#include "tests/platform/ui/DeviceUiTest.h"

namespace platform::ui {
namespace {

// A thousand rows in one section; records the delegate's calls and how many
// cells it had to make.
class Rows : public Object, public ListDataSource, public ListDelegate {
 public:
  int rows = 1000;
  int made = 0;
  bool checkmarks = false;
  // The one row WillSelect turns down; empty means none.
  std::optional<int> refuse;
  std::vector<std::string> calls;

  int RowCount(ListView&, int) override { return rows; }
  // made goes up only when no spare cell was at hand, so it measures reuse. The accessory is set
  // for every row, off as well as on, so a reused cell keeps nothing of its earlier row; with
  // checkmarks it follows the list's selection instead of row 7's button.
  std::shared_ptr<ListCell> Cell(ListView& list, IndexPath path) override {
    std::shared_ptr<ListCell> cell = list.DequeueCell("row");
    if (!cell) {
      ++made;
      cell = ListCell::Create(ListCell::Style::kSubtitle, "row");
    }
    cell->TextLabel()->SetText("Row " + std::to_string(path.row));
    cell->DetailLabel()->SetText("detail");
    cell->SetAccessory(path.row == 7 ? ListCell::Accessory::kDetailButton : ListCell::Accessory::kNone);
    if (checkmarks) {
      bool on = false;
      for (const IndexPath& p : list.SelectedRows()) on = on || p == path;
      cell->SetAccessory(on ? ListCell::Accessory::kCheckmark : ListCell::Accessory::kNone);
    }
    return cell;
  }
  // Logs before it refuses, so a refused tap leaves its "will-select" line alone in the log.
  std::optional<IndexPath> WillSelect(ListView&, IndexPath path) override {
    calls.push_back("will-select " + std::to_string(path.row));
    if (refuse && *refuse == path.row) return std::nullopt;
    return path;
  }
  // A row out of sight has no cell to mark here; it gets its checkmark from Cell when it comes
  // into view.
  void DidSelect(ListView& list, IndexPath path) override {
    calls.push_back("did-select " + std::to_string(path.row));
    if (checkmarks)
      if (auto cell = list.CellAt(path)) cell->SetAccessory(ListCell::Accessory::kCheckmark);
  }
  void DidDeselect(ListView& list, IndexPath path) override {
    calls.push_back("did-deselect " + std::to_string(path.row));
    if (checkmarks)
      if (auto cell = list.CellAt(path)) cell->SetAccessory(ListCell::Accessory::kNone);
  }
  void AccessoryTapped(ListView&, IndexPath path) override { calls.push_back("accessory " + std::to_string(path.row)); }

 protected:
  Rows() = default;
  friend struct platform::ObjectAccess;
};

class ListViewTest : public DeviceUiTest {
 protected:
  std::shared_ptr<Rows> rows = Make<Rows>();
  std::shared_ptr<ListView> list;
  void SetUp() override {
    DeviceUiTest::SetUp();
    list = ListView::Create(window->Bounds());
    list->SetDataSource(WeakFrom<ListDataSource>(rows));
    list->SetListDelegate(WeakFrom<ListDelegate>(rows));
    window->AddChild(list);
  }
  void TearDown() override {
    list.reset();
    rows.reset();
    DeviceUiTest::TearDown();
  }
  void TapRow(int row) {
    list->ScrollToRow({0, row}, ListView::Position::kNone, false);
    auto cell = list->CellAt({0, row});
    ASSERT_TRUE(cell) << row;
    std::string why;
    ASSERT_TRUE(driver.TapOn(*cell, &why)) << why;
    driver.Settle();
  }
};
TALVO_ON_BOTH_DEVICES(ListViewTest);

TEST_P(ListViewTest, ScrollingAThousandRowsMakesAtMostOneCellBeyondThoseInSight) {
  const double h = window->Bounds().height;
  // Rows can be cut off at both edges. If the window were 480 high and rows 44, 480 / 44 rounds up
  // to 11 and the extra one makes 12.
  const int inSight = static_cast<int>(std::ceil(h / ListView::kDefaultRowHeight)) + 1;
  EXPECT_LE(rows->made, inSight);
  const Point low{100, h - 60}, high{100, 60};
  for (int i = 0; i < 12; ++i) {
    driver.Fling(low, high);
    driver.Settle();
  }
  EXPECT_GT(list->ContentOffset().y, 10 * h);  // the flings went far
  // Drags the other way, so that cells are also reused for rows coming in at the top.
  for (int i = 0; i < 4; ++i) driver.Drag(high, low);
  driver.Settle();
  EXPECT_LE(rows->made, inSight + 1);
  // Only rows in sight have cells, each at its row.
  for (const IndexPath& p : list->VisibleRows()) {
    Rect r = list->RowRect(p);
    EXPECT_LT(r.y, list->ContentOffset().y + h);
    EXPECT_GT(r.y + r.height, list->ContentOffset().y);
    EXPECT_EQ(list->CellAt(p)->TextLabel()->Text(), "Row " + std::to_string(p.row));
    EXPECT_EQ(list->CellAt(p)->Frame(), r);
  }
}

TEST_P(ListViewTest, SelectRowScrollsTheRowToThePosition) {
  const double h = window->Bounds().height, row = ListView::kDefaultRowHeight;
  const double maxOffset = 1000 * row - h;
  struct Case {
    int row;
    ListView::Position position;
    double offset;  // expected content offset
    bool scrollFirst = false;  // ScrollToRow with the position, then select
  };
  // The order matters, as a kNone case starts from the offset the one before it left. Row 998 is
  // in sight after 999 went to the bottom; row 10 then scrolls up to 10 rows; selecting 700 leaves
  // that alone; row 40 lies below, so its bottom edge meets the window's at 41 rows less h.
  const std::vector<Case> cases = {
      {500, ListView::Position::kTop, 500 * row},
      {500, ListView::Position::kMiddle, 500 * row + row / 2 - h / 2},
      {500, ListView::Position::kBottom, 501 * row - h},
      {0, ListView::Position::kMiddle, 0},              // kept at the top edge
      {999, ListView::Position::kMiddle, maxOffset},    // kept at the bottom edge
      {998, ListView::Position::kNone, maxOffset, true},  // already in sight: stays
      {10, ListView::Position::kNone, 10 * row, true},    // above: just into sight
      {700, ListView::Position::kNone, 10 * row},         // selecting alone never scrolls
      {40, ListView::Position::kNone, 41 * row - h, true},  // below: just into sight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + " at " + std::to_string(static_cast<int>(c.position)));
    // SelectRow gets the same position afterwards and must not move the list any further.
    if (c.scrollFirst) list->ScrollToRow({0, c.row}, c.position, false);
    list->SelectRow({0, c.row}, false, c.position);
    EXPECT_NEAR(list->ContentOffset().y, c.offset, 1e-6);
    EXPECT_EQ(list->SelectedRows(), (std::vector<IndexPath>{{0, c.row}}));
    auto cell = list->CellAt({0, c.row});
    if (c.row == 700) continue;  // out of sight: no cell
    ASSERT_TRUE(cell);
    EXPECT_TRUE(cell->Selected());
  }
  EXPECT_TRUE(rows->calls.empty());  // calls by code tell nobody
}

TEST_P(ListViewTest, TapsSelectAndDeselectInDelegateOrder) {
  struct Step {
    int row;
    std::vector<std::string> calls;
    std::vector<int> selected;
  };
  // A change of selection asks first, then drops the old row, then reports the new one. Refusing 5
  // happens at the question, so row 4 is not dropped.
  const std::vector<Step> steps = {
      {2, {"will-select 2", "did-select 2"}, {2}},
      {4, {"will-select 4", "did-deselect 2", "did-select 4"}, {4}},
      {4, {"will-select 4"}, {4}},                       // the selected row again: no change
      {5, {"will-select 5"}, {4}},                       // refused by will-select
      {7, {"will-select 7", "did-deselect 4", "did-select 7"}, {7}},
  };
  rows->refuse = 5;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.row);
    rows->calls.clear();
    TapRow(s.row);
    EXPECT_EQ(rows->calls, s.calls);
    std::vector<IndexPath> expected;
    for (int r : s.selected) expected.push_back({0, r});
    EXPECT_EQ(list->SelectedRows(), expected);
  }
  // The detail button of row 7 is the accessory's, not a selection.
  rows->calls.clear();
  auto cell = list->CellAt({0, 7});
  ASSERT_TRUE(cell);
  Rect b = cell->Bounds();
  // Aims at the middle of the accessory, which ends 10 points short of the cell's right edge.
  driver.Tap(cell->Convert(Point{b.width - 10 - ListCell::kAccessoryWidth / 2, b.height / 2}, nullptr));
  driver.Settle();
  EXPECT_EQ(rows->calls, std::vector<std::string>{"accessory 7"});
}

TEST_P(ListViewTest, MultipleSelectionTogglesCheckmarks) {
  rows->checkmarks = true;
  list->SetSelectionMode(ListView::Selection::kMultiple);
  // The second tap on row 1 takes it out of the selection again, and does so without a will-select
  // call.
  for (int r : {1, 3, 1, 6}) TapRow(r);
  EXPECT_EQ(rows->calls, (std::vector<std::string>{"will-select 1", "did-select 1", "will-select 3", "did-select 3",
                                                    "did-deselect 1", "will-select 6", "did-select 6"}));
  EXPECT_EQ(list->SelectedRows(), (std::vector<IndexPath>{{0, 3}, {0, 6}}));
  for (int r : {1, 3, 6})
    EXPECT_EQ(list->CellAt({0, r})->GetAccessory(),
              r == 1 ? ListCell::Accessory::kNone : ListCell::Accessory::kCheckmark)
        << r;
  // A reload keeps them; no selection mode drops them.
  list->Reload();
  // Cell sets the mark from SelectedRows, so finding it after the reload shows that the selection
  // itself was kept.
  EXPECT_EQ(list->CellAt({0, 3})->GetAccessory(), ListCell::Accessory::kCheckmark);
  list->SetSelectionMode(ListView::Selection::kNone);
  EXPECT_TRUE(list->SelectedRows().empty());
}

TEST_P(ListViewTest, ListControllerAnswersItsRowsHeightInAPopover) {
  rows->rows = 5;
  auto controller = ListController::Create();
  auto shownList = controller->List();
  shownList->SetDataSource(WeakFrom<ListDataSource>(rows));
  // The height comes from the source's five rows before the list has been put on screen.
  EXPECT_EQ(controller->PreferredContentSize(), (Size{320, 5 * ListView::kDefaultRowHeight}));
  auto popover = Popover::Create(controller);
  ASSERT_TRUE(popover->PresentFromRect(Rect(100, 40, 40, 40), window, kArrowUp, false));
  // The border counts twice, above and below the content.
  EXPECT_EQ(popover->BoxFrame().height, 5 * ListView::kDefaultRowHeight + 2 * Popover::kBorder);
  EXPECT_EQ(shownList->VisibleRows().size(), 5u);
  popover->Dismiss(false);
}

}  // namespace
}  // namespace platform::ui
