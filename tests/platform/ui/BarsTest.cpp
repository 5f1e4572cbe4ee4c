/*
 * Checks how toolbars lay out their items and how toolbars and segment bars answer taps, running
 * each test on both devices. The layout test stores no expected frames: it walks the items from
 * left to right and recomputes positions from the bar's edge, gap and item widths. The tap tests
 * put a bar in the window and send touches through the driver, so actions are reached the way a
 * user's tap reaches them. Log lines are captured through a hook that has to be put back
 * afterwards.
 */
#include "platform/ui/Bars.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/ui/Button.h"
#include "tests/platform/ui/DeviceUiTest.h"

namespace platform::ui {
namespace {

using BarsTest = DeviceUiTest;
TALVO_ON_BOTH_DEVICES(BarsTest);

// Item kinds a layout case is written in: "fixed:W", "flex", "custom:W", "title:TEXT".
std::shared_ptr<BarItem> ItemFrom(const std::string& spec) {
  auto colon = spec.find(':');
  // Without a colon, find gives npos and substr takes the whole text, so "flex" is its own kind
  // with an empty argument.
  std::string kind = spec.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : spec.substr(colon + 1);
  if (kind == "fixed") return BarItem::FixedSpace(std::stod(arg));
  if (kind == "flex") return BarItem::FlexibleSpace();
  if (kind == "custom") return BarItem::Custom(View::Create(Rect(0, 0, std::stod(arg), 30)));
  if (kind == "done") return BarItem::System(BarItem::Kind::kDone);
  return BarItem::Title(arg, BarItem::Style::kBordered);
}

TEST_P(BarsTest, ToolbarLaysOutFixedFlexibleAndCustomItems) {
  struct Case {
    std::vector<std::string> items;
    double width;
  };
  const std::vector<Case> cases = {
      {{"fixed:40", "flex", "custom:100"}, 320},
      {{"fixed:40", "flex", "custom:100"}, 768},
      {{"flex", "title:Middle", "flex"}, 320},
      {{"title:Previous", "title:Next", "title:Paste", "flex", "done"}, 320},
      {{"flex", "fixed:20", "flex", "custom:50", "flex"}, 768},
      // More than fits: flexible spaces get nothing, never a negative width.
      {{"custom:200", "flex", "custom:200"}, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.items) + " at " + std::to_string(c.width));
    // The width comes from the case and not from the device, so the results are the same on both.
    auto bar = Toolbar::Create(Rect(0, 0, c.width, Toolbar::kHeight));
    std::vector<std::shared_ptr<BarItem>> items;
    for (const auto& spec : c.items) items.push_back(ItemFrom(spec));
    bar->SetItems(items);
    window->AddChild(bar);
    // Lays out now, so the frames read next are already those of the new items.
    bar->LayoutNow();
    std::vector<Rect> frames = bar->ItemFrames();
    ASSERT_EQ(frames.size(), items.size());
    double fixedSum = 0, flexSum = 0;
    std::vector<double> flexWidths;
    double x = Toolbar::kEdge;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_DOUBLE_EQ(frames[i].x, x) << "item " << i;
      // Each item starts one gap after the end of the one before. A flexible space squeezed to
      // zero width still takes its gap.
      x += frames[i].width + Toolbar::kGap;
      EXPECT_GE(frames[i].width, 0);
      const std::string& spec = c.items[i];
      if (spec == "flex") {
        flexWidths.push_back(frames[i].width);
        flexSum += frames[i].width;
        continue;
      }
      fixedSum += frames[i].width;
      if (spec.rfind("fixed:", 0) == 0 || spec.rfind("custom:", 0) == 0) {
        // Fixed and custom items keep their stated width even when the bar is too narrow for all
        // of them.
        EXPECT_DOUBLE_EQ(frames[i].width, std::stod(spec.substr(spec.find(':') + 1)));
      }
      if (auto shown = items[i]->ShownView()) {
        EXPECT_EQ(shown->Frame(), frames[i]);  // the view sits where the layout put it
        EXPECT_TRUE(shown->HasAncestor(bar.get()));
      }
    }
    // Flexible spaces share exactly what is left, equally.
    double gaps = Toolbar::kGap * static_cast<double>(items.size() - 1);
    // For a fixed 40, a flexible space and a custom 100 at width 320, the space gets 320 - 140,
    // less two edges and two gaps. Two customs of 200 already exceed 320, so the result would be
    // negative and is held at 0.
    double left = std::max(0.0, c.width - 2 * Toolbar::kEdge - fixedSum - gaps);
    if (!flexWidths.empty()) {
      EXPECT_NEAR(flexSum, left, 1e-9);
    }
    for (double w : flexWidths) EXPECT_NEAR(w, flexWidths.front(), 1e-9);
    bar->RemoveFromParent();
  }
}

TEST_P(BarsTest, ItemTapsRunActionsOnlyWhileEnabled) {
  std::vector<std::string> pressed;
  auto record = [&pressed](BarItem& item) { pressed.push_back(item.TitleText()); };
  auto bordered = BarItem::Title("Previous", BarItem::Style::kBordered, record);
  auto plain = BarItem::Title("Next", BarItem::Style::kPlain, record);
  auto done = BarItem::System(BarItem::Kind::kDone, record);
  auto bar = Toolbar::Create(Rect(0, 100, window->Bounds().width, Toolbar::kHeight));
  bar->SetStyle(BarStyle::kBlack);
  bar->SetItems({bordered, plain, BarItem::FlexibleSpace(), done});
  window->AddChild(bar);
  driver.Settle();
  struct Step {
    std::shared_ptr<BarItem> item;
    bool enabled;
    std::vector<std::string> expected;
  };
  // pressed is not cleared between steps, so each expected list repeats the earlier presses. The
  // disabled step shows itself by a list that does not grow.
  const std::vector<Step> steps = {
      {bordered, true, {"Previous"}},
      {done, true, {"Previous", "Done"}},
      {plain, false, {"Previous", "Done"}},  // disabled: no action
      {plain, true, {"Previous", "Done", "Next"}},
  };
  for (const Step& s : steps) {
    s.item->SetEnabled(s.enabled);
    std::string why;
    ASSERT_TRUE(driver.TapOn(*s.item->ShownView(), &why)) << why;
    EXPECT_EQ(pressed, s.expected);
  }
  // New items replace the old ones' views; the old items no longer act.
  auto old = bordered->ShownView();
  bar->SetItems({BarItem::Title("Only")}, true);
  // Lets the exchange of items finish before the views are counted.
  driver.Settle();
  EXPECT_FALSE(old->HasAncestor(bar.get()));
  EXPECT_EQ(bar->Children().size(), 1u);
}

TEST_P(BarsTest, SegmentTapsSelectAndMomentaryOnesReturnToNone) {
  struct Case {
    bool momentary;
    std::vector<int> taps;
    // Read inside the action, so a momentary bar still reports the tapped segment there and
    // returns to none only afterwards, as restsAt checks.
    std::vector<int> expectedChanges;  // selected index seen by each value-changed
    int restsAt;
  };
  const std::vector<Case> cases = {
      {true, {0, 0}, {0, 0}, SegmentBar::kNoSegment},
      {true, {1, 0}, {1, 0}, SegmentBar::kNoSegment},
      {false, {1, 1, 0}, {1, 0}, 0},  // a tap on the selected segment changes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "momentary " << c.momentary);
    auto bar = SegmentBar::Create({"Previous", "Next"}, Rect(20, 200, 200, 30));
    bar->SetMomentary(c.momentary);
    bar->SetTitleColor(Color::White(), kStateNormal);
    std::vector<int> changes;
    // The bar keeps the action, so capturing a shared pointer in it would make the bar own itself.
    SegmentBar* raw = bar.get();
    bar->AddAction(control_event::kValueChanged,
                   [&changes, raw](const std::shared_ptr<Object>&, const ActionEvent*) { changes.push_back(raw->SelectedIndex()); });
    window->AddChild(bar);
    for (int segment : c.taps) {
      // Two segments over a width of 200 take 100 each, so their centres lie at x 50 and 150, at
      // half the height of 30.
      Point centre = bar->Convert(Point{50.0 + 100 * segment, 15}, nullptr);
      driver.Tap(centre);
    }
    EXPECT_EQ(changes, c.expectedChanges);
    EXPECT_EQ(bar->SelectedIndex(), c.restsAt);
    // The next case puts its bar in the same place, so this one must not stay there to take the
    // taps.
    bar->RemoveFromParent();
  }
}

TEST_P(BarsTest, OutOfRangeSegmentsAreIgnoredWithOneLogLine) {
  std::vector<std::string> lines;
  LogHook previous = SetLogHook([&lines](std::string_view line) { lines.emplace_back(line); });
  auto bar = SegmentBar::Create({"A", "B"});
  bar->SetSelectedIndex(1);
  // With two segments the valid indices are 0 and 1, so 2 is the first one too high. kNoSegment is
  // accepted below, because it clears the selection.
  for (int bad : {2, -2, 100}) {
    lines.clear();
    bar->SetSelectedIndex(bad);
    EXPECT_EQ(bar->SelectedIndex(), 1);
    EXPECT_EQ(lines.size(), 1u) << bad;
  }
  bar->SetSelectedIndex(SegmentBar::kNoSegment);
  EXPECT_EQ(bar->SelectedIndex(), SegmentBar::kNoSegment);
  // The hook refers to the local lines and must not outlive it. The checks above are all EXPECT,
  // which do not leave the test on failure, so this line is still reached.
  SetLogHook(previous);
}

}  // namespace
}  // namespace platform::ui
