#include "ui/Settings/HLRemoteSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clientlib/TalvoClientConfig.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"
#include "platform/ui/NavigationStack.h"
#include "platform/ui/Window.h"
#include "tests/clientlib/AppFixture.h"
#include "tests/platform/ui/DeviceUiTest.h"
#include "tests/ui/SettingsTestBookmarks.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Bookmark/HLAppBookmarkManager.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Browser/HLBrowserViewController.h"
#include "ui/Settings/HLClearDataViewController.h"
#include "ui/Settings/HLDataSavingsDetailViewController.h"
#include "ui/Settings/HLDataSavingsLogger.h"
#include "ui/Settings/HLTalvoSettings.h"
#include "ui/Utility/HLPopoverController.h"

namespace talvo {
namespace {

using platform::Value;

// The edition's model over a recording engine client, its files in the data
// root; every push into the client configuration is logged.
class HLRemoteSettingsTest : public platform::ui::DeviceUiTest {
 protected:
  void SetUp() override {
    DeviceUiTest::SetUp();
    ZRDownloadManager::SetFactory([](const std::string&) { return std::make_unique<RecordingDownloads>(); });
    platform::Singleton<ZRPasteboard>::SetFactory([] { return new RecordingPasteboard; });
    platform::Singleton<ZRVideoProxy>::SetFactory([] { return new RecordingVideoProxy; });
    // The recorders write through this static pointer into the fixture's own vector, so TearDown
    // sets it back to null before the vector is destroyed.
    s_log = &log;
    ZRBrowserClientApp::Hooks hooks;
    // The hook keeps the client it makes in `client`, which lets a test read its config and calls.
    // The `corvel` pairs are copied at creation, so a later change has to go to
    // client->corvelData.
    hooks.clientFactory = [this](const quorvex::BrowserClientConfig& config, quorvex::BrowserClientDelegate* delegate) {
      client = quorvex::SmartPointer<RecordingBrowserClient>(new RecordingBrowserClient(config, delegate));
      client->corvelData = corvel;
      return quorvex::SmartPointer<quorvex::BrowserClient>(client.get());
    };
    ZRBrowserClientApp::UseHooks(std::move(hooks));
    for (const std::string& dir : {Docs(), Caches(), Bundle()}) std::filesystem::create_directories(dir);
    testing_settings::UseBookmarkManagersIn(Docs(), Caches());
    HLBrowserViewController::SetCachesDirectory(Caches());
    HLDataSavingsLogger::Options logger;
    logger.documents = Docs();
    // The counts are read when the logger samples, so a test assigns `traffic` and then calls
    // Update() to make them count.
    logger.sample = [this] { return traffic; };
    HLDataSavingsLogger::SetOptions(logger);
    host = platform::ui::ViewController::Create();
    window->SetRootController(host);
  }
  // The user interface is taken down first and the driver settled. Only then does the wait for
  // thumbnails and the icon cache begin, while the data root still exists for work in flight.
  void TearDown() override {
    if (auto presented = host->Presented()) host->Dismiss(false);
    window->SetRootController(nullptr);
    host.reset();
    driver.Settle();
    if (auto model = platform::Singleton<HLSettings>::IfExists()) {
      ASSERT_TRUE(testing_ui::WaitFor([&] { return model->ThumbnailsIdle(); }));
    }
    ASSERT_TRUE(testing_ui::SharedIconCacheSettled());
    DeviceUiTest::TearDown();
    ZRDownloadManager::SetFactory(nullptr);
    s_log = nullptr;
  }
  std::string Docs() const { return env.DataRoot() + "/docs"; }
  std::string Caches() const { return env.DataRoot() + "/caches"; }
  std::string Bundle() const { return env.DataRoot() + "/bundle"; }
  // The callbacks capture the fixture and read its members when they are called. ClientTypes
  // relies on this: it sets the options once and changes `clientType` between models.
  HLSettings::Options Options() {
    HLSettings::Options options;
    options.documents = Docs();
    options.caches = Caches();
    options.bundle = Bundle();
    options.clientType = [this] { return clientType; };
    options.browserView = [this] { return host->GetView(); };
    options.browserController = [this] { return host; };
    // The setter's name already ends in a colon and booleans are written as digits, so a true
    // popup blocker is logged as "setEnablePopupBlocker:1".
    options.pushed = [this](const std::string& setter, const Value& value) {
      pushes.push_back(setter + platform::Preferences::CoerceString(value));
    };
    return options;
  }
  // Options and class name come before DefaultSetting(), because that call makes the shared model
  // from them.
  std::shared_ptr<HLTalvoFreeSettings> Model() {
    HLSettings::SetOptions(Options());
    HLSettings::SetDefaultSettingClassName("HLTalvoFreeSettings");
    return HLTalvoFreeSettings::DefaultSetting();
  }
  // A model made again, as at the next start.
  std::shared_ptr<HLSettings> Restart() {
    if (auto model = platform::Singleton<HLSettings>::IfExists()) {
      EXPECT_TRUE(testing_ui::WaitFor([&] { return model->ThumbnailsIdle(); }));
    }
    return platform::Make<HLTalvoFreeSettings>();
  }
  // The engine-bound part of the configuration: the engine client's record
  // and the client library's own copies.
  std::string Record() {
    const quorvex::BrowserClientConfig& c = client->config;
    auto config = TalvoClientConfig::SharedInstance();
    char text[512];
    snprintf(text, sizeof text,
             "popup %d static %d[%s] tunnel %d fallbackProxy %d fallbackTunnel %d reflow %d zoom %d mute %d "
             "smartZoom %d download %d savePassword %d/%d fixed %d overflow %d",
             c.enablePopupBlocker, c.useStaticZEV, c.staticZEVAddress.c_str(), c.useHttpTunnel,
             c.fallbackOnProxyError, c.fallbackWithHttpTunnel, c.enableTextReflow, config->defaultZoomScale,
             config->PlayAudioWhenMuteSwitchOn(), config->smartZoomEnabled, static_cast<int>(config->downloadResponse),
             c.enableSavePassword, config->EnableSavePassword(), c.enableFixedPosition, c.enableOverflowScroll);
    return text;
  }
  int VisibleRows(const std::shared_ptr<HLSettingGroup>& group) {
    return static_cast<int>(group->VisibleSettings().size());
  }

  int clientType = 0;
  std::vector<std::string> log, pushes;
  // A list of pairs and not a map, since a name may occur more than once: SearchEngines gives two
  // "search_engine" entries.
  std::vector<std::pair<std::string, std::string>> corvel;
  HLDataSavingsLogger::Counts traffic;
  quorvex::SmartPointer<RecordingBrowserClient> client;
  std::shared_ptr<platform::ui::ViewController> host;
};

// Comparing whole vectors checks the order and the number of pushes as well as the values. Zoom
// scale and download response appear twice, first among the six interface flags and again among
// the thirteen stored values.
TEST_P(HLRemoteSettingsTest, FreshStartPushesEveryValueInOrder) {
  auto model = Model();
  ASSERT_TRUE(model);
  // Text reflow is on by default on a phone and off on a tablet, where its row is hidden as well.
  const std::string reflow = Tablet() ? "0" : "1";
  EXPECT_EQ(pushes, (std::vector<std::string>{
                        // The base model's interface flags.
                        "setShowKeyboardMouseButton:1", "setShowFloatingMenuButton:1", "setShowTabList:0",
                        "setVisualEffectsEnabled:1", "setDefaultZoomScale:1", "setDownloadResponse:0",
                        // The thirteen pushes of the stored values.
                        "setEnablePopupBlocker:1", "setStaticZEVAddress:", "setUseHttpTunnel:0",
                        "setFallbackOnProxyError:1", "setFallbackWithHttpTunnel:1", "setEnableTextReflow:" + reflow,
                        "setDefaultZoomScale:1", "setPlayAudioWhenMuteSwitchOn:0", "setSmartZoomEnabled:1",
                        "setDownloadResponse:0", "setEnableSavePassword:1", "setEnableFixedPosition:1",
                        "setEnableOverflowScroll:1"}));
  EXPECT_EQ(Record(), "popup 1 static 0[] tunnel 0 fallbackProxy 1 fallbackTunnel 1 reflow " + reflow +
                          " zoom 1 mute 0 smartZoom 1 download 0 savePassword 1/1 fixed 1 overflow 1");
  auto prefs = platform::Preferences::Standard();
  // The edition's defaults of a fresh installation.
  EXPECT_EQ(prefs->GetString("HLHomepageUrl"), "about:blank");
  EXPECT_TRUE(prefs->GetBool("HLRestoreTabsEnabled"));
  EXPECT_EQ(prefs->GetInt("HLRenderingPolicy"), 1);
  EXPECT_TRUE(prefs->GetBool("HLBlockPopupEnabled"));
  EXPECT_EQ(prefs->GetBool("HLTextReflow"), !Tablet());
  EXPECT_EQ(model->TextReflowSetting()->Hidden(), Tablet());
  // -1 stands for the "Default" entry of the search engine list; real engines count from 0.
  EXPECT_EQ(prefs->GetInt("HLDefaultSearchEngine"), -1);
  // A change is pushed, then the model tells everyone.
  pushes.clear();
  testing_ui::NoticeLog notices({HLSettings::kSettingsChanged});
  ASSERT_TRUE(model->SetFromText("HLBlockPopupEnabled", "off"));
  model->StaticZEVAddressSetting()->SetText("10.0.0.7:443");
  // The 7 arrives in the push log as 0, so an unsupported response number does not reach the
  // client configuration.
  model->DownloadResponseSetting()->SetValue(Value(7));
  EXPECT_EQ(pushes, (std::vector<std::string>{"setEnablePopupBlocker:0", "setStaticZEVAddress:10.0.0.7:443",
                                              "setDownloadResponse:0"}));
  // One notice for each of the three changes above, with none left out or merged.
  EXPECT_EQ(notices.Notices().size(), 3u);
  EXPECT_EQ(client->config.staticZEVAddress, "10.0.0.7:443");
  EXPECT_TRUE(client->config.useStaticZEV);
  model->StaticZEVAddressSetting()->SetText("");
  EXPECT_FALSE(client->config.useStaticZEV);
  // The debug page's connection rows follow the base model's.
  ASSERT_EQ(model->DebugSettingGroups().size(), 2u);
  EXPECT_EQ(model->DebugSettingGroups()[1]->GetSettings().size(), 9u);
  // Compares pointers: the debug page shows the model's own setting object, so an edit there is an
  // edit of the model.
  EXPECT_EQ(model->DebugSettingGroups()[1]->GetSettings()[0], model->StaticZEVAddressSetting());
}

TEST_P(HLRemoteSettingsTest, ClientTypes) {
  // The row counts follow from the hidden settings. On a phone 11 settings less the search engine
  // give 10, and less the mute switch on 103 give 9. On a tablet 10 less search engine and text
  // reflow give 8, and 7 on 103.
  struct Case {
    int type;
    bool muteHidden;
    bool muteOnAfterRestart;  // after the user switched it off
    int tabRows;              // visible rows of the tab-content group
  } cases[] = {
      {103, true, false, Tablet() ? 7 : 9},
      {104, false, true, Tablet() ? 8 : 10},
      {106, false, false, Tablet() ? 8 : 10},
  };
  HLSettings::SetOptions(Options());
  for (const Case& c : cases) {
    // The previous round stored "off" under this key. Without the removal, the default that
    // depends on the client type would not be seen.
    platform::Preferences::Standard()->Remove("HLPlayAudioWhenMuteSwitchOn");
    clientType = c.type;
    auto model = std::dynamic_pointer_cast<HLTalvoFreeSettings>(Restart());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->PlayAudioWhenMuteSwitchOnSetting()->Hidden(), c.muteHidden) << c.type;
    EXPECT_EQ(model->PlayAudioWhenMuteSwitchOnSetting()->IsOn(), c.type == 104) << c.type;
    // Switching off is stored, yet type 104 comes up switched on again at the next start, while
    // 106 keeps it off. The second Restart() below tells the two apart.
    model->PlayAudioWhenMuteSwitchOnSetting()->SetOn(false);
    auto next = std::dynamic_pointer_cast<HLTalvoFreeSettings>(Restart());
    EXPECT_EQ(next->PlayAudioWhenMuteSwitchOnSetting()->IsOn(), c.muteOnAfterRestart) << c.type;
    // The restarted model must also have pushed its value, so the client library is checked next
    // to the setting.
    EXPECT_EQ(TalvoClientConfig::SharedInstance()->PlayAudioWhenMuteSwitchOn(), c.muteOnAfterRestart) << c.type;
    // Group 5: eleven settings on a phone, ten on a tablet; the hidden ones
    // (search engine without a list, text reflow on a tablet, the mute
    // switch on 103) are not drawn.
    ASSERT_EQ(next->SettingGroups().size(), 7u);
    EXPECT_EQ(next->SettingGroups()[4]->GetSettings().size(), Tablet() ? 10u : 11u);
    EXPECT_EQ(VisibleRows(next->SettingGroups()[4]), c.tabRows) << c.type;
  }
}

TEST_P(HLRemoteSettingsTest, MainPageGroupsAndOneModel) {
  // Two threads' first calls make one model.
  // The worker's model is read once the worker has said it is set (the
  // main loop runs meanwhile, in case the worker waits for it).
  std::shared_ptr<HLTalvoFreeSettings> fromWorker;
  // The release store and the acquire load make the worker's write to `fromWorker` visible before
  // the main thread goes on. Joining at once would block the main loop that the worker may be
  // waiting for.
  std::atomic<bool> workerDone{false};
  // Set before the thread starts, so that whichever thread makes the model finds the options in
  // place.
  HLSettings::SetOptions(Options());
  std::thread worker([&] {
    fromWorker = HLTalvoFreeSettings::DefaultSetting();
    workerDone.store(true, std::memory_order_release);
  });
  auto fromMain = HLTalvoFreeSettings::DefaultSetting();
  ASSERT_TRUE(testing_ui::WaitFor([&] { return workerDone.load(std::memory_order_acquire); }));
  worker.join();
  ASSERT_TRUE(fromWorker);
  EXPECT_EQ(fromMain, fromWorker);
  // The base class's accessor must hand out the same object as the edition's, or there would be
  // two models with separate settings.
  EXPECT_EQ(HLSettings::DefaultSetting(), fromMain);
  auto model = fromMain;
  std::vector<size_t> sizes;
  for (const auto& group : model->SettingGroups()) sizes.push_back(group->GetSettings().size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 4, 1, 1, Tablet() ? 10u : 11u, 4, 2}));
  auto clear = std::dynamic_pointer_cast<HLDisplaySetting>(model->SettingGroups()[5]->GetSettings()[0]);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->Text(), "Clear Data");
  EXPECT_EQ(model->SettingGroups()[6]->GetSettings()[1], model->VersionSetting());
  // The main page draws "Clear Data" and "About" above their buttons.
  auto page = HLSettingMenuController::Create(model->SettingGroups());
  window->SetRootController(platform::ui::NavigationStack::Create(page));
  driver.Settle();
  // The index path is group then row, so {5, 0} is the same "Clear Data" setting that was read
  // from group 5 above.
  auto row = page->Cell(*page->List(), {5, 0});
  ASSERT_TRUE(row);
  // The leading newline leaves an empty first line that pushes the caption down, which is why the
  // label needs two lines.
  EXPECT_EQ(row->TextLabel()->Text(), "\nClear Data");
  EXPECT_EQ(row->TextLabel()->Lines(), 2);
}

TEST_P(HLRemoteSettingsTest, Buttons) {
  auto model = Model();
  testing_ui::NoticeLog notices({HLSettings::kMenuShouldClose, HLRemoteSettings::kShowPushFlow,
                                 HLRemoteSettings::kShowSyncFlow, HLSettings::kSettingsChanged});
  // "Clear Browser Data" acts on the first tap.
  EXPECT_TRUE(model->ClearBrowserData()->DidSelectAction().Empty());
  driver.Settle();
  ASSERT_EQ(notices.Notices().size(), 1u);
  EXPECT_EQ(notices.Notices()[0].name, HLSettings::kMenuShouldClose);
  auto page = model->ShownClearDataPage();
  ASSERT_TRUE(page);
  // A tablet shows the page in a popover without an arrow, a phone in a presented navigation
  // stack. Cancelling goes through OnCancel() on the one and through the bar button on the other,
  // and both must take the page away.
  if (Tablet()) {
    auto popover = std::dynamic_pointer_cast<HLPopoverController>(page->HostedByPopover());
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->Visible());
    EXPECT_EQ(popover->Content()->PreferredContentSize(), (platform::Size{600, 600}));
    EXPECT_EQ(popover->Arrow(), 0u);
    page->OnCancel();
    driver.Settle();
    EXPECT_FALSE(popover->Visible());
  } else {
    auto stack = std::dynamic_pointer_cast<platform::ui::NavigationStack>(host->Presented());
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->Top(), page);
    EXPECT_EQ(stack->Bar()->Style(), platform::ui::BarStyle::kBlack);
    EXPECT_FALSE(stack->Bar()->Translucent());
    EXPECT_EQ(page->GetView()->Frame().width, 320);
    ASSERT_TRUE(driver.TapBarItem("Cancel")) << driver.DescribeTree();
    driver.Settle();
    EXPECT_FALSE(host->Presented());
  }
  // "Remove All Downloads" asks first.
  HLSettingAction remove = model->RemoveAllDownloads()->DidSelectAction();
  if (Tablet()) {
    ASSERT_TRUE(remove.alert);
    EXPECT_EQ(remove.alert->ButtonTitle(1), "Remove");
    model->RemoveAllDownloads()->Clicked(*remove.alert, 1);
  } else {
    ASSERT_TRUE(remove.sheet);
    EXPECT_EQ(remove.sheet->ButtonTitle(0), "Remove");
    model->RemoveAllDownloads()->Clicked(*remove.sheet, 0);
  }
  // "Push to Talvo": the first tap stores its key; every tap posts three.
  notices.Clear();
  EXPECT_TRUE(model->PushToTalvo()->DidSelectAction().Empty());
  EXPECT_TRUE(platform::Preferences::Standard()->GetBool("user_tried_push_to_talvo"));
  EXPECT_TRUE(model->PushToTalvo()->DidSelectAction().Empty());
  EXPECT_TRUE(model->TalvoSync()->DidSelectAction().Empty());
  EXPECT_TRUE(platform::Preferences::Standard()->GetBool("user_tried_talvo_sync"));
  std::vector<std::string> names;
  for (const auto& notice : notices.Notices()) names.push_back(notice.name);
  EXPECT_EQ(names, (std::vector<std::string>{"HLShowPushToTalvoFlow", "HLMenuShouldClose", "HLSettingsChanged",
                                             "HLShowPushToTalvoFlow", "HLMenuShouldClose", "HLSettingsChanged",
                                             "HLShowTalvoSyncFlow", "HLMenuShouldClose", "HLSettingsChanged"}));
}

TEST_P(HLRemoteSettingsTest, SearchEngines) {
  auto model = Model();
  auto setting = model->SearchEngineSetting();
  EXPECT_TRUE(setting->Hidden());
  auto cell = setting->TableViewCell();
  // Filling the cell is what makes the setting read the engine list again. With no list from the
  // server only "Default" is left.
  setting->ReuseCell(*cell);
  EXPECT_EQ(setting->Titles(), (std::vector<std::string>{"Default"}));
  // Each engine is one entry with tab-separated id, name and url. The placeholders are filled in
  // when an engine is chosen: {language} becomes "en-US" and {country} becomes "US", while %s
  // stays for the search words.
  client->corvelData = {{"search_engine_enabled", "1"},
                        {"search_engine", "id=a\tname=A\turl=http://a.test/?q=%s&hl={language}"},
                        {"search_engine", "id=b\tname=B\turl=http://b.test/{country}?q=%s"}};
  EXPECT_FALSE(setting->Hidden());
  std::filesystem::remove(Caches() + "/defaultSearchEngine.txt");
  pushes.clear();
  setting->ReuseCell(*cell);
  EXPECT_EQ(setting->Titles(), (std::vector<std::string>{"Default (A)", "A", "B"}));
  // The values run beside the titles: -1 for the default, which names the first engine in
  // brackets, then the engines' positions from 0.
  EXPECT_EQ(setting->Values(), (std::vector<Value>{Value(-1), Value(0), Value(1)}));
  EXPECT_EQ(pushes, (std::vector<std::string>{"setDefaultSearchEngine:-1"}));
  // Filling the cell again with an unchanged list must not push again, as cells are reused often
  // while scrolling.
  setting->ReuseCell(*cell);
  EXPECT_EQ(pushes.size(), 1u);
  // Position 1 is engine B. The file keeps its id "b" and not the position, so the choice does not
  // hang on the order of the list.
  setting->SetValue(Value(1));
  EXPECT_EQ(*platform::ReadWholeFile(Caches() + "/defaultSearchEngine.txt"), "b");
  EXPECT_EQ(TalvoClientConfig::SharedInstance()->SearchEngineURL(), "http://b.test/US?q=%s");
  EXPECT_EQ(HLBrowserViewController::SharedInstance()->GetDefaultSearchEngine(), 1);
  // Going back to the default deletes the file instead of writing an id, and the URL becomes that
  // of the first engine.
  setting->SetValue(Value(-1));
  EXPECT_FALSE(std::filesystem::exists(Caches() + "/defaultSearchEngine.txt"));
  EXPECT_EQ(TalvoClientConfig::SharedInstance()->SearchEngineURL(), "http://a.test/?q=%s&hl=en-US");
}

// Compares a whole Record() before the changes and after the reset, so a setting that is reset in
// the preferences but not pushed again shows up as a difference.
TEST_P(HLRemoteSettingsTest, ResetGivesTheRecordOfAFreshStart) {
  auto model = Model();
  const std::string fresh = Record();
  // These texts differ from the defaults, except that text reflow is already off on a tablet. The
  // check after the loop therefore asks only that the record as a whole has changed.
  for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
           {"HLBlockPopupEnabled", "off"}, {"HLTextReflow", "off"}, {"HLSmartZoomEnabled", "off"},
           {"HLSavePasswordEnabled", "off"}, {"HLOverflowScroll", "off"}, {"HLUseHttpTunnelSetting", "on"},
           {"HLFallbackOnProxyErrorSetting", "off"}, {"HLFallbackWithHttpTunnelSetting", "off"},
           {"HLDefaultZoomScale", "2"}, {"HPDownloadResponse", "3"}, {"HLStaticZEVAddress", "10.1.1.1"},
           {"HLPlayAudioWhenMuteSwitchOn", "on"}}) {
    ASSERT_TRUE(model->SetFromText(key, text)) << key;
  }
  EXPECT_NE(Record(), fresh);
  // Emptied here so that the count below holds only what the reset itself calls on the client.
  client->calls.clear();
  // Calls the confirmed step directly, without going through the question to the user.
  model->OnButtonSettingConfirmAction(*model->ResetButtonSetting());
  EXPECT_EQ(Record(), fresh);
  EXPECT_TRUE(platform::Preferences::Standard()->GetBool("HLOverflowScroll"));
  EXPECT_EQ(platform::Preferences::Standard()->GetString("HLStaticZEVAddress"), "");
  int clears = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test; its result adds 0
  // or 1.
  for (const std::string& call : client->calls) clears += call.rfind("Clear", 0) == 0;
  EXPECT_GE(clears, 5);
}

// The cases depend on their order, as each opens with the choice the one before it stored.
// "reopened" leaves 20 for "remembered", and "two offered" starts from that same 20.
TEST_P(HLRemoteSettingsTest, ClearDataPage) {
  auto model = Model();
  struct Case {
    const char* what;
    // One bit for each option, and a row for each bit set: 0x3F offers six rows, while 6 offers
    // bits 1 and 2 as rows 0 and 1.
    uint32_t display;
    std::vector<int> taps;  // rows tapped
    const char* button;
    std::vector<std::string> shown;  // checked rows before the taps, as "1" and "0"
    int64_t stored;                  // under HLClearDataLastSelectedOptions afterwards (-1: absent)
    std::vector<std::string> clears;
  } cases[] = {
      {"cancel", 0x3F, {2}, "Cancel", {"1", "1", "0", "0", "0", "0"}, -1, {}},
      {"nothing", 0x3F, {0, 1}, "Clear", {"1", "1", "0", "0", "0", "0"}, 0, {}},
      {"reopened", 0x3F, {0, 1, 2, 4}, "Clear", {"1", "1", "0", "0", "0", "0"}, 20,
       {"ClearImageCache", "ClearPasswords"}},
      {"remembered", 0x3F, {}, "Clear", {"0", "0", "1", "0", "1", "0"}, 20, {"ClearImageCache", "ClearPasswords"}},
      {"two offered", 6, {}, "Clear", {"0", "1"}, 4, {"ClearImageCache"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HLClearDataViewController::SetDisplayOptions(c.display);
    // Set again in each round, because "Clear" removes this key, even with nothing checked, and
    // "Cancel" leaves it.
    platform::Preferences::Standard()->Set(HLClearDataViewController::kCameraTutorialKey, true);
    model->ClearBrowserData()->DidSelectAction();
    driver.Settle();
    auto page = model->ShownClearDataPage();
    ASSERT_TRUE(page);
    auto list = page->List();
    std::vector<std::string> shown;
    for (int row = 0; row < list->RowCount(0); ++row) {
      auto cell = std::dynamic_pointer_cast<HLClearDataOptionCell>(list->CellAt({0, row}));
      ASSERT_TRUE(cell) << driver.DescribeTree();
      shown.push_back(cell->Item()->selected ? "1" : "0");
      EXPECT_TRUE(cell->Image()->GetPicture());
    }
    EXPECT_EQ(shown, c.shown);
    for (int row : c.taps) ASSERT_TRUE(driver.TapRow(*list, {0, row})) << driver.DescribeTree();
    // The check mark lives in the cell's item, so a tap must not leave the row itself highlighted.
    EXPECT_FALSE(list->CellAt({0, 0})->Selected());
    client->calls.clear();
    ASSERT_TRUE(driver.TapBarItem(c.button)) << driver.DescribeTree();
    driver.Settle();
    // The test's own references go first, so that they do not keep the page alive when the model
    // is asked for it.
    page.reset();
    list.reset();
    EXPECT_FALSE(model->ShownClearDataPage());
    EXPECT_FALSE(host->Presented());
    auto prefs = platform::Preferences::Standard();
    // -1 marks an absent key, which differs from a stored 0: cancelling writes nothing, while
    // clearing with nothing checked writes 0.
    EXPECT_EQ(prefs->Contains(HLClearDataViewController::kLastSelectedKey) ? prefs->GetInt(HLClearDataViewController::kLastSelectedKey) : -1,
              c.stored);
    EXPECT_EQ(prefs->Contains(HLClearDataViewController::kCameraTutorialKey), std::string(c.button) == "Cancel");
    std::vector<std::string> clears;
    for (const std::string& call : client->calls) {
      if (call.rfind("Clear", 0) == 0) clears.push_back(call);
    }
    EXPECT_EQ(clears, c.clears);
  }
  // The display options are static and would otherwise still offer two rows to whichever test
  // comes next.
  HLClearDataViewController::SetDisplayOptions(HLClearDataViewController::kAll);
}

// What the client configuration holds of the data-savings values.
std::string Savings() {
  auto config = TalvoClientConfig::SharedInstance();
  return std::to_string(config->FlashSupportMode()) + " " + std::to_string(config->FlashQuality()) + " " +
         std::to_string(config->ImageCompressionOccasion()) + " " + std::to_string(config->ImageCompressionLevel());
}

// The size of a file a command made, or -1.
int64_t SizeAfter(const std::string& command, const std::string& path) {
  // A command that fails, is not installed or runs past 60 seconds ends with a status other than 0
  // and gives -1. The file size is read with an error code, so a missing output file gives -1 too
  // instead of throwing.
  if (std::system(("timeout 60 " + command + " >/dev/null 2>&1").c_str()) != 0) return -1;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

TEST_P(HLRemoteSettingsTest, DataSavingsModes) {
  auto model = Model();
  auto prefs = platform::Preferences::Standard();
  EXPECT_EQ(Savings(), "0 4 2 61");
  struct Case {
    const char* mode;
    const char* pushed;
  } cases[] = {
      {"optimized", "1 1 3 17"}, {"customize", "1 3 0 47"}, {"no", "0 4 0 47"}, {"other", "0 4 2 61"},
      {"default", "0 4 2 61"},
  };
  for (const Case& c : cases) {
    model->DataSavingsSetting()->SetValue(Value(c.mode));
    EXPECT_EQ(Savings(), c.pushed) << c.mode;
  }
  // A plug-in's quality report keeps the mode's values as custom ones.
  platform::Dictionary info;
  // The loop ended in "default", 0 4 2 61. The report replaces only the flash quality, 4 by 2, and
  // the other three numbers are carried over into the custom values; the stored image quality 0.66
  // is level 61.
  info.Set("quality", Value(2));
  platform::NotificationHub::Default()->Post(HLSettings::kFlashQualityNotice, nullptr, info);
  EXPECT_EQ(prefs->GetString("HLDataSavingsSetting"), "customize");
  EXPECT_FALSE(prefs->GetBool("HLDataSavingsSetting|FlashOnDemand"));
  EXPECT_EQ(prefs->GetInt("HLDataSavingsSetting|FlashQuality"), 2);
  EXPECT_EQ(prefs->GetInt("HLDataSavingsSetting|ImageCompression"), 2);
  EXPECT_NEAR(prefs->GetDouble("HLDataSavingsSetting|ImageQuality"), 0.66, 1e-6);
  EXPECT_EQ(Savings(), "0 2 2 61");
}

TEST_P(HLRemoteSettingsTest, DataSavingsPage) {
  auto model = Model();
  auto prefs = platform::Preferences::Standard();
  model->DataSavingsSetting()->SetValue(Value("customize"));
  HLSettingAction open = model->DataSavingsSetting()->DidSelectAction();
  // The row returns the page in its action and does not show it, so the test pushes it onto a
  // stack itself. The pop further down needs that stack.
  auto page = std::dynamic_pointer_cast<HLDataSavingsDetailViewController>(open.page);
  ASSERT_TRUE(page);
  auto stack = platform::ui::NavigationStack::Create(HLSettingMenuController::Create(model->SettingGroups()));
  window->SetRootController(stack);
  driver.Settle();
  stack->Push(page, false);
  driver.Settle();
  EXPECT_EQ(page->ModeControl()->SelectedIndex(), 2);
  EXPECT_TRUE(page->FlashQualityControl()->Enabled());
  // The flash slider snaps to whole levels (the offset is 0.499).
  struct Slide {
    double value;
    int stored;
  } slides[] = {{2.4, 2}, {2.5, 2}, {2.6, 3}, {1.0, 1}};
  for (const Slide& slide : slides) {
    page->FlashQualityControl()->SetValue(slide.value);
    page->FlashQualityControl()->SendActions(platform::control_event::kValueChanged);
    EXPECT_EQ(prefs->GetInt("HLDataSavingsSetting|FlashQuality"), slide.stored) << slide.value;
    // Lets a frame run before the slider is read, since its knob has to sit on the whole level and
    // not where it was dragged.
    driver.Frame();
    EXPECT_EQ(page->FlashQualityControl()->Value(), slide.stored) << slide.value;
    EXPECT_TRUE(page->FlashQualitySample()->GetPicture()) << slide.value;
  }
  // Every compression occasion but "Never" shows the saving of the chosen
  // quality on the preview picture.
  ASSERT_TRUE(driver.TapOn(*page->ImageCompressionControl()));
  page->ImageCompressionControl()->SetSelectedIndex(0);
  page->ImageCompressionControl()->SendActions(platform::control_event::kValueChanged);
  // The control lists the occasions in the reverse of their stored numbers: its first segment
  // stores 3 and its last, index 3, stores 0.
  EXPECT_EQ(prefs->GetInt("HLDataSavingsSetting|ImageCompression"), 3);
  EXPECT_FALSE(page->ImageQualitySaveLabel()->Hidden());
  page->ImageQualityControl()->SetValue(0.5);
  page->ImageQualityControl()->SendActions(platform::control_event::kValueChanged);
  EXPECT_NEAR(prefs->GetDouble("HLDataSavingsSetting|ImageQuality"), 0.5, 1e-6);
  const std::string figure = page->ImageQualitySaveLabel()->Text();
  ASSERT_TRUE(page->ImageQualitySample()->GetPicture());
  // The same picture through the reference tools: JPEG at 95 against WebP at
  // level 47.
  const std::string dir = env.DataRoot() + "/tools";
  std::filesystem::create_directories(dir);
  const std::string preview = platform::Bundle::Main().Path("data-saving-preview-quality", "jpg");
  // Decoding to a plain bitmap first gives both encoders the same pixels, so their sizes can be
  // compared.
  ASSERT_EQ(std::system(("djpeg -outfile " + dir + "/p.ppm " + preview).c_str()), 0);
  const int64_t jpeg = SizeAfter("cjpeg -quality 95 -outfile " + dir + "/p.jpg " + dir + "/p.ppm", dir + "/p.jpg");
  const int64_t webp = SizeAfter("cwebp -q 47 -o " + dir + "/p.webp " + dir + "/p.ppm", dir + "/p.webp");
  ASSERT_GT(jpeg, 0);
  ASSERT_GT(webp, 0);
  // The saving in percent: a WebP file of 40 kB against a JPEG of 100 kB would give 60. The checks
  // above rule out a failed command and a division by zero.
  const double expected = (1 - static_cast<double>(webp) / static_cast<double>(jpeg)) * 100;
  // atoi stops at the percent sign. Two points are allowed, as the command-line encoders need not
  // produce exactly the sizes of the page's own.
  EXPECT_NEAR(std::atoi(figure.c_str()), expected, 2) << figure << " webp " << webp << " jpeg " << jpeg;
  EXPECT_EQ(figure.back(), '%');
  // "Never": the saving goes, the image slider stops.
  ASSERT_TRUE(driver.TapOn(*page->ImageCompressionControl()));
  page->ImageCompressionControl()->SetSelectedIndex(3);
  page->ImageCompressionControl()->SendActions(platform::control_event::kValueChanged);
  EXPECT_EQ(prefs->GetInt("HLDataSavingsSetting|ImageCompression"), 0);
  EXPECT_TRUE(page->ImageQualitySaveLabel()->Hidden());
  EXPECT_FALSE(page->ImageQualityControl()->Enabled());
  // Nothing was pushed yet; leaving the page pushes and tells the model's
  // readers.
  EXPECT_EQ(Savings(), "1 3 0 47");
  // Started just before the pop, so that the single notice counted is the one sent on leaving the
  // page.
  testing_ui::NoticeLog notices({HLSettings::kSettingsChanged});
  stack->Pop(false);
  driver.Settle();
  // Flash quality 1 comes from the last slide, occasion 0 from "Never" and level 47 from the image
  // quality 0.5.
  EXPECT_EQ(Savings(), "1 1 0 47");
  ASSERT_EQ(notices.Notices().size(), 1u);
  EXPECT_EQ(notices.Notices()[0].sender, page);
  EXPECT_TRUE(prefs->GetBool(HLDataSavingsSetting::kTriedKey));
}

TEST_P(HLRemoteSettingsTest, DataSavingsRow) {
  auto model = Model();
  EXPECT_EQ(model->DataSavingsSetting()->CellHeight(), 44);
  auto logger = HLDataSavingsLogger::SharedInstance();
  // The first count is what was transferred and the second what it would have been. With 1 MB of 3
  // MB, 2 MB are saved, so the percentage is 66.7, shown as "67", and the month text starts with
  // 2.0MB.
  traffic = {1 << 20, 3 << 20, 0, 0};
  logger->Update();
  EXPECT_EQ(model->DataSavingsSetting()->CellHeight(), 164);
  EXPECT_EQ(HLDataSavingsSettingCell::PercentText(1 << 20, 3 << 20), "67");
  EXPECT_EQ(HLDataSavingsSettingCell::MonthText(1 << 20, 3 << 20), "2.0MB/3.0MB this month");
  // With no traffic the percentage is "0" and nothing is divided by zero.
  EXPECT_EQ(HLDataSavingsSettingCell::PercentText(0, 0), "0");
  auto page = HLSettingMenuController::Create(model->SettingGroups());
  window->SetRootController(platform::ui::NavigationStack::Create(page));
  driver.Settle();
  auto row = std::dynamic_pointer_cast<HLDataSavingsSettingCell>(page->List()->CellAt({0, 0}));
  ASSERT_TRUE(row) << driver.DescribeTree();
  EXPECT_EQ(row->Frame().height, 164);
  EXPECT_TRUE(row->MarkNewImageView());
  // Brings the frames up to date before they are measured below.
  row->LayoutNow();
  // In the tall row the caption belongs to the bottom 44 points, so it starts near 164 - 44 = 120.
  EXPECT_NEAR(row->TextLabel()->Frame().y, 164 - 44, 12);
  // The new-row mark sits right of the caption until the page was opened.
  ASSERT_TRUE(row->MarkNewImageView()->GetPicture());
  const platform::Rect mark = row->MarkNewImageView()->Frame();
  const platform::Rect caption = row->TextLabel()->Frame();
  EXPECT_GT(mark.x, caption.x + 40) << driver.DescribeTree();
  EXPECT_GT(mark.width, 0);
  EXPECT_NEAR(mark.y, caption.y - 4, 0.5);
  // Equal counts mean nothing was saved, so the row shrinks back to the plain height of 44.
  traffic = {3 << 20, 3 << 20, 0, 0};
  logger->Update();
  EXPECT_EQ(model->DataSavingsSetting()->CellHeight(), 44);
}

// Tests written with TEST_P run only once they are instantiated; this does so for both devices,
// and Tablet() tells a test which one it is on.
TALVO_ON_BOTH_DEVICES(HLRemoteSettingsTest);

}  // namespace
}  // namespace talvo
