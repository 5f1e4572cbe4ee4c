// The item picker in both faces: a list in a popover on a tablet, a wheel
// under a Done toolbar as a responder's input panel on a phone, driven
// through the kit's driver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientlib/ZRItemPickerViewController.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/NavigationStack.h"
#include "platform/ui/Popover.h"
#include "platform/ui/Window.h"
#include "testing/fakes/LogCapture.h"
#include "testing/ui/Driver.h"
#include "testing/ui/TestEnvironment.h"

namespace talvo {
namespace {

using platform::ui::IndexPath;

// Five entries, so the valid indexes are 0 to 4. The tests lean on that size: row 2 is "C", row 4
// is the last one, 9 lies outside, and the expected log text counts 5 items.
const std::vector<std::string> kKeys = {"A", "B", "C", "D", "E"};

// Keeps reports in order of arrival and drops no repeats, so a test can tell a missing report from
// a doubled one.
struct Chosen final : public ZRItemPickerViewControllerDelegate {
  std::vector<std::string> items;
  void ItemPickerViewControllerDidSelectItem(ZRItemPickerViewController&, const std::string& item) override {
    items.push_back(item);
  }
};

// A responder that shows the picker in place of the keyboard, as the game
// pad settings do.
class Presenter : public platform::ui::View {
 public:
  bool CanTakeFocus() const override { return true; }
  // Null until Present() fills in the members, which it does before the presenter takes focus.
  std::shared_ptr<platform::ui::View> InputPanel() const override { return panel; }
  std::shared_ptr<platform::ui::View> InputAccessory() const override { return accessory; }
  std::shared_ptr<platform::ui::View> panel;
  std::shared_ptr<platform::ui::View> accessory;

 protected:
  // With the constructor protected, the fixture makes a presenter through platform::Make, and the
  // friend line opens the constructor to platform::ObjectAccess.
  Presenter() = default;
  friend struct platform::ObjectAccess;
};

// The parameter picks the face: true runs a test as a tablet, false as a phone. Members belonging
// to the other face stay null.
class ItemPickerTest : public ::testing::TestWithParam<bool> {
 protected:
  bool Tablet() const { return GetParam(); }
  void SetUp() override {
    env = std::make_unique<testing_support::ui::TestEnvironment>(Tablet() ? platform::DeviceProfile::Tablet2x()
                                                                           : platform::DeviceProfile::Phone2x());
    window = platform::ui::Window::Create();
    root = platform::ui::View::Create(window->Bounds());
    window->SetRootView(root);
    window->Show();
    window->MakeMain();
    driver = std::make_unique<testing_support::ui::Driver>(*env);
    chosen = std::make_shared<Chosen>();
  }
  // Takes things down roughly in reverse. The popover closes and the focus is released while the
  // driver can still settle the result, and the environment goes last because everything else was
  // built inside it. The null checks cover the face not in use and the test that never calls
  // Present().
  void TearDown() override {
    if (popover) popover->Dismiss(false);
    if (presenter) presenter->ReleaseFocus();
    driver->Settle();
    popover.reset();
    if (keyboardPlace) keyboardPlace->Hide();
    keyboardPlace.reset();
    presenter.reset();
    picker.reset();
    driver.reset();
    window->Hide();
    root.reset();
    window.reset();
    env.reset();
  }

  // Presents a picker as its one user does.
  void Present(int current) {
    picker = ZRItemPickerViewController::Create(kKeys, current, Tablet());
    // The delegate is handed over as a weak reference, so the fixture's own pointer is what keeps
    // it alive to receive reports.
    picker->SetDelegate(platform::Weak<ZRItemPickerViewControllerDelegate>(chosen));
    if (Tablet()) {
      auto stack = platform::ui::NavigationStack::Create(picker);
      stack->SetBarHidden(true, false);
      popover = platform::ui::Popover::Create(stack);
      ASSERT_TRUE(popover->PresentFromRect(platform::Rect(20, 100, 100, 30), root, 1 | 2, false));
    } else {
      presenter = platform::Make<Presenter>();
      presenter->SetFrame(platform::Rect(0, 0, 100, 100));
      // Both views must be in place before TakeFocus(), since the presenter's overrides just
      // return these members.
      presenter->panel = picker->PickerView();
      presenter->accessory = picker->PickerToolbar();
      root->AddChild(presenter);
      ASSERT_TRUE(presenter->TakeFocus());
    }
    driver->Settle();
  }

  // Where the system shows a responder's input views: the accessory over
  // the panel, in the keyboard's frame.
  void ShowInputViews() {
    // The accessory keeps its height and gets the full width, and the panel takes what is left.
    // With the 40 high toolbar, the wheel starts at y = 40 and is 40 shorter than the keyboard's
    // frame.
    const platform::Rect frame = platform::ui::Keyboard::Shared()->Frame();
    keyboardPlace = platform::ui::Window::Create();
    keyboardPlace->SetFrame(frame);
    // One level above the main window, so the input views lie over its content.
    keyboardPlace->SetLevel(window->Level() + 1);
    const double top = presenter->accessory->Frame().height;
    presenter->accessory->SetFrame(platform::Rect(0, 0, frame.width, top));
    presenter->panel->SetFrame(platform::Rect(0, top, frame.width, frame.height - top));
    keyboardPlace->AddChild(presenter->accessory);
    keyboardPlace->AddChild(presenter->panel);
    keyboardPlace->Show();
    driver->Settle();
  }

  std::unique_ptr<testing_support::ui::TestEnvironment> env;
  std::shared_ptr<platform::ui::Window> keyboardPlace;
  std::unique_ptr<testing_support::ui::Driver> driver;
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  std::shared_ptr<Chosen> chosen;
  std::shared_ptr<ZRItemPickerViewController> picker;
  std::shared_ptr<platform::ui::Popover> popover;
  std::shared_ptr<Presenter> presenter;
};

TEST_P(ItemPickerTest, ShowsTheCurrentItemAndReportsTheChoice) {
  Present(2);
  if (Tablet()) {
    EXPECT_EQ(picker->PreferredContentSize(), (platform::Size{200, 220}));
    // The inner parentheses shield the comma in IndexPath{0, 2}, because the macro would otherwise
    // split its arguments there; braces don't protect it.
    EXPECT_EQ(picker->List()->SelectedRows(), std::vector<IndexPath>{(IndexPath{0, 2})});
    // The current item again still reports; then another one.
    ASSERT_TRUE(driver->TapRow(*picker->List(), IndexPath{0, 2}));
    ASSERT_TRUE(driver->TapRow(*picker->List(), IndexPath{0, 4}));
    EXPECT_EQ(chosen->items, (std::vector<std::string>{"C", "E"}));
    EXPECT_EQ(picker->PickerView(), nullptr);
    return;
  }
  auto wheel = picker->PickerView();
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->SelectedRow(0), 2);
  ASSERT_TRUE(platform::ui::Keyboard::Shared()->IsVisible()) << "the wheel takes the keyboard's place";
  ShowInputViews();
  ASSERT_EQ(picker->PickerToolbar()->Items().size(), 2u);
  EXPECT_EQ(picker->PickerToolbar()->Frame().height, 40);
  // Turning the wheel reports nothing; Done reports the row it rests on.
  wheel->SelectRow(4, 0, true);
  driver->Settle();
  // Converting to a null view gives coordinates within the wheel's window, so that window's origin
  // is added to reach the point the driver has to touch.
  platform::Rect shown = wheel->Convert(wheel->Bounds(), nullptr);
  shown.x += keyboardPlace->Frame().x;
  shown.y += keyboardPlace->Frame().y;
  // The wheel starts on row 4, the last one, so a downward drag of 80 has earlier rows to turn to.
  driver->Drag({shown.MidX(), shown.MidY()}, {shown.MidX(), shown.MidY() + 80}, 0.5);
  driver->Settle();
  EXPECT_EQ(chosen->items, std::vector<std::string>{});
  // Read back instead of assumed, as the drag alone doesn't fix an exact row.
  const int resting = wheel->SelectedRow(0);
  // These two checks also guard the kKeys lookup below: a negative row would index outside the
  // vector, and a row still at 4 would mean that the drag had no effect.
  ASSERT_GE(resting, 0);
  ASSERT_LT(resting, 4) << "the drag turned the wheel back";
  ASSERT_TRUE(driver->TapBarItem("Done"));
  EXPECT_EQ(chosen->items, std::vector<std::string>{kKeys[resting]});
}

TEST_P(ItemPickerTest, ACurrentIndexOutsideTheListSelectsNothing) {
  // Starts capturing before Present(), so that a message logged while the picker is being created
  // or shown is caught.
  testing_support::LogCapture log;
  Present(9);
  if (Tablet()) {
    EXPECT_EQ(picker->List()->SelectedRows(), std::vector<IndexPath>{});
  } else {
    // The list can have an empty selection, but the wheel still answers with a row, here the
    // first.
    EXPECT_EQ(picker->PickerView()->SelectedRow(0), 0);
  }
  std::string said;
  // Joined into one string so that a failure prints the whole log.
  for (const std::string& line : log.Lines()) said += line + "\n";
  EXPECT_NE(said.find("current index 9 is outside its 5 items"), std::string::npos) << said;
}

// Builds the controller directly, without Present(), so that no popover or presenter holds on to
// it and the reset below can release it.
TEST_P(ItemPickerTest, TheControllerKeepsItsOwnCopyAndLetsGoOfItsWheel) {
  std::vector<std::string> items = {"x", "y"};
  auto controller = ZRItemPickerViewController::Create(items, 1, Tablet());
  // Emptying the source vector after creation would show through Items() if the controller merely
  // referred to it.
  items.clear();
  EXPECT_EQ(controller->Items(), (std::vector<std::string>{"x", "y"}));
  if (Tablet()) return;
  // These local pointers let the wheel and toolbar outlive the controller, which is the state the
  // last checks look at.
  auto wheel = controller->PickerView();
  auto toolbar = controller->PickerToolbar();
  controller.reset();
  EXPECT_EQ(toolbar->Items().size(), 0u);
  wheel->ReloadAll();  // no source: no rows, no crash
  EXPECT_EQ(wheel->RowCount(0), 0);
}

// Runs each test once per face, six runs in all, and the lambda turns the parameter into a
// readable suffix: false becomes "Phone", true "Tablet".
INSTANTIATE_TEST_SUITE_P(Idioms, ItemPickerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tablet" : "Phone"; });

}  // namespace
}  // namespace talvo
