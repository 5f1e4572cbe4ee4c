/*
 * Builds the app's settings model and keeps the client configuration and engine switches in step
 * with it. A caller may set options, then names a concrete class; that registers a factory,
 * creates the singleton and runs DidInit, which makes the setting objects, pushes their current
 * values and fills the groups. Later changes come back through the delegate methods, which post
 * kSettingsChanged and push the values other layers read. Text input takes the same path after a
 * check against a static key table. The factory reset puts settings back, pushes the view flags
 * again, then clears browsing data and wallpapers.
 */
#include "ui/Settings/HLSettings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/TalvoNetworkSpeedView.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Preferences.h"
#include "remote/context/RxContext.h"
#include "ui/Browser/HLBrowserViewController.h"
#include "ui/Bookmark/HLAppBookmarkManager.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Favicon/HLFaviconCacheManager.h"
#include "ui/History/HLHistoryBookmarkFolder.h"
#include "ui/Search/HLSearchHistory.h"
#include "ui/Search/HLUrlShortcutManager.h"
#include "ui/Settings/HLDataSavingsDetailViewController.h"
#include "ui/Settings/HLTalvoSettings.h"

namespace talvo {

using platform::Value;

namespace {

// The class named for the process (kept in the Environment, so each test
// starts without one) and the options of the model made next.
struct ClassRegistry {
  // Empty means no class has been named yet; DefaultSetting and SetDefaultSettingClassName both
  // test for that.
  std::string name;
  // Copied by the model in DidInit, so a change here reaches only a model made afterwards.
  HLSettings::Options options;
};

std::shared_ptr<ClassRegistry> Registry() { return platform::Singleton<ClassRegistry>::Shared(); }

// These strings identify the toggles in Toggle, SettingForKey and the text table, so a toggle and
// its lookups must share one constant.
constexpr const char* kShowNetworkSpeed = "HLShowNetworkSpeedSetting";
constexpr const char* kShowRoundTripDelay = "HLShowRoundTripDelaySetting";
constexpr const char* kShowMemoryStatus = "HLShowMemoryStatusSetting";
constexpr const char* kMarkCompressedImages = "HLMarkCompressedImagesSetting";
constexpr const char* kShowDataUsage = "HLShowDataUsageSetting";
constexpr const char* kEnableConsoleLog = "HLEnableBrowserConsoleLog";
constexpr const char* kShowKeyboardMouse = "HLShowKeyboardMouseButton";
constexpr const char* kShowFloatingMenu = "HLShowFloatingMenuButton";
constexpr const char* kShowTabList = "HLShowTabList";
constexpr const char* kShowSearchEngineBar = "HLShowSearchEngineBar";
constexpr const char* kShowDiscoverGroup = "HLShowDiscoverGroup";
constexpr const char* kVisualEffects = "HLVisualEffectsEnabled";
constexpr const char* kShowTalvoWorld = "HLShowTalvoWorld";
// Serves as both the button's title and its identity: OnButtonSettingConfirmAction recognises the
// crash button by comparing against this text, so it is set without localisation.
constexpr const char* kCrashTitle = "Crash Talvo";

// The English wording doubles as the lookup key for the localised string.
std::string Text(const char* key) { return platform::Localized(key); }

}  // namespace

// Class-wide.

void HLSettings::SetDefaultSettingClassName(const std::string& name) {
  // The first accepted name wins and later calls return at once. An unknown name is logged and
  // leaves the registry empty, so a later call with a known name still works.
  PLATFORM_MAIN_ONLY();
  auto registry = Registry();
  if (!registry->name.empty()) return;
  // Each factory returns the base type, so the one HLSettings singleton can hold whichever edition
  // class was named.
  std::function<std::shared_ptr<HLSettings>()> factory;
  if (name == "HLSettings") {
    factory = [] { return platform::Make<HLSettings>(); };
  } else if (name == "HLRemoteSettings") {
    factory = [] { return platform::Make<HLRemoteSettings>(); };
  } else if (name == "HLTalvoSettings") {
    factory = [] { return platform::Make<HLTalvoSettings>(); };
  } else if (name == "HLTalvoFreeSettings") {
    factory = [] { return platform::Make<HLTalvoFreeSettings>(); };
  } else {
    platform::LogWrite("HLSettings: unknown settings class " + name);
    return;
  }
  // The name has to be recorded before the model is asked for, because DefaultSetting returns null
  // while it is empty. The factory likewise has to be set before the first Shared call, which uses
  // it to make the model.
  registry->name = name;
  platform::Singleton<HLSettings>::SetFactory(std::move(factory));
  if (name == "HLTalvoFreeSettings") {
    HLTalvoFreeSettings::DefaultSetting();
  } else {
    DefaultSetting();
  }
}

std::shared_ptr<HLSettings> HLSettings::DefaultSetting() {
  PLATFORM_MAIN_ONLY();
  // Without this check, asking too early would reach the singleton before its factory is known.
  if (Registry()->name.empty()) return nullptr;
  return platform::Singleton<HLSettings>::Shared();
}

std::string HLSettings::DefaultSettingClassName() { return Registry()->name; }

void HLSettings::SetOptions(Options options) { Registry()->options = std::move(options); }

// Reads the preference itself instead of the text field setting, so it works when no model exists.
std::string HLSettings::MostVisitedBlackList() {
  return platform::Preferences::Standard()->GetString(kMostVisitedBlackListKey);
}

// Writes straight to preferences under the key that m_blackList also uses. It does not go through
// the model, so no kSettingsChanged is posted from here.
void HLSettings::SetMostVisitedBlackList(const std::string& text) {
  auto prefs = platform::Preferences::Standard();
  prefs->Set(kMostVisitedBlackListKey, text);
  prefs->Flush();
}

uint32_t HLSettings::ColorThemeRgb(int index) {
  static constexpr uint32_t kColorThemes[kColorCount] = {
      0x252525, 0x311600, 0x550004, 0x4F023A, 0x2E0251, 0x1D0065, 0x00214F, 0x00485E, 0x004900, 0x17992C, 0xE66B1B,
      0xB91D1E, 0xB31A6A, 0x681CB4, 0x1957BA, 0x599BE5, 0x00A8A8, 0x82BA1B, 0xD39D09, 0xE165BB, 0x686868,
  };
  // An index outside 0 to 20 falls back to entry 0, so both -1 and 21 give 0x252525.
  return kColorThemes[index >= 0 && index < kColorCount ? index : 0];
}

platform::Color HLSettings::ThemeColor() {
  const int64_t stored = platform::Preferences::Standard()->GetInt(kColorThemeKey);
  // The range is tested on the 64-bit value before narrowing. Otherwise a stored 4294967297 could
  // be cut down to 1 and pass as a valid theme.
  const uint32_t rgb = ColorThemeRgb(stored >= 0 && stored < kColorCount ? static_cast<int>(stored) : 0);
  // Splits 0xRRGGBB into fractions of 255 with full opacity. Theme 1, 0x311600, gives red 49/255,
  // green 22/255 and blue 0.
  return platform::Color(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1);
}

// Building.

void HLSettings::Pushed(const char* setter, const Value& value) const {
  // The observer is optional, and calling an empty std::function would throw.
  if (m_options.pushed) m_options.pushed(setter, value);
}

// The option wins when given; otherwise the browser screen is asked on each call, so the model
// keeps no reference to the view.
std::shared_ptr<platform::ui::View> HLSettings::BrowserView() const {
  if (m_options.browserView) return m_options.browserView();
  return HLBrowserViewController::SharedInstance()->BrowserView();
}

std::shared_ptr<platform::ui::ViewController> HLSettings::BrowserController() const {
  if (m_options.browserController) return m_options.browserController();
  return HLBrowserViewController::SharedInstance()->PresentingController();
}

// Creates a toggle and files it twice: in m_toggles for Toggle and in m_all for SettingForKey. It
// returns the toggle so that a caller can push its starting value at once. A null title or label
// is skipped.
std::shared_ptr<HLToggleSwitchSetting> HLSettings::MakeToggle(const char* key, bool defaultOn, const char* title,
                                                              const char* label) {
  auto toggle = HLToggleSwitchSetting::Create(key, defaultOn);
  // The model owns its toggles, so they refer back to it weakly; a strong reference would form a
  // cycle and keep both alive.
  toggle->SetDelegate(platform::WeakFrom<HLToggleSwitchSettingDelegate>(Self<HLSettings>()));
  if (title) toggle->SetTitle(Text(title));
  // The label is passed on unlocalised, unlike the title, so analytics see the same text in every
  // language.
  if (label) toggle->SetLabelForGA(label);
  m_toggles.push_back(toggle);
  m_all.push_back(toggle);
  return toggle;
}

// Calls the option or the client configuration each time; the answer is not cached.
int HLSettings::ClientType() const {
  return m_options.clientType ? m_options.clientType() : TalvoClientConfig::SharedInstance()->ClientType();
}

// Runs once the object exists, so the virtual Default... hooks and group builders resolve to the
// edition class. The order matters: toggles must exist before PushViewFlags and the view groups
// look them up, and m_newTab before the client type check.
void HLSettings::DidInit() {
  PLATFORM_MAIN_ONLY();
  // Takes a private copy, so a later SetOptions leaves this model alone.
  m_options = Registry()->options;
  auto self = Self<HLSettings>();

  // 1. The version row.
  m_version = HLLabelSetting::Create("HLVersion", "");
  m_version->SetSkipGoogleAnalytics(true);
  m_version->SetTitle(Text("Version"));
  const platform::Bundle bundle = m_options.bundle.empty() ? platform::Bundle::Main() : platform::Bundle(m_options.bundle);
  // Joins the short version and the build number: "3.1" and "42" show as "3.1 (42)".
  m_version->SetLabel(platform::Preferences::CoerceString(bundle.InfoValue("CFBundleShortVersionString")) + " (" +
                      platform::Preferences::CoerceString(bundle.InfoValue("CFBundleVersion")) + ")");
  m_all.push_back(m_version);

  // 2. The first launch: the stored date, else now.
  Value stored = HLSetting::ObjectForKey("HLFirstLaunchDate");
  // A missing value, or one that is not a date, makes Get return nothing, and the current time is
  // used instead.
  m_firstLaunchDate = HLDateSetting::Create(
      "HLFirstLaunchDate", stored.Get<platform::Date>().value_or(platform::Date{platform::Clock::ReferenceSeconds()}));
  m_firstLaunchDate->SetTitle("First Launch");
  m_all.push_back(m_firstLaunchDate);

  // 3. The reset button.
  m_resetButton = HLButtonSetting::Create();
  // This button is not added to m_all, so SettingForKey cannot find it; the confirm handler
  // recognises it by pointer.
  m_resetButton->SetDelegate(platform::WeakFrom<HLButtonSettingDelegate>(self));
  m_resetButton->SetTitle(Text("Reset to Factory"));
  m_resetButton->SetLabelForGA("Reset to Factory");
  m_resetButton->SetActionMessage(Text("ResetToFactoryWarningMessage"));

  // 4. The diagnostic toggles.
  MakeToggle(kShowNetworkSpeed, false, "Show Network Speed", "Show Network Speed");
  // The delegate hears only of changes, so the starting value has to be handed over here. The same
  // holds for the compressed-image mark below.
  TalvoNetworkSpeedViewShowRoundTripDelay(MakeToggle(kShowRoundTripDelay, false, "Show Round Trip Delay", nullptr)->IsOn());
  MakeToggle(kShowMemoryStatus, false, "Show Memory Status", nullptr);
  quorvex::RxContext::Instance()->SetDrawMarkOnCompressedImages(
      MakeToggle(kMarkCompressedImages, false, "Mark Compressed Images", nullptr)->IsOn());
  MakeToggle(kShowDataUsage, false, "Show Data Usage", nullptr);
  MakeToggle(kEnableConsoleLog, false, "Enable Console Log", nullptr);

  // 5. The data-savings mode, pushed at once.
  m_dataSavings = HLDataSavingsSetting::Create(HLDataSavingsDetailViewController::kModeKey, Value("default"));
  m_dataSavings->SetTitle(Text("Data Savings"));
  m_dataSavings->SetLabelForGA("Data Savings");
  // Titles and values are matched by position: the third title, "Customize", goes with the value
  // "customize". Adding or moving a choice means editing both lists alike, and the text table's
  // words as well.
  m_dataSavings->SetTitles({Text("Default"), Text("Optimized"), Text("Customize"), Text("No")});
  m_dataSavings->SetValues({Value("default"), Value("optimized"), Value("customize"), Value("no")});
  m_dataSavings->SetDescription(Text("Flash Support, Image Compression"));
  m_dataSavings->SetDelegate(platform::WeakFrom<HLMultiValueSettingDelegate>(self));
  m_all.push_back(m_dataSavings);
  HLDataSavingsDetailViewController::UpdateServerSettingsOnce();

  // 6. A plug-in view's quality choice.
  auto hub = platform::NotificationHub::Default();
  // The handler captures nothing from the model. The observation is held in m_flashQuality and
  // ends in WillDestroy.
  m_flashQuality = platform::Observation(
      hub, hub->Observe(nullptr, kFlashQualityNotice, nullptr, [](const platform::Notification& note) {
        const Value* quality = note.info.Find("quality");
        // A notice with no quality, or with one that is not a number, is ignored.
        if (!quality || !quality->IsNumber()) return;
        HLDataSavingsDetailViewController::ApplyUserFlashQualityOnce(static_cast<int>(quality->AsInt()));
      }));

  // 7. The view toggles.
  MakeToggle(kShowKeyboardMouse, DefaultShowKeyboardMouseButtonSetting(), "Keyboard/Mouse Button",
             "Keyboard/Mouse Button");
  MakeToggle(kShowFloatingMenu, DefaultShowFloatingMenuButtonSetting(), "Floating Menu Button",
             "Floating Menu Button");
  MakeToggle(kShowTabList, DefaultShowTabListSetting(), "Show Tab List Bar", "Show Tab List Bar");
  MakeToggle(kShowSearchEngineBar, DefaultShowSearchEngineBarSetting(), "Show Search Engine Bar",
             "Show Search Engine Bar");
  // Hidden but still created, because the view group and the factory reset look it up by key and
  // use the result without a null check.
  MakeToggle(kShowDiscoverGroup, DefaultShowDiscoverGroupSetting(), "Show Discover", "Show Discover")->SetHidden(true);
  MakeToggle(kVisualEffects, DefaultTouchVisualEffectsEnabledSetting(), "Touch Visual Effects",
             "Touch Visual Effects");
  MakeToggle(kShowTalvoWorld, DefaultShowTalvoWorldSetting(), "Talvo World", "Show Talvo World");

  // 8. The "View" page and its row.
  m_viewPage = HLSettingMenuController::Create();
  m_viewSetting = HLTableViewSetting::Create();
  m_viewSetting->SetTitle(Text("View"));
  m_viewSetting->SetLabelForGA("View");
  m_viewSetting->SetTableViewController(m_viewPage);
  // The page takes its title from the row that opens it, so the two agree.
  m_viewPage->SetTitle(m_viewSetting->Title());

  // 9. The interface flags the client library reads.
  PushViewFlags();

  // 10. The tab settings, themes and wallpapers.
  m_renderingPolicy = HLMultiValueSetting::Create("HLRenderingPolicy", Value(DefaultRenderingPolicy()));
  m_renderingPolicy->SetTitle("Rendering Policy");
  m_renderingPolicy->SetTitles({"LocalForAll", "LocalForWhiteList", "RemoteForAll", "RemoteForWhiteList"});
  // The values equal the positions of the titles above, 0 for LocalForAll up to 3 for
  // RemoteForWhiteList; the text table accepts the same four numbers.
  m_renderingPolicy->SetValues({Value(0), Value(1), Value(2), Value(3)});
  // The list has no setting object of its own. It comes straight from the edition's hook, here and
  // again on a factory reset.
  m_whiteList = DefaultRenderingPolicyWhiteList();
  m_all.push_back(m_renderingPolicy);
  m_requestDesktop = HLToggleSwitchSetting::Create("HLRequestDesktopSiteEnabled", DefaultRequestDesktopSiteEnabled());
  m_requestDesktop->SetTitle(Text("Request Desktop Site"));
  m_requestDesktop->SetLabelForGA("Request Desktop Site");
  m_all.push_back(m_requestDesktop);
  m_newTab = HLMultiValueSetting::Create(kNewTabKey, Value(DefaultCreateNewTabSetting()));
  m_newTab->SetTitle(Text("New Tab"));
  m_newTab->SetLabelForGA("New Tab");
  m_newTab->SetTitles({Text("Start Page"), Text("Open URL")});
  // The values run against the positions here: "Start Page" is 1 and "Open URL" is 0, so a row
  // index cannot stand in for the value.
  m_newTab->SetValues({Value(1), Value(0)});
  m_all.push_back(m_newTab);
  m_homepage = HLTextFieldSetting::Create("HLHomepageUrl", DefaultHomepageUrl());
  m_homepage->SetTitle(Text("New Tab URL"));
  m_homepage->SetLabelForGA("New Tab URL");
  m_homepage->SetAutocapitalization(0);
  m_homepage->SetAutocorrection(1);
  m_homepage->SetKeyboard(3);
  m_homepage->SetSecure(false);
  m_all.push_back(m_homepage);
  MakeColorTheme();
  MakeWallpaper();
  m_restoreTabs = HLToggleSwitchSetting::Create("HLRestoreTabsEnabled", DefaultRestoreTabsEnabled());
  m_restoreTabs->SetTitle(Text("Restore Tabs"));
  m_restoreTabs->SetLabelForGA("Restore Tabs");
  m_all.push_back(m_restoreTabs);
  // For this client type the new-tab choice goes back to its default each time a model is made,
  // whatever was chosen before.
  if (ClientType() == kVennorClientType) m_newTab->Reset();

  // 11. The most-visited blacklist.
  m_blackList = HLTextFieldSetting::Create(kMostVisitedBlackListKey, "");
  m_blackList->SetTitle("Most Visited Blacklist URLs");
  m_blackList->SetLabelForGA("Most Visited Blacklist URLs");
  m_all.push_back(m_blackList);

  // 12. The groups.
  m_settingGroups.clear();
  // The builders append, so the lists are emptied first. Nothing here fills m_settingGroups; it
  // starts empty for the edition classes. The view page receives its groups only after
  // InitViewSettingGroups has filled them.
  m_debugGroups.clear();
  InitDebugSettingGroups();
  m_viewGroups.clear();
  InitViewSettingGroups();
  m_viewPage->SetSettingGroups(m_viewGroups);
}

// Copies the four toggles into the client configuration and reports each one to the options'
// observer. It relies on MakeToggle having made all four, since Toggle returns null for an unknown
// key and the result is used directly.
void HLSettings::PushViewFlags() {
  auto config = TalvoClientConfig::SharedInstance();
  config->showKeyboardMouseButton = Toggle(kShowKeyboardMouse)->IsOn();
  Pushed("setShowKeyboardMouseButton:", Value(config->showKeyboardMouseButton));
  config->showFloatingMenuButton = Toggle(kShowFloatingMenu)->IsOn();
  Pushed("setShowFloatingMenuButton:", Value(config->showFloatingMenuButton));
  config->showTabList = Toggle(kShowTabList)->IsOn();
  Pushed("setShowTabList:", Value(config->showTabList));
  config->visualEffectsEnabled = Toggle(kVisualEffects)->IsOn();
  Pushed("setVisualEffectsEnabled:", Value(config->visualEffectsEnabled));
}

// Virtual, so an edition can add debug groups or replace them. The crash button is kept out of
// m_all and analytics.
void HLSettings::InitDebugSettingGroups() {
  m_crashButton = HLButtonSetting::Create();
  m_crashButton->SetTitle(kCrashTitle);
  m_crashButton->SetLabelForGA(kCrashTitle);
  m_crashButton->SetSkipGoogleAnalytics(true);
  m_crashButton->SetActionMessage("Do you want to crash Talvo to test crash report.");
  m_crashButton->SetDelegate(platform::WeakFrom<HLButtonSettingDelegate>(Self<HLSettings>()));
  auto group = HLSettingGroup::Create();
  group->AddSetting(m_crashButton);
  m_debugGroups.push_back(group);
}

void HLSettings::InitViewSettingGroups() {
  auto group = HLSettingGroup::Create();
  // The list order is the order in the group. The round-trip, memory, compressed-image, data-usage
  // and console-log toggles are left out, yet they exist and can be reached by key.
  for (const char* key : {kShowNetworkSpeed, kVisualEffects, kShowKeyboardMouse, kShowFloatingMenu, kShowTabList,
                          kShowSearchEngineBar, kShowDiscoverGroup, kShowTalvoWorld}) {
    group->AddSetting(Toggle(key));
  }
  m_viewGroups.push_back(group);
}

// Ends the flash quality observation when the model goes, so its handler is not called afterwards.
void HLSettings::WillDestroy() { m_flashQuality.Reset(); }

// Finds only toggles made through MakeToggle. "HLRequestDesktopSiteEnabled" and
// "HLRestoreTabsEnabled" are created directly, so they give null here but are found by
// SettingForKey.
std::shared_ptr<HLToggleSwitchSetting> HLSettings::Toggle(const std::string& key) const {
  for (const auto& toggle : m_toggles) {
    if (toggle->Key() == key) return toggle;
  }
  return nullptr;
}

std::shared_ptr<HLSetting> HLSettings::SettingForKey(const std::string& key) const {
  // An empty key is refused, so it cannot match a kept setting that has no key. Where two settings
  // share a key, the first one kept is returned.
  if (key.empty()) return nullptr;
  for (const auto& setting : m_all) {
    if (setting->Key() == key) return setting;
  }
  return nullptr;
}

// Changes.

void HLSettings::PostChanged() { platform::NotificationHub::Default()->Post(kSettingsChanged, Self()); }

platform::AnswerFlag HLSettings::OnToggleSwitchSettingValueChanged(HLToggleSwitchSetting& setting) {
  PLATFORM_MAIN_ONLY();
  // The notice goes out before the pushes below, so an observer that runs inside the post finds
  // the new value in the setting but not yet in the client configuration.
  PostChanged();
  const std::string& key = setting.Key();
  const bool on = setting.IsOn();
  // Only keys whose value is copied to another layer have a branch; for the rest the notice is
  // enough. The four view flags repeat what PushViewFlags does, so a new flag needs adding in both
  // places.
  if (key == kShowRoundTripDelay) {
    TalvoNetworkSpeedViewShowRoundTripDelay(on);
  } else if (key == kMarkCompressedImages) {
    quorvex::RxContext::Instance()->SetDrawMarkOnCompressedImages(on);
  } else if (key == kShowKeyboardMouse) {
    TalvoClientConfig::SharedInstance()->showKeyboardMouseButton = on;
    Pushed("setShowKeyboardMouseButton:", Value(on));
  } else if (key == kShowFloatingMenu) {
    TalvoClientConfig::SharedInstance()->showFloatingMenuButton = on;
    Pushed("setShowFloatingMenuButton:", Value(on));
  } else if (key == kShowTabList) {
    TalvoClientConfig::SharedInstance()->showTabList = on;
    Pushed("setShowTabList:", Value(on));
  } else if (key == kVisualEffects) {
    TalvoClientConfig::SharedInstance()->visualEffectsEnabled = on;
    Pushed("setVisualEffectsEnabled:", Value(on));
  }
  return platform::AnswerFlag::Answered();
}

void HLSettings::OnMultiValueSettingValueChanged(HLMultiValueSetting& setting) {
  PLATFORM_MAIN_ONLY();
  // The server settings are updated before the notice, the reverse of the toggle handler. Other
  // multi-value settings only post the notice.
  if (&setting == m_dataSavings.get()) HLDataSavingsDetailViewController::UpdateServerSettingsOnce();
  PostChanged();
}

platform::AnswerFlag HLSettings::OnTextFieldSettingValueChanged(HLTextFieldSetting&) {
  PostChanged();
  return platform::AnswerFlag::Answered();
}

void HLSettings::OnButtonSettingConfirmAction(HLButtonSetting& setting) {
  PLATFORM_MAIN_ONLY();
  // The reset button is matched by pointer. The reset finishes first, then the menu is told to
  // close, and then observers hear that settings changed, so they read the restored values.
  if (&setting == m_resetButton.get()) {
    ResetFactoryDefault();
    auto hub = platform::NotificationHub::Default();
    hub->Post(kMenuShouldClose, Self());
    hub->Post(kSettingsChanged, Self());
    return;
  }
  if (setting.Title() == kCrashTitle) {
    platform::LogWrite("Crash Talvo by User!!!");
    // A supplied crash function replaces abort and may return, which lets the confirm path run
    // without ending the process.
    if (m_options.crash) {
      m_options.crash();
    } else {
      std::abort();
    }
  }
}

// Values from text.

namespace {

// kNumber and kWord are checked alike, by exact match against the choices; kText takes anything,
// and kToggle goes through SwitchText.
enum class TextKind { kToggle, kNumber, kWord, kText };
struct TextKey {
  // Points at string constants that live as long as the program, so the table does not own them.
  const char* key;
  TextKind kind;
  // Rows of kind kNumber and kWord need at least one choice, because TextKeys reads the first and
  // last without checking.
  std::vector<std::string> choices;  // numbers or words; empty for any
};

// Built on the first call and constant afterwards. C++ initialises a function's static once even
// when threads race, which the any-thread callers AcceptsText and TextKeys depend on.
const std::vector<TextKey>& TextKeyTable() {
  static const std::vector<TextKey> table = [] {
    std::vector<TextKey> keys;
    for (const char* key : {kShowNetworkSpeed, kShowRoundTripDelay, kShowMemoryStatus, kMarkCompressedImages,
                            kShowDataUsage, kEnableConsoleLog, kShowKeyboardMouse, kShowFloatingMenu, kShowTabList,
                            kShowSearchEngineBar, kShowDiscoverGroup, kVisualEffects, kShowTalvoWorld,
                            "HLRequestDesktopSiteEnabled", "HLRestoreTabsEnabled"}) {
      keys.push_back({key, TextKind::kToggle, {}});
    }
    // The engine-bound settings (a model of HLRemoteSettings or below).
    for (const char* key : {HLRemoteSettings::kBlockPopupKey, HLRemoteSettings::kTextReflowKey,
                            HLRemoteSettings::kPlayAudioKey, HLRemoteSettings::kSmartZoomKey,
                            HLRemoteSettings::kSavePasswordKey, HLRemoteSettings::kOverflowScrollKey,
                            HLRemoteSettings::kHttpTunnelKey, HLRemoteSettings::kFallbackOnProxyErrorKey,
                            HLRemoteSettings::kFallbackWithHttpTunnelKey}) {
      keys.push_back({key, TextKind::kToggle, {}});
    }
    // Choices are kept as text and compared exactly, so "01" or " 1" is refused and std::stoi
    // later sees only plain digits.
    keys.push_back({HLRemoteSettings::kDefaultZoomScaleKey, TextKind::kNumber, {"0", "1", "2"}});
    keys.push_back({HLRemoteSettings::kDownloadResponseKey, TextKind::kNumber, {"0", "1", "2", "3"}});
    keys.push_back({HLRemoteSettings::kStaticAddressKey, TextKind::kText, {}});
    keys.push_back({HLSettings::kNewTabKey, TextKind::kNumber, {"0", "1"}});
    keys.push_back({"HLRenderingPolicy", TextKind::kNumber, {"0", "1", "2", "3"}});
    std::vector<std::string> colours;
    // Derived from kColorCount, giving "0" to "20", so the accepted range follows the number of
    // themes.
    for (int i = 0; i < HLSettings::kColorCount; ++i) colours.push_back(std::to_string(i));
    keys.push_back({HLSettings::kColorThemeKey, TextKind::kNumber, colours});
    keys.push_back({HLDataSavingsDetailViewController::kModeKey, TextKind::kWord,
                    {"default", "optimized", "customize", "no"}});
    keys.push_back({"HLHomepageUrl", TextKind::kText, {}});
    return keys;
  }();
  return table;
}

// Matching is exact and case-sensitive: "on" gives true, "off" gives false, and "On" or empty text
// gives no value, which AcceptsText turns into a refusal.
std::optional<bool> SwitchText(const std::string& text) {
  if (text == "on" || text == "true" || text == "1") return true;
  if (text == "off" || text == "false" || text == "0") return false;
  return std::nullopt;
}

}  // namespace

// Needs no model, so a true answer means the key and text are well formed, not that the current
// model has that setting. For "HLNewTab", "1" is taken and "2" is refused; a key outside the table
// is always refused.
bool HLSettings::AcceptsText(const std::string& key, const std::string& text) {
  for (const TextKey& entry : TextKeyTable()) {
    if (key != entry.key) continue;
    if (entry.kind == TextKind::kToggle) return SwitchText(text).has_value();
    if (entry.kind == TextKind::kText) return true;
    return std::find(entry.choices.begin(), entry.choices.end(), text) != entry.choices.end();
  }
  return false;
}

std::string HLSettings::TextKeys() {
  std::string out;
  for (const TextKey& entry : TextKeyTable()) {
    if (!out.empty()) out += ", ";
    out += entry.key;
    switch (entry.kind) {
      case TextKind::kToggle: out += "=on|off"; break;
      case TextKind::kText: out += "=TEXT"; break;
      default:
        // More than two choices are written as a range and two as alternatives:
        // "HLColorTheme3=0..20" but "HLNewTab=0|1".
        out += "=" + entry.choices.front() + (entry.choices.size() > 2 ? ".." : "|") + entry.choices.back();
        break;
    }
  }
  return out;
}

bool HLSettings::SetFromText(const std::string& key, const std::string& text) {
  PLATFORM_MAIN_ONLY();
  // This check comes first because the conversions below rely on it: SwitchText is dereferenced
  // and std::stoi called without further tests.
  if (!AcceptsText(key, text)) return false;
  // May be null for an accepted key, for example an HLRemoteSettings key on a model that never
  // made that setting. Each cast then yields null and the method returns false.
  auto setting = SettingForKey(key);
  if (auto toggle = std::dynamic_pointer_cast<HLToggleSwitchSetting>(setting)) {
    toggle->SetOn(*SwitchText(text));
  } else if (auto multi = std::dynamic_pointer_cast<HLMultiValueSetting>(setting)) {
    // The data savings choices are stored as words and the others as integers, so the value's type
    // must follow the key: "optimized" stays text, while "3" for the rendering policy becomes 3.
    multi->SetValue(key == HLDataSavingsDetailViewController::kModeKey ? Value(text) : Value(std::stoi(text)));
  } else if (auto image = std::dynamic_pointer_cast<HLImageValueSetting>(setting)) {
    // The colour theme is the image-value key in the table. The wallpaper key is not listed, so
    // AcceptsText has already refused it.
    image->SetValue(Value(std::stoi(text)));
  } else if (auto field = std::dynamic_pointer_cast<HLTextFieldSetting>(setting)) {
    field->SetText(text);
  } else {
    return false;
  }
  return true;
}

// The reset.

void HLSettings::ResetFactoryDefault() {
  // Covers the tab settings, the view toggles, the browsing data and the user's wallpapers. The
  // diagnostic toggles, data savings mode and blacklist field have no Reset call here. No notice
  // is posted directly either; the confirm handler does that after this returns.
  PLATFORM_MAIN_ONLY();
  // 1. The tab settings.
  for (const auto& setting : std::initializer_list<std::shared_ptr<HLSetting>>{
           m_newTab, m_homepage, m_colorTheme, m_restoreTabs, m_requestDesktop, m_renderingPolicy}) {
    setting->Reset();
  }
  // Not a setting object, so it has no Reset and is fetched from the hook again.
  m_whiteList = DefaultRenderingPolicyWhiteList();
  // 2. The view toggles; the four the client library reads are pushed too,
  // in the order they were made, so the engine's views follow the pages.
  for (const char* key : {kShowKeyboardMouse, kShowFloatingMenu, kShowTabList, kShowSearchEngineBar,
                          kShowDiscoverGroup, kVisualEffects, kShowTalvoWorld}) {
    // Each key in this list must have been made in DidInit, because a null from Toggle would be
    // dereferenced.
    Toggle(key)->Reset();
  }
  PushViewFlags();
  // 3. The browsing data.
  HLHistoryBookmarkFolder::HistoryFolder()->ClearHistory();
  HLSearchHistory::SharedInstance()->RemoveAllKeywords();
  HLBookmarkManager::DefaultManager()->ClearPushBookmarkHistory();
  HLAppBookmarkManager::AppManager()->ClearPushAppsHistory();
  auto client = TalvoClient::SharedInstance();
  // Cookies and cache go through the client library, as do the saved passwords and tokens below,
  // so a user has to sign in again after a reset.
  client->ClearCookies();
  client->ClearCache();
  HLUrlShortcutManager::SharedInstance()->ClearCache();
  HLFaviconCacheManager::DefaultManager()->ClearAll();
  client->ClearAutoComplete();
  client->ClearPasswords();
  client->ClearDownloadToCloudToken();
  client->ClearAuthToken();
  // 4. The user's wallpapers.
  ResetWallpapers();
}

}  // namespace talvo
