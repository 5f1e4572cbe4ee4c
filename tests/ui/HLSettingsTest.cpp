/*
 * Checks the setting objects, the pages that show them as rows, and the model that joins them to
 * preferences, the client configuration and the wallpaper files. Cases on the first fixture build
 * settings by hand, put them on a page and follow a change from the cell through the setting to
 * its delegate, the stored key and the analytics hooks. Cases on the second fixture build the
 * whole model over folders in the data root, with recording objects in place of the engine client
 * and its helpers. Options, factories and planted files have to be in place before the model is
 * made, since it reads them while being built. Thumbnails are made in the background, so tests
 * wait for them before they remove folders or end.
 */
#include "ui/Settings/HLSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "clientlib/TalvoClientConfig.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/NavigationStack.h"
#include "platform/ui/Window.h"
#include "tests/clientlib/AppFixture.h"
#include "tests/platform/ui/DeviceUiTest.h"
#include "tests/ui/SettingsTestBookmarks.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Bookmark/HLAppBookmarkManager.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Browser/HLBrowserViewController.h"
#include "clientlib/TalvoNetworkSpeedView.h"
#include "remote/context/RxContext.h"
#include "ui/Favicon/HLFaviconCacheManager.h"
#include "ui/History/HLBrowsingHistoryManager.h"
#include "ui/Search/HLSearchHistory.h"
#include "ui/Search/HLUrlShortcutManager.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Settings/HLSettingCells.h"
#include "ui/Utility/HLAnalytics.h"

namespace talvo {
namespace {

using platform::Value;
using platform::ui::IndexPath;
using platform::ui::ListCell;
using platform::ui::Picture;

// Runs the script from a temporary file and returns all it printed. The exit status is dropped, so
// a caller learns of a failing script from the traceback in the text or from a result file that
// isn't there.
std::string RunPython(const std::string& script) {
  std::string out;
  // mkstemp writes the real name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/talvo-settings-py-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return out;
  // After a short write the run still goes ahead and its output is appended behind this note, so a
  // comparison with the exact expected text fails.
  if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) out = "short write";
  close(fd);
  // The timeout ends a hanging interpreter after 60 seconds. A pipe opened for reading carries
  // standard output, so errors are redirected into it to reach the caller.
  FILE* pipe = popen(("timeout 60 /usr/bin/python3 " + std::string(path) + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the interpreter to end, so files the script saves are complete on return. The
  // script is unlinked after that because the interpreter opens it by name.
  pclose(pipe);
  unlink(path);
  return out;
}

// A JPEG file of w x h pixels made by python3-pil: the left half red, the
// right half blue, the bottom quarter green.
void MakeJpeg(const std::string& path, int w, int h) {
  // The sizes are computed here and pasted into the script as plain numbers. For 64 x 48, rows
  // from 36 down are green, and above them columns 0 to 31 are red and 32 to 63 blue. JPEG is
  // lossy even at quality 95, so callers compare these pixels with thresholds rather than exact
  // values.
  std::string out = RunPython(
      "from PIL import Image\n"
      "im = Image.new(\"RGB\", (" + std::to_string(w) + ", " + std::to_string(h) + "), (255, 0, 0))\n"
      "px = im.load()\n"
      "for y in range(" + std::to_string(h) + "):\n"
      "  for x in range(" + std::to_string(w) + "):\n"
      "    px[x, y] = (0, 200, 0) if y >= " + std::to_string(h * 3 / 4) + " else ((255, 0, 0) if x < " +
      std::to_string(w / 2) + " else (0, 0, 255))\n"
      "im.save(\"" + path + "\", quality=95)\n");
  // A fatal assertion leaves just this helper, not the test that called it, and it needs a
  // function returning void. The script's output is the failure message.
  ASSERT_TRUE(std::filesystem::exists(path)) << out;
}

// Pixel (x, y) of a picture as r, g, b (0-255).
std::array<int, 3> PixelAt(const Picture& picture, int x, int y) {
  // x and y are in pixels, not points, and must lie inside the image: callers with a scaled
  // picture multiply by its scale first.
  const platform::Image& image = *picture.Image();
  // A row is stepped over by BytesPerRow, which can be more than four bytes times the width. The
  // casts come before the multiplications so that the offset is computed in size_t.
  const uint8_t* p = image.Data() + static_cast<size_t>(y) * image.BytesPerRow() + static_cast<size_t>(x) * 4;
  // The bytes of a pixel lie in the order blue, green, red, so they are turned round here.
  return {p[2], p[1], p[0]};
}

// One delegate for three kinds of settings, which counts the calls it gets. Tests hand it over
// through WeakFrom and hold the shared pointer themselves until they end.
class Recorder : public platform::Object,
                 public HLToggleSwitchSettingDelegate,
                 public HLImageValueSettingDelegate,
                 public HLButtonSettingDelegate {
 public:
  int toggles = 0, confirms = 0, didChange = 0;
  // While true, every wish to change an image value is answered with no, and the setting is
  // expected to keep its old value.
  bool refuse = false;
  platform::AnswerFlag OnToggleSwitchSettingValueChanged(HLToggleSwitchSetting&) override {
    ++toggles;
    return platform::AnswerFlag::Answered();
  }
  void OnButtonSettingConfirmAction(HLButtonSetting&) override { ++confirms; }
  platform::Answer<bool> OnImageValueSettingWillChangeValueTo(HLImageValueSetting&, const Value&) override {
    // Asked before the value is stored. The matching did-change call follows when the answer was
    // yes, which is why a refused change leaves didChange at 0.
    return !refuse;
  }
  platform::AnswerFlag OnImageValueSettingDidChangeValue(HLImageValueSetting&) override {
    ++didChange;
    return platform::AnswerFlag::Answered();
  }
};

// Setting objects and pages on both devices, with empty preferences in the
// test's data root.
class HLSettingObjectsTest : public platform::ui::DeviceUiTest {
 protected:
  void SetUp() override {
    DeviceUiTest::SetUp();
    // Both hooks write "label@screen", so one tap can be checked as one string. A row labelled "A
    // label" gives "A label@HLSetting" here and "A label@" in the usage list, where the screen is
    // empty.
    HLAnalytics::SharedInstance()->SetWebAnalytics(
        [this](const std::string& label, const std::string& screen) { events.push_back(label + "@" + screen); });
    HLAnalytics::SharedInstance()->SetUsageAnalytics(
        [this](const std::string& label, const std::string& screen) { usage.push_back(label + "@" + screen); });
  }
  void TearDown() override {
    // The page leaves the window and the pending work runs while window and driver still exist;
    // the base fixture is taken down after that.
    window->SetRootController(nullptr);
    driver.Settle();
    DeviceUiTest::TearDown();
  }
  // Puts the groups on a menu page inside a navigation stack and lets the window settle, so that
  // the list has its rows when the test asks for cells. Group i becomes section i, and hidden
  // settings get no row.
  std::shared_ptr<HLSettingMenuController> Show(HLSettingGroups groups) {
    auto page = HLSettingMenuController::Create(std::move(groups));
    window->SetRootController(platform::ui::NavigationStack::Create(page));
    driver.Settle();
    return page;
  }
  // Filled by the web hook and the usage hook in the order of the calls.
  std::vector<std::string> events, usage;
};

// Two settings made with the same key share one stored value, so what one writes the other reads.
TEST_P(HLSettingObjectsTest, DefaultsStoredOnceAndResetTellsNobody) {
  auto prefs = platform::Preferences::Standard();
  auto first = HLToggleSwitchSetting::Create("T", true);
  // Creating the setting is enough to store its default.
  EXPECT_TRUE(prefs->Contains("T"));
  auto recorder = platform::Make<Recorder>();
  first->SetDelegate(platform::WeakFrom<HLToggleSwitchSettingDelegate>(recorder));
  first->SetOn(false);
  EXPECT_EQ(recorder->toggles, 1);
  // The default is true again, but the key already holds false, and a stored value wins over the
  // default.
  auto second = HLToggleSwitchSetting::Create("T", true);
  EXPECT_FALSE(second->IsOn());
  // Reset puts the default back into the store, so the second object reads true as well. The
  // delegate isn't told, and its count stays at 1.
  first->Reset();
  EXPECT_TRUE(second->IsOn());
  EXPECT_EQ(recorder->toggles, 1);
  // Written through: a fresh reader of the file sees the value.
  platform::Preferences reread(prefs->Path());
  EXPECT_TRUE(reread.GetBool("T"));
}

// Follows a tap from the switch to the setting, its delegate and the analytics, then fills the
// same cell for another setting to see that the old tie is cut.
TEST_P(HLSettingObjectsTest, ToggleRowsAndRecycledCells) {
  auto recorder = platform::Make<Recorder>();
  auto a = HLToggleSwitchSetting::Create("A", false);
  auto b = HLToggleSwitchSetting::Create("B", false);
  a->SetLabelForGA("A label");
  // Both settings report to the same recorder, so its counter can't tell them apart; their stored
  // states do.
  for (const auto& s : {a, b}) s->SetDelegate(platform::WeakFrom<HLToggleSwitchSettingDelegate>(recorder));
  auto group = HLSettingGroup::Create();
  // Just a gets a row. b is put into a's cell by hand further down, as a recycling list would do.
  group->AddSetting(a);
  auto page = Show({group});
  auto cell = std::dynamic_pointer_cast<HLToggleSwitchSettingCell>(page->List()->CellAt({0, 0}));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->AccessibilityLabel(), "Setting A label");
  // The user's tap on the switch.
  std::string why;
  // The layout gives the switch its final frame before the driver aims the tap at it.
  cell->LayoutNow();
  ASSERT_TRUE(driver.TapOn(*cell->SwitchControl(), &why)) << why;
  driver.Settle();
  EXPECT_TRUE(cell->SwitchControl()->On());
  EXPECT_TRUE(a->IsOn());
  EXPECT_EQ(recorder->toggles, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"A label@HLSetting"}));
  EXPECT_EQ(usage, (std::vector<std::string>{"A label@"}));
  // From code: the switch follows.
  a->SetOn(false);
  EXPECT_FALSE(cell->SwitchControl()->On());
  // The same cell filled for b reports to b only.
  b->ReuseCell(*cell);
  cell->SwitchControl()->SetOn(true);
  // The switch is set from code, so the action that a finger would cause is sent by hand.
  cell->SwitchControl()->SendActions(platform::control_event::kValueChanged);
  EXPECT_TRUE(b->IsOn());
  EXPECT_FALSE(a->IsOn());
  // b has no analytics label: nothing more is logged; nor for a skipping one.
  a->SetSkipGoogleAnalytics(true);
  a->ReuseCell(*cell);
  cell->SwitchControl()->SetOn(true);
  cell->SwitchControl()->SendActions(platform::control_event::kValueChanged);
  EXPECT_TRUE(a->IsOn());
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(usage.size(), 1u);
}

// The shared browser screen presents over whatever page is topmost in the window, starting from
// its root controller.
TEST_P(HLSettingObjectsTest, BrowserScreenViewAndPresentation) {
  auto browser = HLBrowserViewController::SharedInstance();
  // Without a root controller the window is the screen's view.
  EXPECT_EQ(browser->BrowserView(), std::static_pointer_cast<platform::ui::View>(window));
  // With no root there is no page to present from, so the call answers false.
  EXPECT_FALSE(browser->PresentViewController(platform::ui::ViewController::Create(), false));
  auto root = platform::ui::ViewController::Create();
  window->SetRootController(root);
  EXPECT_EQ(browser->BrowserView(), root->GetView());
  // Modal pages stack: the second over the first.
  auto first = platform::ui::ViewController::Create();
  auto second = platform::ui::ViewController::Create();
  bool done = false;
  // The animated presentation reports its end through the callback, which has run once the driver
  // has settled.
  EXPECT_TRUE(browser->PresentViewController(first, true, [&] { done = true; }));
  driver.Settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(root->Presented(), first);
  // The root already shows the first page, so the second has to go over the first, which becomes
  // its presenter.
  EXPECT_TRUE(browser->PresentViewController(second, false));
  EXPECT_EQ(first->Presented(), second);
  EXPECT_EQ(browser->PresentingController(), second);
  // A page that is already up is refused.
  EXPECT_FALSE(browser->PresentViewController(second, false));
  // Dismissing from the root takes down what is stacked on it, so one call clears both pages from
  // the root.
  root->Dismiss(false);
  EXPECT_FALSE(root->Presented());
}

// Selecting the button either confirms at once or hands back a question to show: an alert on a
// tablet, an action sheet on a phone.
TEST_P(HLSettingObjectsTest, ButtonConfirmsByDevice) {
  auto recorder = platform::Make<Recorder>();
  auto button = HLButtonSetting::Create();
  button->SetTitle("Do");
  button->SetDelegate(platform::WeakFrom<HLButtonSettingDelegate>(recorder));
  button->SetShowAlert(false);
  // Without a question the delegate is told inside this call, and the empty action says that there
  // is nothing to show.
  EXPECT_TRUE(button->DidSelectAction().Empty());
  EXPECT_EQ(recorder->confirms, 1);
  button->SetShowAlert(true);
  // This call just builds the question. The confirmation waits for Clicked, and the confirming
  // button has index 1 in the alert but index 0 in the sheet.
  HLSettingAction action = button->DidSelectAction();
  if (Tablet()) {
    ASSERT_TRUE(action.alert);
    EXPECT_EQ(action.alert->ButtonTitle(1), "Do");
    // The other button leaves the count at 1, the confirmation from the first part of the test.
    button->Clicked(*action.alert, 0);
    EXPECT_EQ(recorder->confirms, 1);
    button->Clicked(*action.alert, 1);
  } else {
    ASSERT_TRUE(action.sheet);
    EXPECT_EQ(action.sheet->ButtonTitle(0), "Do");
    // The sheet's order is the reverse of the alert's: index 1 here is the button that doesn't
    // confirm.
    button->Clicked(*action.sheet, 1);
    EXPECT_EQ(recorder->confirms, 1);
    button->Clicked(*action.sheet, 0);
  }
  // One direct confirmation and one through the question.
  EXPECT_EQ(recorder->confirms, 2);
}

TEST_P(HLSettingObjectsTest, ButtonImageCentredIn45) {
  const double scale = platform::CurrentDeviceProfile().screenScale;
  // The source is 20 x 30 points at the device's scale. Centred in 45 x 45 it starts at (45 - 20)
  // / 2 = 12.5 and (45 - 30) / 2 = 7.5.
  auto context = platform::ui::DrawingContext::Begin({20, 30}, false, scale);
  context->Context().SetFillColor(platform::Color(1, 0, 0, 1));
  context->Context().FillRect({0, 0, 20, 30});
  auto button = HLButtonSetting::CreateWithIndicatorImage(Picture(context->TakeImage(), scale));
  const Picture& image = button->Image();
  EXPECT_EQ(image.PointSize().width, 45);
  EXPECT_EQ(image.PointSize().height, 45);
  // Red from (12.5, 7.5) to (32.5, 37.5); transparent outside.
  auto inside = PixelAt(image, static_cast<int>(13 * scale), static_cast<int>(8 * scale));
  EXPECT_EQ(inside[0], 255);
  // Offset 3 is the alpha byte of the first pixel in the row 5 points down, which is left of 12.5
  // and above 7.5.
  EXPECT_EQ(image.Image()->Data()[static_cast<size_t>(5 * scale) * image.Image()->BytesPerRow() + 3], 0);
  EXPECT_TRUE(button->IndicatorImage());
  // An empty picture also takes the indicator away.
  button->SetImage({});
  EXPECT_FALSE(button->IndicatorImage());
}

// Counts the change notices through list, picture and value changes. Lists are compared by
// identity and not by content, so handing in the held list again is silent while an equal copy
// posts.
TEST_P(HLSettingObjectsTest, ImageValueChangesAndNotices) {
  testing_ui::NoticeLog log({HLImageValueSetting::kChanged});
  auto setting = HLImageValueSetting::Create("I", Value(0));
  auto recorder = platform::Make<Recorder>();
  setting->SetDelegate(platform::WeakFrom<HLImageValueSettingDelegate>(recorder));
  auto values = std::make_shared<const std::vector<Value>>(std::vector<Value>{Value(0), Value(1)});
  setting->SetValues(values);
  EXPECT_EQ(log.Count(HLImageValueSetting::kChanged), 1u);
  // The same shared list as before: the count stays at 1.
  setting->SetValues(values);
  EXPECT_EQ(log.Count(HLImageValueSetting::kChanged), 1u);
  setting->SetValues(std::make_shared<const std::vector<Value>>(*values));
  EXPECT_EQ(log.Count(HLImageValueSetting::kChanged), 2u);
  // The same for the pictures: the held list posts nothing, an equal copy
  // posts.
  auto images = std::make_shared<const std::vector<HLImageOption>>(
      std::vector<HLImageOption>{HLImageOption(std::string("zero")), HLImageOption(std::string("one"))});
  setting->SetImages(images);
  // GetImages returns the list the setting holds, so the count moves by one for the two calls
  // together, from 2 to 3.
  setting->SetImages(setting->GetImages());
  EXPECT_EQ(log.Count(HLImageValueSetting::kChanged), 3u);
  setting->SetImages(std::make_shared<const std::vector<HLImageOption>>(*images));
  EXPECT_EQ(log.Count(HLImageValueSetting::kChanged), 4u);
  recorder->refuse = true;
  // The delegate refuses: the value stays 0, the did-change call isn't made and no notice goes
  // out.
  setting->SetValue(Value(1));
  EXPECT_EQ(setting->GetValue(), Value(0));
  EXPECT_EQ(recorder->didChange, 0);
  EXPECT_EQ(log.Count(HLImageValueSetting::kChanged), 4u);
  recorder->refuse = false;
  // Accepted: one did-change call and one notice, the fifth.
  setting->SetValue(Value(1));
  EXPECT_EQ(setting->GetValue(), Value(1));
  EXPECT_EQ(recorder->didChange, 1);
  EXPECT_EQ(log.Count(HLImageValueSetting::kChanged), 5u);
}

// Each name goes through all three lookups, although it belongs to one table. A name that a table
// doesn't know gives its default, which is 0 for capitalization, 0 for correction and 1 for the
// keyboard: "Words" gives 1, 0, 1 and the unknown "Other" gives 0, 0, 1.
TEST_P(HLSettingObjectsTest, KeyboardNameTables) {
  struct Case {
    const char* name;
    int capitalization, correction, keyboard;
  };
  const Case cases[] = {{"None", 0, 0, 1},       {"Words", 1, 0, 1},  {"Sentences", 2, 0, 1},
                        {"AllCharacters", 3, 0, 1}, {"Yes", 0, 2, 1}, {"No", 0, 1, 1},
                        {"Alphabet", 0, 0, 1},   {"NumbersAndPunctuation", 0, 0, 2}, {"URL", 0, 0, 3},
                        {"NumberPad", 0, 0, 4},  {"EmailAddress", 0, 0, 7}, {"Other", 0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HLTextFieldSetting::AutocapitalizationType(c.name), c.capitalization);
    EXPECT_EQ(HLTextFieldSetting::AutocorrectionType(c.name), c.correction);
    EXPECT_EQ(HLTextFieldSetting::KeyboardType(c.name), c.keyboard);
  }
}

// Checks which settings become rows and then the exact frames inside the cells. The frames are
// worked out from the caption's measured width, so the test doesn't depend on a font's metrics.
TEST_P(HLSettingObjectsTest, RowLayoutAndGroups) {
  auto label = HLLabelSetting::Create("L", "value");
  label->SetTitle("Caption");
  // This setting gets no title, and its value label is expected to take the whole row.
  auto empty = HLLabelSetting::Create("E", "whole");
  auto toggle = HLToggleSwitchSetting::Create("T", true);
  toggle->SetTitle("Switch");
  auto field = HLTextFieldSetting::Create("F", "text");
  field->SetTitle("Field");
  auto hidden = HLToggleSwitchSetting::Create("H", true);
  hidden->SetHidden(true);
  // The key is used a second time. Both settings keep their rows, but a lookup by key finds the
  // one added first.
  auto duplicate = HLLabelSetting::Create("L", "other");
  // A row with an accessory (a disclosure arrow) gets 12 points more.
  auto multi = HLMultiValueSetting::Create("M", Value(1));
  multi->SetTitle("Choice");
  multi->SetTitles({"One"});
  multi->SetValues({Value(1)});
  auto group = HLSettingGroup::Create();
  for (const auto& s :
       std::vector<std::shared_ptr<HLSetting>>{label, empty, toggle, field, hidden, duplicate, multi}) {
    group->AddSetting(s);
  }
  EXPECT_EQ(group->SettingForKey("L"), label);
  EXPECT_EQ(group->SettingForKey("nope"), nullptr);
  // Seven settings were added and one is hidden.
  EXPECT_EQ(group->VisibleSettings().size(), 6u);
  // A group whose settings are all hidden keeps its section, with no rows, so the sections still
  // match the group indexes.
  auto allHidden = HLSettingGroup::Create();
  allHidden->AddSetting(hidden);
  auto page = Show({group, allHidden});
  EXPECT_EQ(page->List()->RowCount(0), 6);
  EXPECT_EQ(page->List()->RowCount(1), 0);

  auto labelCell = std::dynamic_pointer_cast<HLLabelSettingCell>(page->List()->CellAt({0, 0}));
  ASSERT_TRUE(labelCell);
  // The layout is marked stale and run at once, so the frames read below don't depend on when the
  // window last laid the cell out.
  labelCell->InvalidateLayout();
  labelCell->LayoutNow();
  platform::Rect content = labelCell->ContentView()->Bounds();
  const double t = HLCaptionWidth(*labelCell->TextLabel());
  platform::Rect frame = labelCell->ValueLabel()->Frame();
  // With a caption 60 wide in a content of 300, the value starts at 76 and is 300 - 60 - 24 = 216
  // wide. It ends at 292, 8 points before the edge.
  EXPECT_DOUBLE_EQ(frame.x, t + 16);
  // The label is 25 high and sits one point below the middle: in a content 45 high, y is 10 + 1 =
  // 11.
  EXPECT_DOUBLE_EQ(frame.y, (content.height - 25) / 2 + 1);
  EXPECT_DOUBLE_EQ(frame.width, content.width - t - 24);
  EXPECT_EQ(labelCell->ValueLabel()->Text(), "value");
  // Indented by two levels of 10 points.
  labelCell->SetIndentationLevel(2);
  labelCell->InvalidateLayout();
  labelCell->LayoutNow();
  content = labelCell->ContentView()->Bounds();
  frame = labelCell->ValueLabel()->Frame();
  EXPECT_DOUBLE_EQ(frame.x, 20 + t + 16);
  EXPECT_DOUBLE_EQ(frame.width, content.width - t - 24 - 20);
  labelCell->SetIndentationLevel(0);
  auto wholeCell = std::dynamic_pointer_cast<HLLabelSettingCell>(page->List()->CellAt({0, 1}));
  ASSERT_TRUE(wholeCell);
  wholeCell->InvalidateLayout();
  wholeCell->LayoutNow();
  EXPECT_DOUBLE_EQ(wholeCell->ValueLabel()->Frame().x, 0);
  EXPECT_DOUBLE_EQ(wholeCell->ValueLabel()->Frame().width, wholeCell->ContentView()->Bounds().width);
  auto toggleCell = std::dynamic_pointer_cast<HLToggleSwitchSettingCell>(page->List()->CellAt({0, 2}));
  ASSERT_TRUE(toggleCell);
  toggleCell->InvalidateLayout();
  toggleCell->LayoutNow();
  content = toggleCell->ContentView()->Bounds();
  // In a content 300 wide the switch's centre lies at 300 - 68 + 32 = 264, that is 36 points from
  // the right edge.
  EXPECT_DOUBLE_EQ(toggleCell->SwitchControl()->Center().x, content.width - 68 + 32);
  EXPECT_DOUBLE_EQ(toggleCell->SwitchControl()->Center().y, content.height / 2);
  // The caption has to stop 72 points before the right edge, so that a long title doesn't run
  // under the switch.
  EXPECT_DOUBLE_EQ(toggleCell->TextLabel()->Frame().width, content.width - toggleCell->TextLabel()->Frame().x - 72);
  auto fieldCell = std::dynamic_pointer_cast<HLTextFieldSettingCell>(page->List()->CellAt({0, 3}));
  ASSERT_TRUE(fieldCell);
  fieldCell->InvalidateLayout();
  fieldCell->LayoutNow();
  content = fieldCell->ContentView()->Bounds();
  // The caption's own x is part of the sums for this cell, where the label row above counts from
  // 0.
  const double x = fieldCell->TextLabel()->Frame().x;
  const double tf = HLCaptionWidth(*fieldCell->TextLabel());
  frame = fieldCell->Field()->Frame();
  EXPECT_DOUBLE_EQ(frame.x, x + tf + 16);
  EXPECT_DOUBLE_EQ(frame.y, (content.height - 25) / 2 + 2);
  // Start and width add up to the content's width less 8, the same right margin as for the plain
  // value label.
  EXPECT_DOUBLE_EQ(frame.width, content.width - (x + tf) - 24);
  EXPECT_EQ(fieldCell->Field()->Text(), "text");
  // The hidden setting takes no row, so the seventh setting added is row 5.
  auto multiCell = std::dynamic_pointer_cast<HLLabelSettingCell>(page->List()->CellAt({0, 5}));
  ASSERT_TRUE(multiCell);
  multiCell->InvalidateLayout();
  multiCell->LayoutNow();
  content = multiCell->ContentView()->Bounds();
  const double tm = HLCaptionWidth(*multiCell->TextLabel());
  // For a caption of 60 in a content of 300 this is 228 instead of 216.
  EXPECT_DOUBLE_EQ(multiCell->ValueLabel()->Frame().width, content.width - tm - 24 + 12);
  // The title for the stored value, followed by a space.
  EXPECT_EQ(multiCell->ValueLabel()->Text(), "One ");

  // Hiding and reloading removes the row.
  toggle->SetHidden(true);
  // The number of rows is taken anew on a reload, so a change of the hidden state shows after this
  // call.
  page->List()->Reload();
  EXPECT_EQ(page->List()->RowCount(0), 5);
}

// Puts one setting of each kind listed below on a page and compares caption, detail text,
// accessory and font size of its cell with a table.
TEST_P(HLSettingObjectsTest, EveryRowKindFillsItsCell) {
  // 40 points at scale 1. The same width is looked for in the preview at the end of the test.
  auto context = platform::ui::DrawingContext::Begin({40, 40}, false, 1);
  const Picture swatch(context->TakeImage(), 1);
  // The value 1 stands second in the list of values, so the second picture, the swatch, is the one
  // to preview.
  auto preview = HLImageValueSetting::Create("IV", Value(1));
  preview->SetValues(std::make_shared<const std::vector<Value>>(std::vector<Value>{Value(0), Value(1)}));
  preview->SetImages(std::make_shared<const std::vector<HLImageOption>>(
      std::vector<HLImageOption>{HLImageOption(std::string("zero")), HLImageOption(swatch)}));
  preview->SetPreviewImage(true);
  auto noPreview = HLImageValueSetting::Create("IN", Value(1));
  // The button's picture is empty, so its image view should take no width.
  auto lonely = HLButtonSetting::CreateWithImage({});
  // What the row must show. An empty detail means that no detail text is compared, unless the cell
  // is a label cell, whose value label must then be empty.
  struct Case {
    std::shared_ptr<HLSetting> setting;
    std::string caption, detail;  // detail: the value label's or the detail text
    ListCell::Accessory accessory;
    double fontSize;
  };
  // 180 days after the date type's zero point, which the year expected below places at the start
  // of 2001. A day in the middle of the year stays in that year in any time zone.
  const platform::Date date{86400.0 * 180};
  const Case cases[] = {
      {HLLabelSetting::Create("KL", "value"), "Row", "value", ListCell::Accessory::kNone, 16},
      {HFELabelSetting::Create("KH", "black"), "Row", "black", ListCell::Accessory::kNone, 16},
      {HLNumberSetting::Create("KN", Value(42)), "Row", "42", ListCell::Accessory::kNone, 17},
      {HLDateSetting::Create("KD", date), "Row", "", ListCell::Accessory::kNone, 17},
      {HLDisplaySetting::DisplaySettingWithText("second line"), "\nsecond line", "", ListCell::Accessory::kNone, 12},
      {HLTableViewSetting::Create(), "Row", "", ListCell::Accessory::kDisclosure, 16},
      {lonely, "Row", "", ListCell::Accessory::kNone, 16},
      {preview, "Row", "", ListCell::Accessory::kNone, 16},
      {noPreview, "Row", "", ListCell::Accessory::kDisclosure, 16},
  };
  auto group = HLSettingGroup::Create();
  for (const Case& c : cases) {
    // The display row's caption comes from the text it was made with, so it gets no title here.
    if (!std::dynamic_pointer_cast<HLDisplaySetting>(c.setting)) c.setting->SetTitle("Row");
    c.setting->SetLabelForGA("ga");
    group->AddSetting(c.setting);
  }
  auto page = Show({group});
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.setting->ClassName());
    // None of these settings is hidden, so the row numbers equal the indexes in the table.
    auto cell = std::dynamic_pointer_cast<HLSideNavigationTableViewCell>(page->List()->CellAt({0, static_cast<int>(i)}));
    ASSERT_TRUE(cell);
    // The class name serves as reuse id, which keeps a cell of one kind from being handed to a
    // setting of another.
    EXPECT_EQ(cell->ReuseId(), c.setting->ClassName());
    EXPECT_EQ(cell->TextLabel()->Text(), c.caption);
    EXPECT_EQ(cell->TextLabel()->Font().size, c.fontSize);
    EXPECT_EQ(cell->AccessoryType(), c.accessory);
    EXPECT_EQ(cell->AccessibilityLabel(), "Setting ga");
    // Label cells show their value in a label of their own, the other cells in the detail label.
    if (auto label = std::dynamic_pointer_cast<HLLabelSettingCell>(cell)) {
      EXPECT_EQ(label->ValueLabel()->Text(), c.detail);
    } else if (!c.detail.empty()) {
      EXPECT_EQ(cell->DetailLabel()->Text(), c.detail);
    }
  }
  // The display row: a two-line caption; the date row: the date in the
  // medium date style (the year shows); black texts on the black label row;
  // no image, no image frame; the preview shows the current picture.
  auto display = page->List()->CellAt({0, 4});
  EXPECT_EQ(display->TextLabel()->Lines(), 2);
  auto dateCell = page->List()->CellAt({0, 3});
  EXPECT_NE(dateCell->DetailLabel()->Text().find("2001"), std::string::npos) << dateCell->DetailLabel()->Text();
  auto black = std::dynamic_pointer_cast<HFELabelSettingCell>(page->List()->CellAt({0, 1}));
  ASSERT_TRUE(black);
  EXPECT_EQ(black->ValueLabel()->TextColor(), platform::Color::Black());
  EXPECT_EQ(page->List()->CellAt({0, 6})->Image()->Frame().width, 0);
  auto previewCell = page->List()->CellAt({0, 7});
  ASSERT_TRUE(previewCell->AccessoryView());
  EXPECT_EQ(previewCell->AccessoryView()->Frame().width, 40);
}

// Covers the pages on which one of several values is picked: when a choice is stored, what a value
// outside the list does, and how pictures that arrive late fill their rows.
TEST_P(HLSettingObjectsTest, DetailPagesMarkAndSave) {
  auto multi = HLMultiValueSetting::Create("M", Value(1));
  multi->SetTitles({"One", "Two", "Three"});
  multi->SetValues({Value(1), Value(2), Value(3)});
  auto page = HLMultiValueDetailViewController::Create(multi);
  window->SetRootController(platform::ui::NavigationStack::Create(page));
  driver.Settle();
  // Two taps, of which the last counts. They move the mark, but the stored value is still 1 while
  // the page is up.
  ASSERT_TRUE(driver.TapRow(*page->List(), {0, 2}));
  ASSERT_TRUE(driver.TapRow(*page->List(), {0, 1}));
  driver.Settle();
  EXPECT_EQ(multi->GetValue(), Value(1));
  auto marked = std::dynamic_pointer_cast<HLSideNavigationTableViewCell>(page->List()->CellAt({0, 1}));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->AccessoryType(), ListCell::Accessory::kCheckmark);
  // Taking the page off the window is what saves the marked row: index 1, the value 2.
  window->SetRootController(nullptr);
  driver.Settle();
  EXPECT_EQ(multi->GetValue(), Value(2));
  // A stored value outside the values: no mark, nothing saved.
  multi->SetValue(Value(9));
  auto other = HLMultiValueDetailViewController::Create(multi);
  EXPECT_EQ(other->CurrentIndex(), -1);
  other->SaveValue();
  EXPECT_EQ(multi->GetValue(), Value(9));
  EXPECT_EQ(multi->ValueText(), " ");

  // An image page opened before its pictures exist shows blank rows that
  // fill in when the pictures come.
  auto image = HLImageValueSetting::Create("P", Value("a"));
  image->SetValues(std::make_shared<const std::vector<Value>>(std::vector<Value>{Value("a"), Value("")}));
  image->SetImages(std::make_shared<const std::vector<HLImageOption>>(
      std::vector<HLImageOption>{HLImageOption(), HLImageOption(std::string("Text row"))}));
  auto imagePage = HLImageValueDetailViewController::Create(image);
  window->SetRootController(platform::ui::NavigationStack::Create(imagePage));
  driver.Settle();
  auto blank = imagePage->List()->CellAt({0, 0});
  ASSERT_TRUE(blank);
  // The blank row already uses the image cell's id, so the picture can go into it later without a
  // change of kind.
  EXPECT_EQ(blank->ReuseId(), HLImageValueDetailViewController::kImageCellId);
  EXPECT_FALSE(blank->Image()->GetPicture());
  auto context = platform::ui::DrawingContext::Begin({10, 10}, false, 1);
  Picture made(context->TakeImage(), 1);
  // A new list replaces the held one, and the page that is already open has to show the picture
  // without being built again.
  image->SetImages(std::make_shared<const std::vector<HLImageOption>>(
      std::vector<HLImageOption>{HLImageOption(made), HLImageOption(std::string("Text row"))}));
  driver.Settle();
  auto filled = imagePage->List()->CellAt({0, 0});
  ASSERT_TRUE(filled);
  EXPECT_TRUE(filled->Image()->GetPicture());
  // The border of 4 is the mark of the selected row; the stored "a" is the first value.
  EXPECT_EQ(filled->Image()->Layer()->GetBorder().width, 4);
  EXPECT_EQ(filled->AccessibilityLabel(), "settings image detail 0");

  // Without update on select a tap leaves the mark on the stored value, and
  // leaving the page stores that value again.
  auto lazy = HLImageValueDetailViewController::Create(image);
  // With this off, the tap on row 1 must not move the index, which stays at 0 for the stored "a".
  lazy->SetUpdateOnSelect(false);
  window->SetRootController(platform::ui::NavigationStack::Create(lazy));
  driver.Settle();
  ASSERT_TRUE(driver.TapRow(*lazy->List(), {0, 1}));
  driver.Settle();
  EXPECT_EQ(lazy->CurrentIndex(), 0);
  EXPECT_EQ(image->GetValue(), Value("a"));
  auto still = lazy->List()->CellAt({0, 0});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Image()->Layer()->GetBorder().width, 4);
  // Leaving the page saves the value at the current index. Had the tap moved it, the empty value
  // of row 1 would be stored instead.
  window->SetRootController(nullptr);
  driver.Settle();
  EXPECT_EQ(image->GetValue(), Value("a"));
}

// Parameterized cases run just for the values they are instantiated with, so this line is what
// makes the tests above run.
TALVO_ON_BOTH_DEVICES(HLSettingObjectsTest);

// The model over a recording engine client, its files in the data root.
class HLSettingsModelTest : public platform::ui::DeviceUiTest {
 protected:
  // The factories and hooks come before any test body, so that whatever the model asks for is the
  // recording kind from its first use.
  void SetUp() override {
    DeviceUiTest::SetUp();
    ZRDownloadManager::SetFactory([](const std::string&) { return std::make_unique<RecordingDownloads>(); });
    platform::Singleton<ZRPasteboard>::SetFactory([] { return new RecordingPasteboard; });
    platform::Singleton<ZRVideoProxy>::SetFactory([] { return new RecordingVideoProxy; });
    // The fixture's own log is where the recording objects write. The pointer is shared by them
    // all and is cleared again in TearDown, before the vector goes.
    s_log = &log;
    ZRBrowserClientApp::Hooks hooks;
    // The test keeps the client under its concrete type to read its calls, while the app receives
    // the same object through its base type.
    hooks.clientFactory = [this](const quorvex::BrowserClientConfig& config, quorvex::BrowserClientDelegate* delegate) {
      client = quorvex::SmartPointer<RecordingBrowserClient>(new RecordingBrowserClient(config, delegate));
      return quorvex::SmartPointer<quorvex::BrowserClient>(client.get());
    };
    ZRBrowserClientApp::UseHooks(std::move(hooks));
    // Test pictures are saved straight into these folders, and the script that makes them doesn't
    // create folders.
    std::filesystem::create_directories(Docs());
    std::filesystem::create_directories(Caches());
    std::filesystem::create_directories(Bundle());
    testing_settings::UseBookmarkManagersIn(Docs(), Caches());
  }
  void TearDown() override {
    window->SetRootController(nullptr);
    driver.Settle();
    // IfExists doesn't make a model, so a test that ended before building one doesn't start one
    // here. For an existing model the thumbnail work has to end while its files are still there.
    if (auto model = platform::Singleton<HLSettings>::IfExists()) {
      ASSERT_TRUE(testing_ui::WaitFor([&] { return model->ThumbnailsIdle(); }));
    }
    ASSERT_TRUE(testing_ui::SharedIconCacheSettled());
    DeviceUiTest::TearDown();
    // Taking back the factory comes after the base teardown, so nothing that is taken down there
    // meets another kind of download manager.
    ZRDownloadManager::SetFactory(nullptr);
    s_log = nullptr;
  }
  // The three folders lie below the test's data root, apart from each other, so that added, cached
  // and shipped files can be told apart by their paths.
  std::string Docs() const { return env.DataRoot() + "/docs"; }
  std::string Caches() const { return env.DataRoot() + "/caches"; }
  std::string Bundle() const { return env.DataRoot() + "/bundle"; }
  // Sets the options first and the class name second, and then asks for the shared model. Without
  // a class name DefaultSetting answers null, and the model reads its folders from the options
  // while it is built.
  std::shared_ptr<HLSettings> Model() {
    HLSettings::Options options;
    options.documents = Docs();
    options.caches = Caches();
    options.bundle = Bundle();
    // Asked through a function, so a test can change the fixture's clientType and have the next
    // model see it.
    options.clientType = [this] { return clientType; };
    // Counts instead of ending the test process.
    options.crash = [this] { ++crashes; };
    // Notes each push with its state, for example "setShowTabList:NO".
    options.pushed = [this](const std::string& setter, const Value& value) {
      pushes.push_back(setter + (value.AsBool() ? "YES" : "NO"));
    };
    HLSettings::SetOptions(options);
    HLSettings::SetDefaultSettingClassName("HLSettings");
    return HLSettings::DefaultSetting();
  }
  // A model made again, as at the next start.
  std::shared_ptr<HLSettings> Restart() {
    if (auto model = platform::Singleton<HLSettings>::IfExists()) {
      EXPECT_TRUE(testing_ui::WaitFor([&] { return model->ThumbnailsIdle(); }));
    }
    return platform::Make<HLSettings>();
  }
  // The choices as text, in order. The empty string at the end of a wallpaper list is the row for
  // adding a picture.
  std::vector<std::string> Values(const std::shared_ptr<HLImageValueSetting>& setting) {
    std::vector<std::string> out;
    for (const Value& v : *setting->GetValues()) out.push_back(platform::Preferences::CoerceString(v));
    return out;
  }

  int clientType = 0;
  int crashes = 0;
  std::vector<std::string> pushes;
  std::vector<std::string> log;
  quorvex::SmartPointer<RecordingBrowserClient> client;
};

TEST_P(HLSettingsModelTest, FirstStartWritesEveryKey) {
  // No class name has been set yet, so there is no model to hand out.
  EXPECT_EQ(HLSettings::DefaultSetting(), nullptr);
  auto model = Model();
  ASSERT_TRUE(model);
  const std::string path = platform::Preferences::Standard()->Path();
  // The file is read by Python's plistlib, so the check covers what is really on the disk and not
  // what the preferences object remembers. Dates differ from run to run and are printed as a word.
  // repr keeps the types visible: False is a boolean, 0 a number.
  std::string out = RunPython(
      "import plistlib,sys\n"
      "d = plistlib.load(open(\"" + path + "\", \"rb\"))\n"
      "for k in sorted(d): print(k, repr(d[k]) if not hasattr(d[k], \"year\") else \"date\")\n");
  EXPECT_EQ(out,
            "HLColorTheme3 0\n"
            "HLDataSavingsSetting 'default'\n"
            "HLEnableBrowserConsoleLog False\n"
            "HLFirstLaunchDate date\n"
            "HLHomepageUrl ''\n"
            "HLMarkCompressedImagesSetting False\n"
            "HLMostVisitedBlackListUrlsSetting ''\n"
            "HLNewTab 1\n"
            "HLRenderingPolicy 0\n"
            "HLRequestDesktopSiteEnabled True\n"
            "HLRestoreTabsEnabled False\n"
            "HLShowDataUsageSetting False\n"
            "HLShowDiscoverGroup True\n"
            "HLShowFloatingMenuButton True\n"
            "HLShowKeyboardMouseButton True\n"
            "HLShowMemoryStatusSetting False\n"
            "HLShowNetworkSpeedSetting False\n"
            "HLShowRoundTripDelaySetting False\n"
            "HLShowSearchEngineBar True\n"
            "HLShowTabList False\n"
            "HLShowTalvoWorld True\n"
            "HLVersion ' ()'\n"
            "HLVisualEffectsEnabled True\n"
            "HLWallpaper ''\n");
  const platform::Date first = model->FirstLaunchDate()->GetDate();
  // The next start is placed one day later. The first launch date must stay, so it is written when
  // it isn't there yet and not at each start.
  testing_ui::SetFakeWallClock(first.seconds + 86400);
  auto next = Restart();
  EXPECT_EQ(next->FirstLaunchDate()->GetDate(), first);
  // "Show Discover" stays off the "View" page but readable.
  auto viewGroup = model->ViewSettingGroups().at(0);
  // Eight settings are in the group and seven of them visible: the hidden one has no row, but its
  // value can still be read by key.
  EXPECT_EQ(viewGroup->GetSettings().size(), 8u);
  EXPECT_EQ(viewGroup->VisibleSettings().size(), 7u);
  EXPECT_TRUE(model->Toggle("HLShowDiscoverGroup")->IsOn());
}

TEST_P(HLSettingsModelTest, CorruptPreferencesFileReadsDefaults) {
  // A damaged file from an earlier run: set aside, the defaults written anew.
  ASSERT_FALSE(platform::Singleton<platform::Preferences>::IfExists());
  const std::string path = platform::Preferences::StandardPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The text breaks off inside a tag. The temporary stream closes at the end of this statement, so
  // the bytes are on the disk before the model reads them.
  std::ofstream(path) << "<?xml version=\"1.0\"?><plist><dict><key>HLShowTabList</key><tr";
  auto model = Model();
  EXPECT_FALSE(model->Toggle("HLShowTabList")->IsOn());
  EXPECT_TRUE(model->Toggle("HLShowKeyboardMouseButton")->IsOn());
  EXPECT_EQ(model->CreateNewTabSetting()->GetValue(), Value(1));
  // The damaged content is kept under another name, so writing the defaults doesn't destroy it.
  EXPECT_TRUE(std::filesystem::exists(path + ".bad"));
  // A second reader of the same path shows that the new defaults reached the file.
  platform::Preferences reread(path);
  EXPECT_TRUE(reread.Contains("HLShowKeyboardMouseButton"));
}

// Pins the order of the steps in a change: the setting is stored, the notice goes out, and then
// the configuration is updated. An observer that needs the new state has to ask the setting.
TEST_P(HLSettingsModelTest, ViewToggleNoticeComesBeforeTheConfiguration) {
  auto model = Model();
  auto config = TalvoClientConfig::SharedInstance();
  EXPECT_TRUE(config->showKeyboardMouseButton);
  // Both start as the opposite of what is expected, so a notice that never comes fails the test
  // too.
  bool seenInConfig = false, seenInSetting = true;
  auto hub = platform::NotificationHub::Default();
  platform::Observation observation(hub, hub->Observe(nullptr, HLSettings::kSettingsChanged, model,
                                                      [&](const platform::Notification&) {
                                                        seenInConfig = config->showKeyboardMouseButton;
                                                        seenInSetting = model->Toggle("HLShowKeyboardMouseButton")->IsOn();
                                                      }));
  model->Toggle("HLShowKeyboardMouseButton")->SetOn(false);
  EXPECT_TRUE(seenInConfig);
  EXPECT_FALSE(seenInSetting);
  EXPECT_FALSE(config->showKeyboardMouseButton);
}

// For every toggle in the table: one change gives one notice and a stored value, and where a
// target is named, the state arrives there both at the start and on the change.
TEST_P(HLSettingsModelTest, TogglesPushWhereTheyShould) {
  // Stored states reach their switches when the model is built.
  auto prefs = platform::Preferences::Standard();
  // These differ from the defaults and are stored before the model exists, so the first comparison
  // in the loop shows that building the model pushes stored states.
  prefs->Set("HLShowRoundTripDelaySetting", true);
  prefs->Set("HLMarkCompressedImagesSetting", true);
  prefs->Set("HLShowTabList", true);
  auto model = Model();
  auto config = TalvoClientConfig::SharedInstance();
  struct Case {
    const char* key;
    std::function<bool()> pushed;  // none: the toggle only posts
  };
  const Case cases[] = {
      {"HLShowRoundTripDelaySetting", [] { return TalvoNetworkSpeedViewShowsRoundTripDelay(); }},
      {"HLMarkCompressedImagesSetting", [] { return quorvex::RxContext::Instance()->DrawMarkOnCompressedImages(); }},
      {"HLShowKeyboardMouseButton", [&] { return config->showKeyboardMouseButton; }},
      {"HLShowFloatingMenuButton", [&] { return config->showFloatingMenuButton; }},
      {"HLShowTabList", [&] { return config->showTabList; }},
      {"HLVisualEffectsEnabled", [&] { return config->visualEffectsEnabled; }},
      {"HLShowNetworkSpeedSetting", nullptr},
      {"HLShowMemoryStatusSetting", nullptr},
      {"HLShowDataUsageSetting", nullptr},
      {"HLEnableBrowserConsoleLog", nullptr},
      {"HLShowSearchEngineBar", nullptr},
      {"HLShowDiscoverGroup", nullptr},
      {"HLShowTalvoWorld", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto toggle = model->Toggle(c.key);
    ASSERT_TRUE(toggle);
    // Read and then flipped, so the table needs no column for toggles that start on or off.
    const bool before = toggle->IsOn();
    if (c.pushed) EXPECT_EQ(c.pushed(), before);
    // Made anew for each toggle, so its count starts at 0.
    testing_ui::NoticeLog notices({HLSettings::kSettingsChanged});
    toggle->SetOn(!before);
    EXPECT_EQ(notices.Count(HLSettings::kSettingsChanged), 1u);
    if (c.pushed) EXPECT_EQ(c.pushed(), !before);
    EXPECT_EQ(prefs->GetBool(c.key), !before);
  }
  // These two switches live outside the fixture's objects and would carry their state into later
  // tests.
  TalvoNetworkSpeedViewShowRoundTripDelay(false);
  quorvex::RxContext::Instance()->SetDrawMarkOnCompressedImages(false);
}

TEST_P(HLSettingsModelTest, CrashButtonAsksFirst) {
  auto model = Model();
  ASSERT_EQ(model->DebugSettingGroups().size(), 1u);
  auto button = std::dynamic_pointer_cast<HLButtonSetting>(model->DebugSettingGroups()[0]->GetSettings().at(0));
  ASSERT_TRUE(button);
  EXPECT_EQ(button->Title(), "Crash Talvo");
  // Selecting the button just asks. The counter moves when the confirming button is pressed, index
  // 1 in the alert and 0 in the sheet.
  HLSettingAction action = button->DidSelectAction();
  EXPECT_EQ(crashes, 0);
  if (Tablet()) {
    ASSERT_TRUE(action.alert);
    // The same question is the alert's message on a tablet but the sheet's title on a phone.
    EXPECT_EQ(action.alert->Message(), "Do you want to crash Talvo to test crash report.");
    button->Clicked(*action.alert, 1);
  } else {
    ASSERT_TRUE(action.sheet);
    EXPECT_EQ(action.sheet->Title(), "Do you want to crash Talvo to test crash report.");
    button->Clicked(*action.sheet, 0);
  }
  EXPECT_EQ(crashes, 1);
}

// Two things that change stored values from outside the settings pages: the edition, read when a
// model is made, and the notice about Flash quality.
TEST_P(HLSettingsModelTest, EditionAndQualityNotices) {
  auto model = Model();
  // 0 is a choice of the user's. With the other client type the next start puts it back to 1.
  model->CreateNewTabSetting()->SetValue(Value(0));
  clientType = HLSettings::kVennorClientType;
  auto next = Restart();
  EXPECT_EQ(next->CreateNewTabSetting()->GetValue(), Value(1));
  auto hub = platform::NotificationHub::Default();
  platform::Dictionary text;
  // A quality sent as text must be ignored, although it reads like a number; the mode stays what
  // it was.
  text.Set("quality", Value("30"));
  hub->Post(HLSettings::kFlashQualityNotice, nullptr, text);
  EXPECT_NE(platform::Preferences::Standard()->GetString("HLDataSavingsSetting"), "customize");
  platform::Dictionary number;
  number.Set("quality", Value(30));
  // As a number it switches the mode to "customize", stores 30 under a key of its own and reaches
  // the configuration.
  hub->Post(HLSettings::kFlashQualityNotice, nullptr, number);
  EXPECT_EQ(platform::Preferences::Standard()->GetString("HLDataSavingsSetting"), "customize");
  EXPECT_EQ(platform::Preferences::Standard()->GetInt("HLDataSavingsSetting|FlashQuality"), 30);
  EXPECT_EQ(TalvoClientConfig::SharedInstance()->FlashQuality(), 30);
}

// What a file or folder holds now: "absent", "empty" (a folder without
// entries or a file of no bytes) or "holds".
std::string Holds(const std::string& path) {
  // The overloads that take an error code don't throw, so a path that vanishes meanwhile gives an
  // answer and not an exception. The first check looks at a link itself, so a link without a
  // target isn't "absent". If the size can't be read, file_size gives the largest number, which
  // counts as "holds".
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return "absent";
  if (std::filesystem::is_directory(path, error)) return std::filesystem::is_empty(path, error) ? "empty" : "holds";
  return std::filesystem::file_size(path, error) == 0 ? "empty" : "holds";
}

// Fills the stores and changes the settings, confirms the reset as a user would, and then compares
// notices, pushes, engine calls and files. It also pins what survives the reset.
TEST_P(HLSettingsModelTest, ResetToFactory) {
  MakeJpeg(Bundle() + "/wallpaper-0.jpg", 64, 48);
  // Two pairs of folders are in play: these, which the history, keyword, shortcut and icon stores
  // use, and the fixture's own, which the model was given.
  const std::string docs = DirectoryLocations::DocumentDirectory();
  const std::string caches = DirectoryLocations::CachesDirectory();
  // The stores the reset clears, filled: history (and an old store beside
  // it), keywords, the push histories, shortcuts, icons, form data.
  {
    std::ofstream(caches + "/HLData.sqlite") << "an old history store";
  }
  auto history = HLBrowsingHistoryManager::DefaultManager();
  ASSERT_TRUE(testing_ui::WaitFor([&] { return history->IsReady(); }));
  history->UpdateUrl("http://a.example/", "A");
  // Writing happens on a queue. Draining it puts the entry on the disk, so the check before the
  // reset sees a store that holds something.
  history->DrainFileQueue();
  auto keywords = HLSearchHistory::SharedInstance();
  keywords->AddKeyword("talvo");
  keywords->DrainSaves();
  auto shortcuts = HLUrlShortcutManager::SharedInstance();
  auto icons = HLFaviconCacheManager::DefaultManager();
  // Both stores load in the background. Waiting first keeps that loading from meeting the files
  // planted below.
  ASSERT_TRUE(testing_ui::WaitFor([&] { return icons->IsCacheLoaded() && shortcuts->IdleForTesting(); }));
  std::filesystem::create_directories(caches + "/favicon_cache");
  const std::vector<std::string> filled = {caches + "/urlShortcuts.archive", caches + "/favicon_cache/a.example",
                                           caches + "/autoComplete.plist", Caches() + "/pushBookmark.plist",
                                           Caches() + "/pushApps.plist"};
  for (const std::string& path : filled) std::ofstream(path) << "filled";
  const std::vector<std::pair<std::string, std::string>> stores = {
      {docs + "/history", "holds"}, {caches + "/HLData.sqlite", "holds"}, {caches + "/searchHistory.plist", "holds"}};
  // Shows that the stores are full beforehand; otherwise finding them empty afterwards would prove
  // nothing.
  for (const auto& [path, holds] : stores) EXPECT_EQ(Holds(path), holds) << path;

  auto model = Model();
  // Every value here differs from its default. The two toggles, the colour theme and the new tab
  // choice go back; the data savings mode and the network speed toggle are expected to stay.
  model->Toggle("HLShowTabList")->SetOn(true);
  model->Toggle("HLShowKeyboardMouseButton")->SetOn(false);
  model->ColorThemeSetting()->SetValue(Value(5));
  model->CreateNewTabSetting()->SetValue(Value(0));
  model->DataSavingsSetting()->SetValue(Value("optimized"));
  model->Toggle("HLShowNetworkSpeedSetting")->SetOn(true);
  MakeJpeg(Docs() + "/wallpapers/mine.jpg", 32, 32);
  {
    // A leftover of an unfinished save. It isn't a choice in the list, but the reset has to take
    // it out of the folder too.
    std::ofstream(Docs() + "/wallpapers/.half.jpg.tmp") << "x";
  }
  // Started after the changes above, as are the two cleared lists below, so that what is found
  // later comes from the reset alone.
  testing_ui::NoticeLog notices({HLSettings::kMenuShouldClose, HLSettings::kSettingsChanged});
  client->calls.clear();
  pushes.clear();
  // Confirmed as the user confirms it.
  auto button = model->ResetButtonSetting();
  HLSettingAction action = button->DidSelectAction();
  // Selecting the row has done nothing yet but build the question.
  EXPECT_EQ(notices.Notices().size(), 0u);
  if (Tablet()) {
    ASSERT_TRUE(action.alert);
    button->Clicked(*action.alert, 1);
  } else {
    ASSERT_TRUE(action.sheet);
    button->Clicked(*action.sheet, 0);
  }
  // Exactly two notices: the menu closes first, then one notice covers all the settings. The
  // toggles go back without a notice each.
  ASSERT_EQ(notices.Notices().size(), 2u);
  EXPECT_EQ(notices.Notices()[0].name, HLSettings::kMenuShouldClose);
  EXPECT_EQ(notices.Notices()[1].name, HLSettings::kSettingsChanged);
  EXPECT_FALSE(model->Toggle("HLShowTabList")->IsOn());
  EXPECT_TRUE(model->Toggle("HLShowKeyboardMouseButton")->IsOn());
  // The configuration holds the reset values.
  EXPECT_FALSE(TalvoClientConfig::SharedInstance()->showTabList);
  EXPECT_TRUE(TalvoClientConfig::SharedInstance()->showKeyboardMouseButton);
  // Pushed in the order the toggles were made.
  EXPECT_EQ(pushes, (std::vector<std::string>{"setShowKeyboardMouseButton:YES", "setShowFloatingMenuButton:YES",
                                              "setShowTabList:NO", "setVisualEffectsEnabled:YES"}));
  EXPECT_EQ(model->ColorThemeSetting()->GetValue(), Value(0));
  EXPECT_EQ(model->CreateNewTabSetting()->GetValue(), Value(1));
  EXPECT_EQ(model->DataSavingsSetting()->GetValue(), Value("optimized"));
  EXPECT_TRUE(model->Toggle("HLShowNetworkSpeedSetting")->IsOn());
  std::vector<std::string> clears;
  for (const std::string& call : client->calls) {
    // rfind with position 0 looks at the start of the string alone, so this keeps the calls that
    // begin with "Clear" in their order.
    if (call.rfind("Clear", 0) == 0) clears.push_back(call);
  }
  EXPECT_EQ(clears, (std::vector<std::string>{"ClearCookies", "ClearImageCache", "ClearPasswords",
                                              "ClearDownloadToCloudToken", "ClearAuthToken"}));
  // The stores are gone or empty.
  history->DrainFileQueue();
  keywords->DrainSaves();
  ASSERT_TRUE(testing_ui::WaitFor([&] { return shortcuts->IdleForTesting(); }));
  for (const std::string& path : filled) EXPECT_EQ(Holds(path), "absent") << path;
  // The history folder may be gone or left empty; both are fine.
  EXPECT_NE(Holds(docs + "/history"), "holds");
  EXPECT_EQ(Holds(caches + "/HLData.sqlite"), "absent");
  // Read through a new store object, since the file itself may remain as long as it names no
  // keywords.
  EXPECT_TRUE(HLSearchHistory::Create(caches + "/searchHistory.plist")->SavedKeywords().empty());
  EXPECT_EQ(Holds(caches + "/favicon_cache"), "empty");
  EXPECT_EQ(Holds(Docs() + "/wallpapers"), "empty");
  // The user's picture is gone from the list as well as from the folder. The shipped one is left,
  // with the row for adding, and is selected.
  EXPECT_EQ(Values(model->WallpaperSetting()), (std::vector<std::string>{Bundle() + "/wallpaper-0.jpg", ""}));
  EXPECT_EQ(model->WallpaperSetting()->GetValue(), Value(Bundle() + "/wallpaper-0.jpg"));
}

TEST_P(HLSettingsModelTest, ColourTheme) {
  auto model = Model();
  EXPECT_EQ(model->ColorThemeSetting()->GetImages()->size(), 21u);
  model->ColorThemeSetting()->SetValue(Value(10));
  EXPECT_EQ(model->ColorTheme(), platform::Color(230 / 255.0, 107 / 255.0, 27 / 255.0, 1));
  // Written straight to the preferences, past the setting. There are 21 colours, so 40 is outside
  // the list and gives the dark grey instead of an access beyond its end.
  platform::Preferences::Standard()->Set(HLSettings::kColorThemeKey, 40);
  EXPECT_EQ(model->ColorTheme(), platform::Color(37 / 255.0, 37 / 255.0, 37 / 255.0, 1));
  // A swatch: black rim, the colour inside.
  const Picture& swatch = std::get<Picture>((*model->ColorThemeSetting()->GetImages())[10]);
  const double scale = swatch.Scale();
  // The first sample is in raw pixels at the corner, the second 20 points inside and so multiplied
  // by the scale.
  EXPECT_EQ(PixelAt(swatch, 1, 1), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(PixelAt(swatch, static_cast<int>(20 * scale), static_cast<int>(20 * scale)),
            (std::array<int, 3>{230, 107, 27}));
}

// A thumbnail is 310 x 68 and is filled completely: the picture is scaled by the larger of the two
// factors, and what sticks out on the right or at the bottom is cut off.
TEST_P(HLSettingsModelTest, ThumbnailsCutAsTheyShould) {
  struct Case {
    int w, h;
    // The thumbnail's right end shows the picture's right (blue) half, and
    // its bottom row the green bottom quarter.
    bool blueShows, greenShows;
  };
  // 1000 x 100 scaled by 100/68: cut on the right, whole height; 640 x 960
  // scaled by 640/310: whole width, cut at the bottom.
  const Case cases[] = {{1000, 100, false, true}, {640, 960, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    const std::string path = env.DataRoot() + "/p" + std::to_string(c.w) + ".jpg";
    MakeJpeg(path, c.w, c.h);
    Picture thumb = HLSettings::ThumbImageForWallpaper(path, 1);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb.Image()->Width(), 310);
    EXPECT_EQ(thumb.Image()->Height(), 68);
    // Near the top left both pictures are red. The limits here and below leave room for JPEG
    // losses and scaling.
    EXPECT_GT(PixelAt(thumb, 10, 10)[0], 200);
    EXPECT_EQ(PixelAt(thumb, 305, 10)[2] > 200, c.blueShows);
    EXPECT_EQ(PixelAt(thumb, 10, 66)[1] > 150, c.greenShows);
  }
  // A file that can't be found still gives a picture, whose first pixel has alpha 0.
  EXPECT_FALSE(HLSettings::ThumbImageForWallpaper(env.DataRoot() + "/none.jpg", 1).Image()->Data()[3]);
}

// At the start, a wallpaper from the old place in the caches is moved into the wallpapers folder
// and selected. When the move can't be done the old file has to stay, so that the picture isn't
// lost.
TEST_P(HLSettingsModelTest, OldWallpaperMovedOnce) {
  enum class Folder { kWritable, kReadOnly, kAFile };
  struct Case {
    int64_t size;  // -1: a picture
    Folder folder;
    bool moved, oldStays;
  };
  // An empty file and one of exactly the old default's size are no pictures of the user's: they
  // are deleted and not moved. A real picture is moved if the folder can be written, and otherwise
  // stays where it is.
  const Case cases[] = {{0, Folder::kWritable, false, false},
                        {HLSettings::kOldDefaultWallpaperBytes, Folder::kWritable, false, false},
                        {-1, Folder::kWritable, true, false},
                        {-1, Folder::kReadOnly, false, true},
                        {-1, Folder::kAFile, false, true}};
  // Sets the options that each Restart below relies on.
  Model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove_all(Docs() + "/wallpapers");
    const std::string old = Caches() + "/_topSitesWallpaper.jpg";
    if (c.size < 0) {
      MakeJpeg(old, 40, 30);
    } else {
      // The comma expression creates the empty file and then passes its path on; resize_file
      // stretches it to the size wanted. The content plays no part, just the length.
      std::filesystem::resize_file((std::ofstream(old), old), static_cast<uintmax_t>(c.size));
    }
    // Root writes into a read-only folder anyway.
    if (c.folder == Folder::kReadOnly && geteuid() == 0) continue;
    if (c.folder == Folder::kReadOnly) {
      std::filesystem::create_directories(Docs() + "/wallpapers");
      // The folder can be read and entered but not written, so creating the target in it fails.
      chmod((Docs() + "/wallpapers").c_str(), 0500);
    }
    // A plain file takes the folder's name, so the folder can't be created.
    if (c.folder == Folder::kAFile) std::ofstream(Docs() + "/wallpapers") << "not a folder";
    auto model = Restart();
    const std::string target = Docs() + "/wallpapers/upgradeWallpaper.jpg";
    EXPECT_EQ(std::filesystem::exists(target), c.moved);
    EXPECT_EQ(std::filesystem::exists(old), c.oldStays);
    if (c.moved) EXPECT_EQ(model->WallpaperSetting()->GetValue(), Value(target));
    // This model isn't the shared one that TearDown waits for, so its thumbnails have to end here,
    // before the folder is removed.
    EXPECT_TRUE(testing_ui::WaitFor([&] { return model->ThumbnailsIdle(); }));
    // Gives back the right to write, without which the next case couldn't clear the folder.
    chmod((Docs() + "/wallpapers").c_str(), 0700);
    std::filesystem::remove(old);
    std::filesystem::remove_all(Docs() + "/wallpapers");
  }
}

TEST_P(HLSettingsModelTest, OnlyWholePicturesAreChoices) {
  const std::string folder = Docs() + "/wallpapers";
  // A folder whose name ends like a picture's. Like the unfinished saves, the other file type and
  // the link below, it mustn't appear among the choices.
  std::filesystem::create_directories(folder + "/folder.jpg");
  MakeJpeg(folder + "/mine.jpg", 32, 24);
  for (const char* name : {".mine.jpg.tmp", "half.jpg.tmp", "note.png"}) std::ofstream(folder + "/" + name) << "x";
  std::filesystem::create_symlink(folder + "/mine.jpg", folder + "/link.jpg");
  auto model = Model();
  auto wallpaper = model->WallpaperSetting();
  EXPECT_EQ(Values(wallpaper), (std::vector<std::string>{folder + "/mine.jpg", ""}));
  // No picture is shipped here and none was chosen, so the first one found is selected.
  EXPECT_EQ(wallpaper->GetValue(), Value(folder + "/mine.jpg"));
  EXPECT_TRUE(testing_ui::WaitFor([&] { return model->ThumbnailsIdle(); }));
  // Without shipped pictures the current one is also the first: removing it
  // leaves no wallpaper named that is gone.
  model->OnImageValueSettingDidTouchButtonAtIndex(*wallpaper, 0);
  ASSERT_TRUE(model->RemovalSheet());
  // The answer is handled on the main queue, so the list changes after the settling and not inside
  // this call.
  model->RemovalSheet()->PressButton(model->RemovalSheet()->DestructiveIndex());
  driver.Settle();
  EXPECT_EQ(Values(wallpaper), (std::vector<std::string>{""}));
  EXPECT_EQ(wallpaper->GetValue(), Value(""));
  EXPECT_FALSE(std::filesystem::exists(folder + "/mine.jpg"));
  // The link now points to nothing, but is_symlink looks at the link itself: the removal has
  // touched just the chosen file.
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link.jpg"));
}

// For this edition its own background takes the place of the shipped pictures and is selected at
// the start, even over a stored choice of the user's.
TEST_P(HLSettingsModelTest, EditionBackgroundAtEveryStart) {
  MakeJpeg(Bundle() + "/wallpaper-0.jpg", 64, 48);
  std::filesystem::create_directories(Bundle() + "/talvo_vennor.bundle");
  const std::string background = Bundle() + "/talvo_vennor.bundle/TalvoVennorBackground.jpg";
  MakeJpeg(background, 64, 48);
  std::filesystem::create_directories(Docs() + "/wallpapers");
  MakeJpeg(Docs() + "/wallpapers/mine.jpg", 32, 24);
  // A valid choice, stored before the model is made, so the background has something to win
  // against.
  platform::Preferences::Standard()->Set(HLSettings::kWallpaperKey, Docs() + "/wallpapers/mine.jpg");
  clientType = HLSettings::kVennorClientType;
  auto model = Model();
  auto wallpaper = model->WallpaperSetting();
  EXPECT_EQ(Values(wallpaper), (std::vector<std::string>{background, Docs() + "/wallpapers/mine.jpg", ""}));
  EXPECT_EQ(wallpaper->GetValue(), Value(background));
  // The fallback is the opposite of the expected answer, here and in the next line, so a call that
  // gives no answer fails as well.
  EXPECT_FALSE(model->OnImageValueSettingHasButtonAtIndex(*wallpaper, 0).value_or(true));
  EXPECT_TRUE(model->OnImageValueSettingHasButtonAtIndex(*wallpaper, 1).value_or(false));
  // The reset keeps the edition's one background.
  model->ResetFactoryDefault();
  EXPECT_EQ(Values(wallpaper), (std::vector<std::string>{background, ""}));
  EXPECT_EQ(wallpaper->GetValue(), Value(background));
}

// The photo library: a blank page that the test answers for.
class FakePickerHost : public HLImagePickerHost {
 public:
  // The picker that last asked for a page. A test answers it through Finish and clears this before
  // the next request.
  std::shared_ptr<HLImagePicker> asking;
  std::shared_ptr<platform::ui::ViewController> LibraryPage(const std::shared_ptr<HLImagePicker>& picker) override {
    asking = picker;
    return platform::ui::ViewController::Create();
  }
};

// An opaque picture of 80 x 60 pixels at scale 1; the size is looked for again in the saved file.
Picture Filled(platform::Color colour) {
  auto context = platform::ui::DrawingContext::Begin({80, 60}, false, 1);
  context->Context().SetFillColor(colour);
  context->Context().FillRect({0, 0, 80, 60});
  return Picture(context->TakeImage(), 1);
}

TEST_P(HLSettingsModelTest, AddAndRemoveWallpapers) {
  MakeJpeg(Bundle() + "/wallpaper-0.jpg", 64, 48);
  MakeJpeg(Bundle() + "/wallpaper-3.jpg", 64, 48);
  // The factory has to be set before the first call of Shared, which makes the object. It is also
  // what makes the cast in the next line valid.
  platform::Singleton<HLImagePickerHost>::SetFactory([] { return new FakePickerHost; });
  auto host = std::static_pointer_cast<FakePickerHost>(platform::Singleton<HLImagePickerHost>::Shared());
  auto root = platform::ui::ViewController::Create();
  window->SetRootController(root);
  // A stored path of an earlier installation is repaired by name.
  platform::Preferences::Standard()->Set(HLSettings::kWallpaperKey, "/old/app/wallpaper-3.jpg");
  auto model = Model();
  auto wallpaper = model->WallpaperSetting();
  const std::string shipped0 = Bundle() + "/wallpaper-0.jpg", shipped3 = Bundle() + "/wallpaper-3.jpg";
  EXPECT_EQ(wallpaper->GetValue(), Value(shipped3));
  testing_ui::NoticeLog notices({HLSettings::kSettingsChanged});
  // Asks the picker for a picture (none: a cancel); the path it added, if any.
  const auto pick = [&](Picture picture) -> std::string {
    // Cleared so that a picker left from an earlier call can't pass for a new one.
    host->asking.reset();
    const size_t before = wallpaper->GetValues()->size();
    wallpaper->SetValue(Value(""));
    EXPECT_NE(wallpaper->GetValue(), Value(""));
    if (!host->asking) {
      ADD_FAILURE() << "no picker";
      return "";
    }
    auto picker = host->asking;
    // In a popover from the browser screen's view on a tablet, over the
    // window's root on a phone.
    std::shared_ptr<platform::ui::Popover> popover = picker->PickerPopover();
    if (Tablet()) {
      EXPECT_TRUE(popover && popover->Visible());
    } else {
      EXPECT_EQ(root->Presented(), picker->Page());
    }
    if (!picture && Tablet()) {
      // A tap beside the popover cancels.
      driver.Settle();
      driver.Tap({2, 2});
    } else {
      picker->Finish(std::move(picture));
    }
    EXPECT_FALSE(picker->Showing());
    if (popover) EXPECT_FALSE(popover->Visible());
    const auto& values = *wallpaper->GetValues();
    // The row for adding stays last, so a new path is the last but one entry.
    return values.size() > before ? platform::Preferences::CoerceString(values[values.size() - 2]) : "";
  };

  // An add while the background pass runs (its pictures come through the
  // main queue, which has not run yet): the lists stay in step.
  const std::string first = pick(Filled(platform::Color(0, 0, 1, 1)));
  ASSERT_NE(first.find("/wallpapers/"), std::string::npos);
  // The first shipped picture has no thumbnail yet, while the added one has its own at index 2,
  // the same place as its path in the list of values.
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*wallpaper->GetImages())[0]));
  EXPECT_TRUE(std::holds_alternative<Picture>((*wallpaper->GetImages())[2]));
  EXPECT_EQ(Values(wallpaper), (std::vector<std::string>{shipped0, shipped3, first, ""}));
  EXPECT_EQ(wallpaper->GetValue(), Value(first));
  // Adding and selecting the picture together post one notice.
  EXPECT_EQ(notices.Count(HLSettings::kSettingsChanged), 1u);
  struct stat st {};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  // The saved file can be read and written by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RunPython("from PIL import Image\nim = Image.open(\"" + first + "\")\nprint(im.format, im.size)\n"),
            "JPEG (80, 60)\n");
  // The background pictures arrive merged by path.
  EXPECT_TRUE(testing_ui::WaitFor([&] {
    for (const HLImageOption& option : *wallpaper->GetImages()) {
      if (std::holds_alternative<std::monostate>(option)) return false;
    }
    return true;
  }));
  EXPECT_EQ(wallpaper->GetImages()->size(), 4u);
  driver.Settle();

  // A cancel changes nothing.
  EXPECT_EQ(pick({}), "");
  driver.Settle();
  EXPECT_EQ(Values(wallpaper), (std::vector<std::string>{shipped0, shipped3, first, ""}));
  EXPECT_EQ(wallpaper->GetValue(), Value(first));
  EXPECT_EQ(notices.Count(HLSettings::kSettingsChanged), 1u);
  EXPECT_FALSE(root->Presented());

  const std::string second = pick(Filled(platform::Color(0, 1, 0, 1)));
  driver.Settle();
  EXPECT_EQ(Values(wallpaper), (std::vector<std::string>{shipped0, shipped3, first, second, ""}));
  EXPECT_EQ(wallpaper->GetValue(), Value(second));
  for (int i = 0; i < 5; ++i) {
    // Of the five rows just the two added pictures, 2 and 3, can be removed; the shipped ones at 0
    // and 1 and the row for adding at 4 can't. No answer counts as no button.
    EXPECT_EQ(model->OnImageValueSettingHasButtonAtIndex(*wallpaper, i).value_or(false), i == 2 || i == 3) << i;
  }

  // Removing another keeps the current one; removing the current one
  // selects the first. The sheet's answer comes on the main queue.
  const auto remove = [&](int index) {
    model->OnImageValueSettingDidTouchButtonAtIndex(*wallpaper, index);
    auto sheet = model->RemovalSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->Visible());
    EXPECT_EQ(sheet->ButtonTitle(sheet->DestructiveIndex()), "Remove Wallpaper");
    const size_t before = wallpaper->GetValues()->size();
    sheet->PressButton(sheet->DestructiveIndex());
    EXPECT_EQ(wallpaper->GetValues()->size(), before);
    driver.Settle();
    EXPECT_EQ(wallpaper->GetValues()->size(), before - 1);
  };
  // Takes out the first added picture while the second is selected. The second moves from index 3
  // to 2 and stays selected.
  remove(2);
  EXPECT_EQ(Values(wallpaper), (std::vector<std::string>{shipped0, shipped3, second, ""}));
  EXPECT_EQ(wallpaper->GetValue(), Value(second));
  EXPECT_FALSE(std::filesystem::exists(first));
  // The cancel button leaves everything.
  model->OnImageValueSettingDidTouchButtonAtIndex(*wallpaper, 2);
  ASSERT_TRUE(model->RemovalSheet());
  model->RemovalSheet()->PressButton(model->RemovalSheet()->CancelIndex());
  driver.Settle();
  EXPECT_EQ(wallpaper->GetValues()->size(), 4u);
  // Shipped rows have no button and are never removed.
  EXPECT_FALSE(model->OnImageValueSettingDidTouchButtonAtIndex(*wallpaper, 0));
  EXPECT_FALSE(model->RemovalSheet());
  // Now the selected picture itself goes, so the selection falls back to the first in the list.
  // Pictures and values shrink together to three.
  remove(2);
  EXPECT_EQ(Values(wallpaper), (std::vector<std::string>{shipped0, shipped3, ""}));
  EXPECT_EQ(wallpaper->GetImages()->size(), 3u);
  EXPECT_EQ(wallpaper->GetValue(), Value(shipped0));
  EXPECT_FALSE(std::filesystem::exists(second));
}

// Runs the model's tests for both devices, which the branches on Tablet() above rely on.
TALVO_ON_BOTH_DEVICES(HLSettingsModelTest);

}  // namespace
}  // namespace talvo
