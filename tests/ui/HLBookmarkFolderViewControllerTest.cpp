#include "ui/Bookmark/HLBookmarkFolderViewController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "platform/foundation/Environment.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/NavigationStack.h"
#include "testing/SourcePath.h"
#include "tests/clientlib/AppFixture.h"
#include "tests/platform/ui/DeviceUiTest.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Bookmark/HLBookmarkEditViewController.h"
#include "ui/Bookmark/HLBookmarkLinkEditViewController.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/History/HLBrowsingHistoryManager.h"
#include "ui/History/HLHistoryBookmarkFolder.h"
#include "ui/Search/HLSearchHistory.h"

namespace talvo {
namespace {

using platform::ui::IndexPath;
using platform::ui::NavigationStack;

// The list over a root of four children (links "A" and "B", folder "Work",
// the synced folder), shown in a navigation stack as the main window's
// root; the stores point into the data root. The client library's
// application object runs over a recording engine client, which answers
// the list's sync questions and records its sign-out.
class HLBookmarkFolderViewControllerTest : public platform::ui::DeviceUiTest {
 protected:
  void SetUp() override {
    DeviceUiTest::SetUp();
    s_log = &log;
    ZRDownloadManager::SetFactory([](const std::string&) { return std::make_unique<RecordingDownloads>(); });
    platform::Singleton<ZRPasteboard>::SetFactory([] { return new RecordingPasteboard; });
    platform::Singleton<ZRVideoProxy>::SetFactory([] { return new RecordingVideoProxy; });
    ZRBrowserClientApp::Hooks hooks;
    hooks.clientFactory = [this](const quorvex::BrowserClientConfig& config, quorvex::BrowserClientDelegate* delegate) {
      client = quorvex::SmartPointer<RecordingBrowserClient>(new RecordingBrowserClient(config, delegate));
      return quorvex::SmartPointer<quorvex::BrowserClient>(client.get());
    };
    ZRBrowserClientApp::UseHooks(std::move(hooks));
    app = ZRBrowserClientApp::SharedInstance();
    ASSERT_TRUE(client);
    std::filesystem::create_directories(Docs());
    auto& environment = platform::Environment::Current();
    environment.SetFactory(typeid(HLBookmarkManager), [this] {
      HLBookmarkManager::Locations locations;
      locations.documents = Docs();
      locations.defaults = testing_support::SourcePath("/resources/halden.bundle");
      locations.clientType = [] { return 0; };
      return std::static_pointer_cast<void>(HLBookmarkManager::Create(locations));
    });
    environment.SetFactory(typeid(HLBrowsingHistoryManager), [this] {
      return std::static_pointer_cast<void>(HLBrowsingHistoryManager::Create({Docs() + "/history", ""}));
    });
    environment.SetFactory(typeid(HLSearchHistory), [this] {
      return std::static_pointer_cast<void>(HLSearchHistory::Create(env.DataRoot() + "/searchHistory.plist"));
    });
    root = HLBookmarkFolder::Create();
    root->SetTitle("Bookmarks");
    for (const char* title : {"A", "B"}) {
      auto link = HLBookmarkLink::Create();
      link->SetTitle(title);
      link->SetUrl(std::string("http://") + title + ".example/");
      root->AddEntry(link);
    }
    auto work = HLBookmarkFolder::Create();
    work->SetTitle("Work");
    root->AddEntry(work);
    synced = HLBookmarkFolder::Create();
    synced->SetTitle("Synced");
    synced->SetSync(true);
    synced->SetIsSyncRoot(true);
    root->AddEntry(synced);
    HLBookmarkManager::DefaultManager()->SetRootFolder(root);
  }
  void TearDown() override {
    if (auto top = window->RootController(); top && top->Presented()) top->Dismiss(false);
    if (list && list->OpenPopover()) list->OpenPopover()->Dismiss(false);
    driver.Settle();
    list.reset();
    stack.reset();
    root.reset();
    synced.reset();
    if (auto history = platform::Singleton<HLBrowsingHistoryManager>::IfExists()) history->DrainFileQueue();
    // The process-wide factories go back (the app's hooks go with the
    // test's Environment).
    app.reset();
    client = nullptr;
    ZRDownloadManager::SetFactory(nullptr);
    s_log = nullptr;
    ASSERT_TRUE(testing_ui::SharedIconCacheSettled());
    DeviceUiTest::TearDown();
  }
  std::string Docs() const { return env.DataRoot() + "/docs"; }
  void Show(std::shared_ptr<HLBookmarkFolder> folder) {
    list = HLBookmarkFolderViewController::Create(std::move(folder));
    stack = NavigationStack::Create(list);
    window->SetRootController(stack);
    driver.Settle();
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& child : root->Children()) out.push_back(child->Title());
    return out;
  }

  std::shared_ptr<HLBookmarkFolder> root, synced;
  std::shared_ptr<HLBookmarkFolderViewController> list;
  std::shared_ptr<NavigationStack> stack;
  quorvex::SmartPointer<RecordingBrowserClient> client;
  std::vector<std::string> log;
  std::shared_ptr<ZRBrowserClientApp> app;
};

TEST_P(HLBookmarkFolderViewControllerTest, RootRowsAndTheirEditing) {
  Show(root);
  auto& view = *list->List();
  ASSERT_EQ(view.RowCount(0), 7);
  const char* texts[] = {"A", "B", "Work", "Synced", "Import Desktop Bookmarks", "Export Bookmarks",
                         "Get Chrome Bookmarks"};
  for (int row = 0; row < 7; ++row) {
    SCOPED_TRACE(row);
    auto cell = view.CellAt({0, row});
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->TextLabel()->Text(), texts[row]);
    EXPECT_EQ(list->CanEdit(view, {0, row}), row < 4);
    EXPECT_EQ(list->CanMove(view, {0, row}), row < 3);
    // Extra rows are never targets: a drop below the children lands on the last.
    EXPECT_EQ(list->TargetForMove(view, {0, 0}, {0, row}).row, std::min(row, 3));
  }
  EXPECT_EQ(view.CellAt({0, 2})->GetAccessory(), platform::ui::ListCell::Accessory::kNone);
  // A drop on the synced folder puts the row back.
  list->MoveRow(view, {0, 0}, {0, 3});
  EXPECT_EQ(Titles(), (std::vector<std::string>{"A", "B", "Work", "Synced"}));
  list->MoveRow(view, {0, 0}, {0, 2});
  EXPECT_EQ(Titles(), (std::vector<std::string>{"B", "Work", "A", "Synced"}));
}

TEST_P(HLBookmarkFolderViewControllerTest, DeletingTheSyncedFolderSignsOutFirstAndLeavingSaves) {
  Show(root);
  std::filesystem::remove(Docs() + "/userBookmarks.plist");  // written by SetRootFolder
  ASSERT_TRUE(driver.TapBarItem("Edit"));
  driver.Settle();
  EXPECT_TRUE(list->List()->Editing());
  // The engine client's calls when the synced folder leaves its parent.
  std::vector<std::string> callsAtRemoval{"none"};
  auto hub = platform::NotificationHub::Default();
  platform::Observation removal(
      hub, hub->Observe(nullptr, HLBookmarkEntry::kRemove, synced,
                        [&](const platform::Notification&) { callsAtRemoval = client->calls; }));
  client->calls.clear();
  // Deleting another row signs nothing out.
  list->CommitDelete(*list->List(), {0, 1});
  EXPECT_TRUE(client->calls.empty());
  list->CommitDelete(*list->List(), {0, 2});
  EXPECT_EQ(callsAtRemoval, std::vector<std::string>{"SignOutTalvoSync"});
  EXPECT_EQ(client->calls, std::vector<std::string>{"SignOutTalvoSync"});
  EXPECT_EQ(Titles(), (std::vector<std::string>{"A", "Work"}));
  EXPECT_FALSE(std::filesystem::exists(Docs() + "/userBookmarks.plist"));
  // Leaving the list while editing saves.
  auto other = platform::ui::ViewController::Create();
  stack->Push(other, false);
  driver.Settle();
  ASSERT_TRUE(std::filesystem::exists(Docs() + "/userBookmarks.plist"));
  auto saved = platform::PropertyList::ReadFile(Docs() + "/userBookmarks.plist");
  ASSERT_TRUE(saved && saved->DictionaryPtr());
  EXPECT_EQ(saved->DictionaryPtr()->Get("child").ArrayPtr()->Size(), 2u);
}

TEST_P(HLBookmarkFolderViewControllerTest, ClearHistoryAlert) {
  auto history = HLBrowsingHistoryManager::DefaultManager();
  ASSERT_TRUE(testing_ui::WaitFor([&] { return history->IsReady(); }));
  env.Advance(3600);  // past the first moment of the day, which holds no range of today
  history->UpdateUrl("http://visited.example/", "Visited");
  HLSearchHistory::SharedInstance()->AddKeyword("cats");
  auto folder = HLHistoryBookmarkFolder::HistoryFolder();
  ASSERT_EQ(folder->EntryCount(), 1u);
  Show(folder);
  EXPECT_EQ(list->List()->RowCount(0), 1);
  EXPECT_FALSE(list->CanEdit(*list->List(), {0, 0}));
  // "No" keeps everything.
  ASSERT_TRUE(driver.TapBarItem("Clear"));
  driver.Settle();
  auto alert = platform::ui::AlertDialog::Topmost();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->Title(), "Clear History");
  ASSERT_TRUE(driver.TapAlertButton("No"));
  driver.Settle();
  EXPECT_EQ(folder->EntryCount(), 1u);
  ASSERT_TRUE(driver.TapBarItem("Clear"));
  driver.Settle();
  ASSERT_TRUE(driver.TapAlertButton("Yes"));
  driver.Settle();
  EXPECT_EQ(list->List()->RowCount(0), 0);
  EXPECT_FALSE(list->RightItem());
  EXPECT_TRUE(HLSearchHistory::SharedInstance()->SavedKeywords().empty());
  EXPECT_TRUE(history->GetItemsFromDate(platform::Calendar::DistantPast(), platform::Calendar::DistantFuture()).empty());
  // An empty history folder has no "Clear".
  Show(HLHistoryBookmarkFolder::HistoryFolder());
  EXPECT_FALSE(list->RightItem());
}

TEST_P(HLBookmarkFolderViewControllerTest, ChoosingRows) {
  Show(root);
  testing_ui::NoticeLog notices({HLBookmarkFolderViewController::kDidSelectLink,
                                 HLBookmarkFolderViewController::kDidOpenLinkInNewTab,
                                 HLBookmarkFolderViewController::kShowSyncFlow,
                                 HLBookmarkFolderViewController::kGetChromeBookmark});
  ASSERT_TRUE(driver.TapRow(*list->List(), {0, 0}));
  driver.Settle();
  ASSERT_EQ(notices.Notices().size(), 1u);
  EXPECT_EQ(notices.Notices()[0].name, HLBookmarkFolderViewController::kDidSelectLink);
  EXPECT_EQ(notices.Notices()[0].sender, root->EntryAtIndex(0));
  ASSERT_TRUE(driver.TapRow(*list->List(), {0, 5}));
  driver.Settle();
  ASSERT_EQ(notices.Notices().size(), 2u);
  auto exportLink = std::dynamic_pointer_cast<HLBookmarkLink>(notices.Notices()[1].sender);
  ASSERT_TRUE(exportLink);
  EXPECT_EQ(exportLink->Url(), "https://www.talvo.invalid/bookmark/export");
  ASSERT_TRUE(driver.TapRow(*list->List(), {0, 6}));
  driver.Settle();
  EXPECT_EQ(notices.Notices().back().name, HLBookmarkFolderViewController::kShowSyncFlow);
  // The synced folder: pushed, and its bookmarks asked for; the error icon.
  client->syncError = true;
  list->List()->Reload();
  EXPECT_TRUE(HLBookmarkEntry::SameImage(list->List()->CellAt({0, 3})->Image()->GetPicture(),
                                         HLBookmarkEntry::SyncFolderIconWhenError()));
  ASSERT_TRUE(driver.TapRow(*list->List(), {0, 3}));
  driver.Settle();
  EXPECT_EQ(notices.Notices().back().name, HLBookmarkFolderViewController::kGetChromeBookmark);
  auto pushed = std::dynamic_pointer_cast<HLBookmarkFolderViewController>(stack->Top());
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->Folder(), synced);
  EXPECT_FALSE(pushed->RightItem());
}

TEST_P(HLBookmarkFolderViewControllerTest, EditingOpensFormsByDevice) {
  Show(root);
  ASSERT_TRUE(driver.TapBarItem("Edit"));
  driver.Settle();
  ASSERT_TRUE(driver.TapBarItem("New Folder"));
  driver.Settle();
  if (Tablet()) {
    ASSERT_TRUE(list->OpenPopover());
    EXPECT_TRUE(list->OpenPopover()->Visible());
  } else {
    EXPECT_FALSE(list->OpenPopover());
    auto presented = std::dynamic_pointer_cast<NavigationStack>(stack->Presented());
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented->Bar()->Style(), platform::ui::BarStyle::kBlack);
    EXPECT_FALSE(presented->Bar()->Translucent());
  }
  // In the popover (tablet) or the presented stack (phone), the form's own
  // bar item closes it.
  ASSERT_TRUE(driver.TapBarItem("Cancel")) << driver.DescribeTree();
  driver.Settle();
  EXPECT_FALSE(list->OpenPopover());
  EXPECT_FALSE(stack->Presented());
}

// The synced folder's icon follows the engine client's sync error, through
// the client library, in the list and in the lists pushed from it.
TEST_P(HLBookmarkFolderViewControllerTest, SyncErrorIconFromTheClientLibrary) {
  auto syncedFolder = HLBookmarkFolder::Create();
  syncedFolder->SetTitle("Synced");
  syncedFolder->SetSync(true);
  syncedFolder->SetIsSyncRoot(true);
  auto work = std::dynamic_pointer_cast<HLBookmarkFolder>(root->EntryAtIndex(2));
  ASSERT_TRUE(work);
  work->AddEntry(syncedFolder);
  for (bool error : {false, true}) {
    SCOPED_TRACE(error);
    client->syncError = error;
    Show(root);
    auto expected = error ? HLBookmarkEntry::SyncFolderIconWhenError() : synced->Icon();
    EXPECT_TRUE(HLBookmarkEntry::SameImage(list->List()->CellAt({0, 3})->Image()->GetPicture(), expected));
    ASSERT_TRUE(driver.TapRow(*list->List(), {0, 2}));
    driver.Settle();
    auto pushed = std::dynamic_pointer_cast<HLBookmarkFolderViewController>(stack->Top());
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(HLBookmarkEntry::SameImage(pushed->List()->CellAt({0, 0})->Image()->GetPicture(), expected));
  }
}

// A form over the editing list (in a popover on a tablet, presented on a
// phone) is driven through its own bar items, though the list's bar holds
// items too; on a tablet the list's "Done" is a second navigation bar's.
TEST_P(HLBookmarkFolderViewControllerTest, FormBarItemsThroughTheDriver) {
  Show(root);
  ASSERT_TRUE(driver.TapBarItem("Edit"));
  driver.Settle();
  ASSERT_TRUE(driver.TapRow(*list->List(), {0, 0}));
  driver.Settle();
  std::shared_ptr<NavigationStack> form;
  if (Tablet()) {
    ASSERT_TRUE(list->OpenPopover());
    form = std::dynamic_pointer_cast<NavigationStack>(list->OpenPopover()->Content());
  } else {
    form = std::dynamic_pointer_cast<NavigationStack>(stack->Presented());
  }
  ASSERT_TRUE(form);
  auto link = std::dynamic_pointer_cast<HLBookmarkLinkEditViewController>(form->Top());
  ASSERT_TRUE(link);
  // The list's own bar item lies under the popover's backdrop (tablet) or
  // the presented form (phone): the driver reaches none.
  EXPECT_FALSE(driver.TapBarItem("Done"));
  ASSERT_TRUE(driver.TapBarItem("Save")) << driver.DescribeTree();
  driver.Settle();
  EXPECT_FALSE(list->OpenPopover());
  EXPECT_FALSE(stack->Presented());
  if (Tablet()) {
    ASSERT_TRUE(driver.TapBarItem("Done")) << driver.DescribeTree();
    driver.Settle();
    EXPECT_FALSE(list->List()->Editing());
  }
}

TALVO_ON_BOTH_DEVICES(HLBookmarkFolderViewControllerTest);

}  // namespace
}  // namespace talvo
