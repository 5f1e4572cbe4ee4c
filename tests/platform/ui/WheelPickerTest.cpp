/*
 * Turns a WheelPicker by drags, taps, flings and calls, and checks where it settles, what it
 * reports and which row views it keeps. Rows serves as both data source and delegate: the wheel
 * asks it for counts, heights and views, and it records the selections it is told of. The tests
 * configure Rows before Show, which connects it and puts the wheel into the window; a later change
 * of the row count is followed by ReloadAll. The last tests cover gestures on rows and the wheel
 * as an input panel.
 */
#include "platform/ui/WheelPicker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Label.h"
#include "platform/ui/TapGesture.h"
#include "tests/platform/ui/DeviceUiTest.h"

namespace platform::ui {
namespace {

// Rows "row N" in each component; records selections and how row views were made.
class Rows : public Object, public WheelPickerDataSource, public WheelPickerDelegate {
 public:
  int components = 1;
  int rows = 100;
  bool views = false;
  int made = 0, reused = 0;
  std::vector<std::string> selections;

  int ComponentCount(WheelPicker&) override { return components; }
  int RowCount(WheelPicker&, int) override { return rows; }
  std::string RowTitle(WheelPicker&, int row, int) override { return "row " + std::to_string(row); }
  std::shared_ptr<View> RowView(WheelPicker&, int row, int, const std::shared_ptr<View>& reusing) override {
    // Null leaves the row to the wheel, which still shows a view of its own for it.
    if (!views) return nullptr;
    std::shared_ptr<Label> label = std::dynamic_pointer_cast<Label>(reusing);
    if (label) {
      ++reused;
    } else {
      ++made;
      label = Label::Create();
    }
    // Set on both paths, as a reused label still holds the text of its former row.
    label->SetText("view " + std::to_string(row));
    return label;
  }
  double rowHeight = 40;
  double RowHeight(WheelPicker&, int) override { return rowHeight; }
  void DidSelectRow(WheelPicker&, int row, int component) override {
    selections.push_back(std::to_string(component) + ":" + std::to_string(row));
  }

 protected:
  Rows() = default;
  friend struct platform::ObjectAccess;
};

class WheelPickerTest : public DeviceUiTest {
 protected:
  std::shared_ptr<Rows> rows = Make<Rows>();
  std::shared_ptr<WheelPicker> picker;
  // Lets go of the wheel before its data source, and of both before the base class tears down.
  void TearDown() override {
    picker.reset();
    rows.reset();
    DeviceUiTest::TearDown();
  }
  std::shared_ptr<WheelPicker> Show(const std::shared_ptr<WheelPicker>& p) {
    // The height of 216 puts the selected row's middle at 108, the number used by Middle and by
    // the settling check.
    p->SetFrame(Rect(0, 100, window->Bounds().width, 216));
    // Weak links: the wheel does not keep Rows alive, the fixture's member does.
    p->SetDataSource(WeakFrom<WheelPickerDataSource>(rows));
    p->SetDelegate(WeakFrom<WheelPickerDelegate>(rows));
    window->AddChild(p);
    return p;
  }
  // The display point of the middle of the wheel's first column, moved by dy.
  Point Middle(double dy = 0) { return picker->Convert(Point{40, 108 + dy}, nullptr); }
};
TALVO_ON_BOTH_DEVICES(WheelPickerTest);

TEST_P(WheelPickerTest, UserTurnsSettleOnARowAndTellOnce) {
  struct Case {
    const char* what;
    int startRow;
    std::function<void()> turn;
    int expectedRow;  // -1: any row past the start (a fling)
  };
  // The lambdas read picker when they run, so the list can be built before a wheel exists. With
  // rows of 40 points, 80 up is two rows: 10 + 2 = 12. From row 98, 200 up would lead to 103, so
  // the wheel stops at the last row, 99.
  const std::vector<Case> cases = {
      {"drag up two rows", 10, [this] { driver.Drag(Middle(), Middle(-80)); }, 12},
      {"drag down one row", 10, [this] { driver.Drag(Middle(), Middle(40)); }, 9},
      {"tap the row below", 10, [this] { driver.Tap(Middle(40)); }, 11},
      {"tap the selected row", 10, [this] { driver.Tap(Middle()); }, 10},
      {"fling up", 10, [this] { driver.Fling(Middle(60), Middle(-60)); }, -1},
      {"drag past the end", 98, [this] { driver.Drag(Middle(), Middle(-200)); }, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    picker = Show(WheelPicker::Create());
    picker->SelectRow(c.startRow, 0, false);
    rows->selections.clear();
    c.turn();
    EXPECT_TRUE(driver.Settle());
    EXPECT_FALSE(picker->Spinning());
    int row = picker->SelectedRow(0);
    // The fling's own travel is 120 points, three rows, so anything below row 13 fails.
    if (c.expectedRow >= 0)
      EXPECT_EQ(row, c.expectedRow);
    else
      EXPECT_GT(row, c.startRow + 2);
    // Settled exactly on the row, told once (nothing when the row stayed).
    auto shown = picker->ShownRowView(row, 0);
    ASSERT_TRUE(shown);
    EXPECT_NEAR(shown->Frame().y + shown->Frame().height / 2, 108, 1e-6);
    std::vector<std::string> expected;
    if (row != c.startRow) expected.push_back("0:" + std::to_string(row));
    EXPECT_EQ(rows->selections, expected);
    // Otherwise the wheels of earlier cases would stay in the window at the same place.
    picker->RemoveFromParent();
    picker.reset();
  }
}

TEST_P(WheelPickerTest, SelectRowTellsNothingAndIgnoresOutOfRange) {
  rows->components = 2;
  picker = Show(WheelPicker::Create());
  std::vector<std::string> lines;
  // The hook writes into a local vector, so the previous hook is put back before the function
  // ends.
  LogHook previous = SetLogHook([&lines](std::string_view line) { lines.emplace_back(line); });
  struct Case {
    int row, component;
    bool animated;
    // One wheel serves all the cases, so the expected rows build up: once 5 and 7 are set, the
    // out-of-range calls (row 100, row -1, component 2) each log one line and leave 5 and 7 in
    // place.
    int expect0, expect1;
    size_t logLines;
  };
  const std::vector<Case> cases = {
      {5, 0, false, 5, 0, 0}, {7, 1, true, 5, 7, 0}, {100, 0, false, 5, 7, 1}, {-1, 1, true, 5, 7, 1},
      {3, 2, false, 5, 7, 1}, {99, 0, true, 99, 7, 0},
  };
  for (const Case& c : cases) {
    lines.clear();
    picker->SelectRow(c.row, c.component, c.animated);
    EXPECT_TRUE(driver.Settle());
    EXPECT_EQ(picker->SelectedRow(0), c.expect0) << c.row << "," << c.component;
    EXPECT_EQ(picker->SelectedRow(1), c.expect1) << c.row << "," << c.component;
    EXPECT_EQ(lines.size(), c.logLines) << c.row << "," << c.component;
  }
  SetLogHook(previous);
  EXPECT_TRUE(rows->selections.empty());
  // A reload keeps the selection within the new row count.
  rows->rows = 20;
  // Row 99 no longer exists with 20 rows, so the selection drops to the last one, 19.
  picker->ReloadAll();
  EXPECT_EQ(picker->SelectedRow(0), 19);
}

TEST_P(WheelPickerTest, RowViewsAreReusedWhileSpinning) {
  rows->views = true;
  picker = Show(WheelPicker::Create());
  picker->SelectRow(50, 0, false);
  int firstShown = rows->made;
  // 216 / 40 is an integer division giving 5, so the limit is 2 * 8 = 16 views.
  EXPECT_LE(firstShown, 2 * (216 / 40 + 3));
  picker->SelectRow(60, 0, true);
  EXPECT_TRUE(driver.Settle());
  for (int i = 0; i < 3; ++i) driver.Fling(Middle(60), Middle(-60));
  EXPECT_TRUE(driver.Settle());
  // Only a couple more views than fit, however many rows went by.
  EXPECT_LE(rows->made, firstShown + 2);
  EXPECT_GT(rows->reused, 20);
  auto shown = std::dynamic_pointer_cast<Label>(picker->ShownRowView(picker->SelectedRow(0), 0));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Text(), "view " + std::to_string(picker->SelectedRow(0)));
}

TEST_P(WheelPickerTest, OnlyRowsInSightHaveViews) {
  // The wheel is 216 points tall with the selected row in the middle; a row
  // whose band only touches an edge is out of sight.
  struct Case {
    double rowHeight;
    int selected, first, last;
  };
  // A row k places after the selected one starts at 108 + k * h - h / 2 and shows if that is less
  // than 216. For h = 40, k = 3 starts at 208 and shows, k = 4 at 248 does not. For h = 72, k = 2
  // starts exactly at 216 and stays out.
  const std::vector<Case> cases = {
      {40, 50, 47, 53}, {36, 50, 47, 53}, {54, 50, 48, 52}, {72, 50, 49, 51},
      {40, 0, 0, 3},    {40, 99, 96, 99}, {216, 10, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "row height " << c.rowHeight << ", row " << c.selected);
    rows->views = true;
    rows->rowHeight = c.rowHeight;
    picker = Show(WheelPicker::Create());
    picker->SelectRow(c.selected, 0, false);
    std::vector<int> shown;
    for (int row = 0; row < rows->rows; ++row) {
      if (picker->ShownRowView(row, 0)) shown.push_back(row);
    }
    std::vector<int> expected;
    for (int row = c.first; row <= c.last; ++row) expected.push_back(row);
    EXPECT_EQ(shown, expected);
    // The column holds no further children, such as views waiting for reuse.
    EXPECT_EQ(picker->ColumnView(0)->Children().size(), expected.size());
    picker->RemoveFromParent();
    picker.reset();
  }
}

// Gives points over a row view to that row, so a row's own gesture sees them.
class RowTapWheel : public WheelPicker {
 public:
  std::shared_ptr<View> HitTest(Point p, const Event* event) override {
    std::shared_ptr<View> hit = WheelPicker::HitTest(p, event);
    // Null is a miss, and the wheel itself is no column to search; both go back unchanged.
    if (!hit || hit.get() == this) return hit;
    // Row frames are in the space of the view that was hit, so the point is converted from the
    // wheel's space first.
    for (const auto& row : hit->Children())
      if (row->Frame().Contains(hit->ConvertFrom(p, this))) return row;
    return hit;
  }

 protected:
  RowTapWheel() = default;
  friend struct platform::ObjectAccess;
};

TEST_P(WheelPickerTest, ASubclassHitTestReachesARowsTapGesture) {
  rows->views = true;
  picker = Show(Make<RowTapWheel>());
  picker->SelectRow(10, 0, false);
  auto row = picker->ShownRowView(10, 0);
  ASSERT_TRUE(row);
  int taps = 0;
  auto tap = TapGesture::Create();
  // Adds 1 for the ended state and 0 for any other state in which the action runs.
  tap->AddAction([&taps](Gesture& g) { taps += g.State() == GestureState::kEnded; });
  row->AddGesture(tap);
  driver.Tap(Middle());
  EXPECT_EQ(taps, 1);
  // The base wheel keeps the point for the column: the gesture never sees it.
  row->RemoveGesture(tap);
  auto plain = WheelPicker::Create();
  picker->RemoveFromParent();
  picker = Show(plain);
  picker->SelectRow(10, 0, false);
  auto plainRow = picker->ShownRowView(10, 0);
  auto tap2 = TapGesture::Create();
  tap2->AddAction([&taps](Gesture& g) { taps += g.State() == GestureState::kEnded; });
  plainRow->AddGesture(tap2);
  // taps carries on from the first wheel, so a count of 1 means that this tap added nothing.
  driver.Tap(Middle());
  EXPECT_EQ(taps, 1);
}

// Focus shows the wheel as the input panel, a Done toolbar above it.
class WheelField : public View {
 public:
  std::shared_ptr<View> panel, accessory;
  bool CanTakeFocus() const override { return true; }
  std::shared_ptr<View> InputPanel() const override { return panel; }
  std::shared_ptr<View> InputAccessory() const override { return accessory; }

 protected:
  WheelField() = default;
  friend struct platform::ObjectAccess;
};

TEST_P(WheelPickerTest, AsInputPanelUnderAToolbarTheKeyboardHasBothHeights) {
  auto field = Make<WheelField>();
  field->panel = WheelPicker::Create();
  auto bar = Toolbar::Create(Rect(0, 0, window->Bounds().width, Toolbar::kHeight));
  bar->SetItems({BarItem::FlexibleSpace(), BarItem::System(BarItem::Kind::kDone)});
  field->accessory = bar;
  window->AddChild(field);
  ASSERT_TRUE(field->TakeFocus());
  driver.Settle();
  const double w = window->Bounds().width, h = window->Bounds().height;
  // The keyboard takes the wheel's own 216, though the test gave it no frame, plus the bar's
  // height, and sits on the window's bottom edge.
  EXPECT_EQ(Keyboard::Shared()->Frame(), Rect(0, h - 216 - Toolbar::kHeight, w, 216 + Toolbar::kHeight));
  field->ReleaseFocus();
  driver.Settle();
}

}  // namespace
}  // namespace platform::ui
