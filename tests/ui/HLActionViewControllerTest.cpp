#include "ui/Action/HLActionViewController.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <filesystem>
#include <fstream>

#include "base/encoding/Base64.h"
#include "platform/foundation/Log.h"
#include "platform/ui/NavigationStack.h"
#include "tests/platform/ui/DeviceUiTest.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MetroStyleUI/MSTileListView.h"
#include "ui/Utility/HLImageUtils.h"
#include "ui/Utility/HLServiceHosts.h"

namespace talvo {
namespace {

using platform::ui::NavigationStack;

// Opaque pixel (x, y) of a picture's image as red, green, blue bytes.
std::array<int, 3> PixelAt(const platform::ui::Picture& picture, int x, int y) {
  const platform::RefPtr<platform::Image>& image = picture.Image();
  const uint8_t* p = image->Data() + static_cast<size_t>(y) * image->BytesPerRow() + static_cast<size_t>(x) * 4;
  return {p[2], p[1], p[0]};
}

// The scheme's colours as the start page's table gives them, by index.
TEST(MSTileListViewTest, TileColourByHash) {
  struct Case {
    int32_t hash;
    int red, green, blue;
  };
  const Case cases[] = {
      {0, 255, 45, 20},    {1, 188, 33, 3},   {29, 125, 65, 153}, {30, 255, 45, 20},
      {-1, 3, 20, 66},     // 4294967295 % 30 == 15
      {INT32_MIN, 23, 106, 34},  // 2147483648 % 30 == 8
      {INT32_MAX, 22, 151, 0},   // 2147483647 % 30 == 7
  };
  for (const Case& c : cases) {
    const platform::Color color = MSTileListView::RandomTileColorByHash(c.hash);
    EXPECT_NEAR(color.red * 255, c.red, 1e-9) << c.hash;
    EXPECT_NEAR(color.green * 255, c.green, 1e-9) << c.hash;
    EXPECT_NEAR(color.blue * 255, c.blue, 1e-9) << c.hash;
    EXPECT_EQ(color.alpha, 1) << c.hash;
  }
}

// The list over its own manager and tab manager, in a navigation stack as
// the main window's root.
class HLActionViewControllerTest : public platform::ui::DeviceUiTest {
 protected:
  void SetUp() override {
    DeviceUiTest::SetUp();
    std::filesystem::create_directories(env.DataRoot() + "/docs");
    manager = HLActionManager::Create({env.DataRoot() + "/docs", env.DataRoot() + "/none.json"});
    tabs = HLTabViewController::Create();
  }
  void TearDown() override {
    driver.Settle();
    list.reset();
    stack.reset();
    manager.reset();
    tabs.reset();
    DeviceUiTest::TearDown();
  }
  void Show() {
    list = HLActionViewController::Create(manager, tabs);
    list->SetTitle("Add-ons");
    stack = NavigationStack::Create(list);
    window->SetRootController(stack);
    driver.Settle();
  }
  static std::string Icon(const std::string& bytes) {
    std::string text;
    quorvex::Base64Encode(bytes, text, false, false);
    return text;
  }

  std::shared_ptr<HLActionManager> manager;
  std::shared_ptr<HLTabViewController> tabs;
  std::shared_ptr<HLActionViewController> list;
  std::shared_ptr<NavigationStack> stack;
};

// Rows in position order with their names, at the device's row height;
// each icon is the decoded image or, for anything that is not Base64 of an
// image, the 50-point square in the tile colour of hash 1.
TEST_P(HLActionViewControllerTest, RowsAndIcons) {
  const std::string png = testing_ui::PatternPng();
  ASSERT_TRUE(manager->AddAction(R"({"actions": {
      "png": {"name": "Picture", "position": 5, "icon": ")" + Icon(png) + R"("},
      "empty": {"name": "Empty", "position": 1, "icon": ""},
      "bad": {"name": "Bad", "position": 2, "icon": "%%not base64%%"},
      "text": {"name": "Text", "position": 3, "icon": ")" + Icon("hello, not an image") + R"("},
      "none": {"name": "None", "position": 4}}})"));
  Show();
  const double height = Tablet() ? 60 : 40;
  const char* names[] = {"Empty", "Bad", "Text", "None", "Picture"};
  for (int row = 0; row < 5; ++row) {
    auto cell = list->List()->CellAt({0, row});
    ASSERT_TRUE(cell) << row;
    EXPECT_EQ(cell->TextLabel()->Text(), names[row]);
    EXPECT_EQ(list->List()->RowRect({0, row}).height, height) << row;
  }
  ASSERT_EQ(list->Icons().size(), 5u);
  const double scale = platform::CurrentDeviceProfile().screenScale;
  for (const char* id : {"empty", "bad", "text", "none"}) {
    const platform::ui::Picture& icon = list->Icons().at(id);
    ASSERT_TRUE(icon) << id;
    EXPECT_EQ(icon.PointSize().width, 50) << id;
    EXPECT_EQ(icon.Image()->Width(), static_cast<int>(50 * scale)) << id;
    EXPECT_EQ(PixelAt(icon, 10, 10), (std::array<int, 3>{188, 33, 3})) << id;
  }
  const platform::ui::Picture& picture = list->Icons().at("png");
  ASSERT_TRUE(picture);
  const platform::ui::Picture expected = HLImageUtils::PictureFromBytes(png, scale);
  EXPECT_EQ(picture.Image()->Width(), expected.Image()->Width());
  EXPECT_EQ(list->List()->CellAt({0, 4})->Image()->GetPicture().Image().get(), picture.Image().get());
  // The default square fits its row: 36 points on a phone's 40-point rows,
  // whole on a tablet's 60.
  EXPECT_EQ(list->List()->CellAt({0, 0})->Image()->GetPicture().PointSize().height, Tablet() ? 50 : 36);
}

// Choosing a row posts the action; the list does not follow later changes.
TEST_P(HLActionViewControllerTest, ChoosingARowPostsTheAction) {
  ASSERT_TRUE(manager->AddAction(R"({"actions": {"a": {"name": "A", "action_id": "run-a"}}})"));
  Show();
  testing_ui::NoticeLog notices({HLActionViewController::kDidSelectToExecute});
  ASSERT_TRUE(driver.TapRow(*list->List(), {0, 0}));
  driver.Settle();
  ASSERT_EQ(notices.Count(HLActionViewController::kDidSelectToExecute), 1u);
  auto entry = std::dynamic_pointer_cast<HLActionEntry>(notices.Notices()[0].sender);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ActionId(), "a");
  EXPECT_EQ(entry->GetInfo("action_id").asString(), "run-a");
  ASSERT_TRUE(manager->AddAction(R"({"actions": {"b": {"name": "B"}}})"));
  EXPECT_EQ(list->RowCount(*list->List(), 0), 1);
}

// The right button reads "Add" with no actions and "Edit" with some; it
// opens the gallery in a new tab, private when the active tab is, and asks
// the menu to close.
TEST_P(HLActionViewControllerTest, TheRightButtonOpensTheGallery) {
  struct Case {
    const char* name;
    bool withAction;
    int activeTab;  // -1 none, 0 normal, 1 private
    const char* title;
    bool incognito;
  };
  const Case cases[] = {
      {"no actions, no tab", false, -1, "Add", false},
      {"an action, a normal tab", true, 0, "Edit", false},
      {"an action, a private tab", true, 1, "Edit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager = HLActionManager::Create({env.DataRoot() + "/docs-" + std::to_string(&c - cases), ""});
    tabs = HLTabViewController::Create();
    if (c.withAction) ASSERT_TRUE(manager->AddAction(R"({"actions": {"a": {"name": "A"}}})"));
    if (c.activeTab >= 0) tabs->CreateNewTabWithUrl("https://page.example/", c.activeTab == 1);
    Show();
    std::vector<std::string> lines;
    auto old = platform::SetLogHook([&](std::string_view line) { lines.emplace_back(line); });
    testing_ui::NoticeLog notices({HLActionViewController::kMenuShouldClose});
    const bool tapped = driver.TapBarItem(c.title);
    driver.Settle();
    platform::SetLogHook(old);
    ASSERT_TRUE(tapped);
    EXPECT_EQ(lines, std::vector<std::string>{"Edit button pressed"});
    ASSERT_TRUE(tabs->ActiveTab());
    EXPECT_EQ(tabs->ActiveTab()->Url(), HLActionViewController::GalleryUrl());
    EXPECT_EQ(tabs->ActiveTab()->IsIncognito(), c.incognito);
    ASSERT_EQ(notices.Count(HLActionViewController::kMenuShouldClose), 1u);
    EXPECT_EQ(notices.Notices()[0].sender.get(), list.get());
    window->SetRootController(nullptr);
    driver.Settle();
  }
  EXPECT_EQ(HLActionViewController::GalleryUrl(), "https://" + HLServiceHosts::Get().galleryHost + "/extensions/");
}

TALVO_ON_BOTH_DEVICES(HLActionViewControllerTest);

}  // namespace
}  // namespace talvo
