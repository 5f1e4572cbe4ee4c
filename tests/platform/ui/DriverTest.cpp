/*
 * Checks the test driver itself: finding views across windows, tapping only what a finger could
 * really reach, answering alerts by button title, and stepping the application through its
 * lifecycle. Real views, gestures and alerts serve as targets, so a driver call's return value can
 * be compared with what actually happened to them.
 */
#include "testing/ui/Driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/AlertDialog.h"
#include "platform/ui/TapGesture.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// A type of its own, so that FindAll can pick these out from plain views.
class Marker : public View {
 protected:
  Marker() = default;
  friend struct platform::ObjectAccess;
};

class DriverTest : public UiTest {};

TEST_F(DriverTest, FindersWalkEveryShownWindow) {
  auto a = View::Create(Rect(0, 0, 10, 10));
  a->SetTestId("a");
  auto b = Make<Marker>();
  b->SetAccessibilityLabel("Reload");
  a->AddChild(b);
  window->AddChild(a);
  auto other = Window::Create();
  other->Show();
  auto c = Make<Marker>();
  other->AddChild(c);
  EXPECT_EQ(driver.Find("a"), a);
  EXPECT_EQ(driver.Find("missing"), nullptr);
  EXPECT_EQ(driver.FindByLabel("Reload"), b);
  // The result follows window order, the fixture's window before the one shown later.
  EXPECT_EQ(driver.FindAll<Marker>(), (std::vector<std::shared_ptr<Marker>>{b, c}));
  // Only b and c have no children: a holds b, and both windows hold a view.
  EXPECT_EQ(driver.FindWhere([](const View& v) { return v.Children().empty(); }).size(), 2u);
  EXPECT_NE(driver.DescribeTree().find("id=a"), std::string::npos);
  other->Hide();
}

TEST_F(DriverTest, TapOnFailsWhenSomethingCoversTheView) {
  auto target = View::Create(Rect(0, 0, 100, 100));
  auto tap = TapGesture::Create();
  int taps = 0;
  tap->AddAction([&](Gesture&) { ++taps; });
  target->AddGesture(tap);
  window->AddChild(target);
  EXPECT_TRUE(driver.TapOn(*target));
  EXPECT_EQ(taps, 1);
  // Covers 25 to 75 on both axes, and so the target's centre at (50, 50), while its edges stay
  // visible.
  auto cover = View::Create(Rect(25, 25, 50, 50));
  window->AddChild(cover);
  std::string why;
  EXPECT_FALSE(driver.TapOn(*target, &why));
  EXPECT_NE(why.find("platform::ui::View"), std::string::npos) << why;
  EXPECT_EQ(taps, 1);
  // Only the visible part counts: a view half outside its clipping parent.
  cover->RemoveFromParent();
  auto clip = View::Create(Rect(200, 0, 100, 100));
  clip->SetClipsChildren(true);
  auto half = View::Create(Rect(50, 0, 100, 100));
  clip->AddChild(half);
  window->AddChild(clip);
  // In the window half spans x 250 to 350 and clip ends at 300, so 250 to 300 shows and its middle
  // is 275; the unclipped centre would be 300.
  EXPECT_EQ(driver.VisibleCenter(*half), (Point{275, 50}));
  EXPECT_TRUE(driver.TapOn(*half));
}

TEST_F(DriverTest, AlertsAreSeenAndAnswered) {
  std::vector<std::string> shown;
  driver.WhenAlertShown([&](AlertDialog& alert) { shown.push_back(alert.Title()); });
  auto alert = AlertDialog::Create("Leave page?");
  alert->AddButton("Cancel");
  alert->AddButton("OK");
  alert->Show();
  driver.Frame();
  EXPECT_EQ(shown, (std::vector<std::string>{"Leave page?"}));
  // An unknown title leaves the alert up, which is why OK can still be tapped next.
  EXPECT_FALSE(driver.TapAlertButton("Maybe"));
  EXPECT_TRUE(driver.TapAlertButton("OK"));
  EXPECT_FALSE(alert->Visible());
  // The alert is gone, so the same title no longer finds a button.
  EXPECT_FALSE(driver.TapAlertButton("OK"));
}

TEST_F(DriverTest, LifecycleStepsReachTheApplication) {
  auto app = Application::Shared();
  app->Launch();
  driver.Background();
  EXPECT_EQ(app->State(), ApplicationState::kBackground);
  driver.Foreground();
  EXPECT_EQ(app->State(), ApplicationState::kActive);
  driver.MemoryWarning();
  EXPECT_TRUE(driver.Settle());
}

}  // namespace
}  // namespace platform::ui
