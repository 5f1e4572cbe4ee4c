/*
 * Builds the engine-bound settings on top of the base model and carries their values into the
 * shared client configuration and the browser screen. DidInit must run first: it makes the
 * settings, wires this object as their delegate and ends in PushAll, which dereferences nearly all
 * of them. Later changes arrive through the delegate callbacks, which find the setting by
 * comparing addresses, push its one value and then call the base handler. Button presses end in
 * notifications, in a client call or in the clear-data page. The search engine takes its own path:
 * its list and its current index belong to the browser controller, so PushAll leaves it out.
 */
#include "ui/Settings/HLRemoteSettings.h"

#include <cstdio>

#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Preferences.h"
#include "platform/ui/NavigationStack.h"
#include "ui/Browser/HLBrowserViewController.h"
#include "ui/Settings/HLClearDataViewController.h"
#include "ui/Utility/HLAnalytics.h"
#include "ui/Utility/HLPopoverController.h"

namespace talvo {

using platform::Value;

namespace {

// The English text itself is the lookup key. Analytics labels are passed as plain literals
// instead, so they stay the same in every language.
std::string Text(const char* key) { return platform::Localized(key); }

bool PhoneIdiom() { return platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPhone; }

}  // namespace

// HLSearchEngineSetting

std::shared_ptr<HLSearchEngineSetting> HLSearchEngineSetting::Create(std::string key, Value defaultValue) {
  auto setting = platform::Make<HLSearchEngineSetting>();
  setting->Init(std::move(key), std::move(defaultValue));
  return setting;
}

// Tests only whether a list exists, not whether it has entries. An empty list therefore shows the
// row, still with the single "Default" choice, because FillChoices turns an empty list down.
bool HLSearchEngineSetting::Hidden() const {
  PLATFORM_MAIN_ONLY();
  return !HLBrowserViewController::SharedInstance()->GetSearchEngines().has_value();
}

bool HLSearchEngineSetting::FillChoices() {
  PLATFORM_MAIN_ONLY();
  // One value means the list is still the placeholder set up in DidInit. A filled list has at
  // least two (Default plus one engine), so later calls stop here and the choices are not rebuilt
  // when the browser's list changes.
  if (Values().size() != 1) return false;
  auto browser = HLBrowserViewController::SharedInstance();
  auto engines = browser->GetSearchEngines();
  if (!engines || engines->empty()) return false;
  std::vector<Value> values;
  std::vector<std::string> titles;
  values.reserve(engines->size() + 1);
  titles.reserve(engines->size() + 1);
  // An engine without a "name", or with one that is not a string, gets an empty title rather than
  // being skipped, so titles and values stay the same length.
  auto name = [](const platform::Dictionary& engine) {
    const Value* value = engine.Find("name");
    return value && value->StringPtr() ? *value->StringPtr() : std::string();
  };
  // The first engine lends its name to the default row: with engines A and B the titles are
  // "Default (A)", "A", "B" and the values -1, 0, 1.
  values.push_back(Value(-1));
  titles.push_back(Text("Default") + " (" + name(engines->front()) + ")");
  for (size_t i = 0; i < engines->size(); ++i) {
    // The value is the engine's position in the browser's list, and the same number goes back to
    // SetDefaultSearchEngine when the user picks it. Skipping or sorting entries here would make
    // it point at another engine.
    values.push_back(Value(static_cast<int>(i)));
    titles.push_back(name((*engines)[i]));
  }
  SetValues(std::move(values));
  SetTitles(std::move(titles));
  // The selection below comes from the program, not the user, so analytics is switched off around
  // it. The earlier flag is kept and put back, so a setting that already skipped analytics goes on
  // doing so.
  const bool skip = SkipGoogleAnalytics();
  SetSkipGoogleAnalytics(true);
  SetValue(Value(browser->GetDefaultSearchEngine()));
  SetSkipGoogleAnalytics(skip);
  return true;
}

// Filling comes first so that the row is drawn with the full choices as soon as the list is there.
// The result is ignored because the row is drawn either way.
void HLSearchEngineSetting::ReuseCell(platform::ui::ListCell& cell) {
  FillChoices();
  HLMultiValueSetting::ReuseCell(cell);
}

// HLRemoteSettings

bool HLRemoteSettings::DefaultTextReflowSetting() const { return PhoneIdiom(); }

// On for this one client type by default. DidInit also resets the setting for that type, so the
// default wins over a stored value.
bool HLRemoteSettings::DefaultPlayAudioWhenMuteSwitchOnSetting() const {
  return ClientType() == kClientTypeForceMute;
}

// The base goes first, since the steps below add to what it sets up. The defaults come from
// virtual hooks, so an edition class changes them by overriding the hook, without touching this
// method.
void HLRemoteSettings::DidInit() {
  HLSettings::DidInit();
  auto self = Self<HLRemoteSettings>();
  // The settings are held strongly by this model, so their pointer back to it is weak. A strong
  // one would form a cycle and keep both alive.
  auto multiDelegate = platform::WeakFrom<HLMultiValueSettingDelegate>(self);

  // 2. The settings, in the order of their fields.
  m_blockPopup = MakeToggle(kBlockPopupKey, DefaultBlockPopupEnabledSetting(), "Block Pop-ups", "Block Pop-ups");
  m_staticAddress = HLTextFieldSetting::Create(kStaticAddressKey, DefaultStaticZEVAddressSetting());
  m_staticAddress->SetDelegate(platform::WeakFrom<HLTextFieldSettingDelegate>(self));
  m_staticAddress->SetTitle("Static ZEV Address");
  m_staticAddress->SetLabelForGA("Static ZEV Address");
  m_staticAddress->SetKeyboard(1);
  KeepSetting(m_staticAddress);
  m_textReflow = MakeToggle(kTextReflowKey, DefaultTextReflowSetting(), "Text Reflow", "Text Reflow");
  // Hiding affects only the row. The value is still pushed by PushAll, so on other devices a
  // stored or default value keeps reaching the engine.
  if (!PhoneIdiom()) m_textReflow->SetHidden(true);
  // Gives the configuration the default straight away. PushAll replaces it with the setting's own
  // value at the end of DidInit.
  SetDefaultZoomScale(DefaultDefaultZoomScaleSetting());
  m_zoomScale = HLMultiValueSetting::Create(kDefaultZoomScaleKey, Value(DefaultDefaultZoomScaleSetting()));
  m_zoomScale->SetDelegate(multiDelegate);
  m_zoomScale->SetTitle(Text("Zoom Scale"));
  // Values and titles are matched by position, so 0 is "100%", 1 is "50%" and 2 is "Fit Width".
  // Both lists must be changed together.
  m_zoomScale->SetValues({Value(0), Value(1), Value(2)});
  m_zoomScale->SetTitles({Text("100%"), Text("50%"), Text("Fit Width")});
  KeepSetting(m_zoomScale);
  m_playAudio = MakeToggle(kPlayAudioKey, DefaultPlayAudioWhenMuteSwitchOnSetting(), "Ignore Mute Switch",
                           "Ignore Mute Switch");
  // The two client types differ: one hides the row but keeps its value in force, the other keeps
  // the row visible and puts the value back to its default each time the model is made.
  if (ClientType() == kClientTypeHideMute) {
    m_playAudio->SetHidden(true);
  } else if (ClientType() == kClientTypeForceMute) {
    m_playAudio->Reset();
  }
  m_smartZoom = MakeToggle(kSmartZoomKey, DefaultSmartZoomEnabledSetting(), "Zoom on Double-Tap", "Zoom on Double-Tap");
  SetDownloadResponseSetting(DefaultDownloadResponseSetting());
  m_downloadResponse = HLMultiValueSetting::Create(kDownloadResponseKey, Value(DefaultDownloadResponseSetting()));
  m_downloadResponse->SetDelegate(multiDelegate);
  m_downloadResponse->SetTitle(Text("Download to Where"));
  m_downloadResponse->SetLabelForGA("Download to Where");
  // These four numbers are the ones SetDownloadResponseSetting accepts. A fifth choice would be
  // turned into 0 there until its range is widened too.
  m_downloadResponse->SetValues({Value(0), Value(1), Value(2), Value(3)});
  m_downloadResponse->SetTitles({Text("Ask"), Text("This Device"), Text("Dropbox"), Text("Google Drive")});
  KeepSetting(m_downloadResponse);
  m_savePassword =
      MakeToggle(kSavePasswordKey, DefaultSavePasswordEnabledSetting(), "Save Password", "Save Password");
  m_searchEngine = HLSearchEngineSetting::Create(kSearchEngineKey, Value(DefaultSearchEngine()));
  m_searchEngine->SetDelegate(multiDelegate);
  m_searchEngine->SetTitle(Text("Search Engine"));
  m_searchEngine->SetLabelForGA("Search Engine");
  // Exactly one placeholder value must stand here, because FillChoices takes a count of one as the
  // sign that the list is not filled yet.
  m_searchEngine->SetValues({Value(-1)});
  m_searchEngine->SetTitles({Text("Default")});
  KeepSetting(m_searchEngine);
  // The null arguments leave out the title and label given to the toggles above. The title is set
  // next as a plain literal, so it is not localized, and the same goes for the three connection
  // toggles below.
  m_overflowScroll = MakeToggle(kOverflowScrollKey, DefaultOverflowScrollSetting(), nullptr, nullptr);
  m_overflowScroll->SetTitle("Overflow Scroll");
  m_httpTunnel = MakeToggle(kHttpTunnelKey, false, nullptr, nullptr);
  m_httpTunnel->SetTitle("Use HTTP Tunnel");
  m_fallbackOnProxyError = MakeToggle(kFallbackOnProxyErrorKey, true, nullptr, nullptr);
  m_fallbackOnProxyError->SetTitle("Fallback on Proxy Error");
  m_fallbackWithHttpTunnel = MakeToggle(kFallbackWithHttpTunnelKey, true, nullptr, nullptr);
  m_fallbackWithHttpTunnel->SetTitle("Fallback with HTTP Tunnel");

  // 3. The debug page's connection group.
  auto debug = HLSettingGroup::Create();
  debug->AddSetting(m_staticAddress);
  debug->AddSetting(m_httpTunnel);
  debug->AddSetting(m_fallbackOnProxyError);
  debug->AddSetting(m_fallbackWithHttpTunnel);
  // These toggles are not made in this method but fetched by key, so they must exist before this
  // loop runs.
  for (const char* key : {"HLShowRoundTripDelaySetting", "HLShowMemoryStatusSetting", "HLMarkCompressedImagesSetting",
                          "HLShowDataUsageSetting", "HLEnableBrowserConsoleLog"}) {
    debug->AddSetting(Toggle(key));
  }
  MutableDebugSettingGroups().push_back(debug);

  // 4. The buttons.
  auto buttonDelegate = platform::WeakFrom<HLButtonSettingDelegate>(self);
  m_clearBrowserData = HLButtonSetting::Create();
  m_clearBrowserData->SetTitle(Text("Clear Browser Data"));
  m_clearBrowserData->SetLabelForGA("Clear Browser Data");
  m_clearBrowserData->SetShowAlert(false);
  m_removeAllDownloads = HLButtonSetting::Create();
  m_removeAllDownloads->SetTitle(Text("Remove All Downloads"));
  m_removeAllDownloads->SetLabelForGA("Remove All Downloads");
  // Of the four buttons, this is the one with an action message and without SetShowAlert(false),
  // as its action deletes the user's downloads.
  m_removeAllDownloads->SetActionMessage(Text("Are you sure you want to remove all download data on this device?"));
  m_removeAllDownloads->SetButtonTitle(Text("Remove"));
  m_pushToTalvo = HLButtonSetting::CreateWithImage(platform::ui::Picture());
  m_pushToTalvo->SetTitle(Text("Push to Talvo"));
  m_pushToTalvo->SetLabelForGA("Push to Talvo");
  m_pushToTalvo->SetShowAlert(false);
  m_pushToTalvo->SetButtonTitle(Text("Push to Talvo"));
  m_talvoSync = HLButtonSetting::CreateWithImage(platform::ui::Picture());
  m_talvoSync->SetTitle(Text("Talvo Sync"));
  m_talvoSync->SetLabelForGA("Talvo Sync");
  m_talvoSync->SetShowAlert(false);
  m_talvoSync->SetButtonTitle(Text("Talvo Sync"));
  // OnButtonSettingConfirmAction tells the buttons apart by address, so one shared delegate serves
  // all four.
  for (const auto& button : {m_clearBrowserData, m_removeAllDownloads, m_pushToTalvo, m_talvoSync}) {
    button->SetDelegate(buttonDelegate);
  }

  // 5. The pushes.
  PushAll();
}

void HLRemoteSettings::SetDefaultZoomScale(int value) {
  TalvoClientConfig::SharedInstance()->defaultZoomScale = value;
  Pushed("setDefaultZoomScale:", Value(value));
}

void HLRemoteSettings::SetDownloadResponseSetting(int value) {
  // Anything outside 1 to 3 becomes 0 ("Ask"), so the cast to the enum below sees only 0 to 3. For
  // example, 3 stays 3, while 4 and -1 become 0.
  const int response = value >= 1 && value <= 3 ? value : 0;
  TalvoClientConfig::SharedInstance()->downloadResponse = static_cast<TalvoClientConfigDownloadResponse>(response);
  Pushed("setDownloadResponse:", Value(response));
}

// Reads the settings objects, not the preferences, so they must all exist and hold their final
// values. That is why DidInit calls it last and ResetFactoryDefault calls it after the resets.
void HLRemoteSettings::PushAll() {
  auto config = TalvoClientConfig::SharedInstance();
  config->SetEnablePopupBlocker(m_blockPopup->IsOn());
  Pushed("setEnablePopupBlocker:", Value(m_blockPopup->IsOn()));
  config->SetStaticZEVAddress(m_staticAddress->Text());
  Pushed("setStaticZEVAddress:", Value(m_staticAddress->Text()));
  config->SetUseHttpTunnel(m_httpTunnel->IsOn());
  Pushed("setUseHttpTunnel:", Value(m_httpTunnel->IsOn()));
  config->SetFallbackOnProxyError(m_fallbackOnProxyError->IsOn());
  Pushed("setFallbackOnProxyError:", Value(m_fallbackOnProxyError->IsOn()));
  config->SetFallbackWithHttpTunnel(m_fallbackWithHttpTunnel->IsOn());
  Pushed("setFallbackWithHttpTunnel:", Value(m_fallbackWithHttpTunnel->IsOn()));
  config->SetEnableTextReflow(m_textReflow->IsOn());
  Pushed("setEnableTextReflow:", Value(m_textReflow->IsOn()));
  // Goes through the same helper as a user change, as does the download response below, so both
  // paths treat the value alike.
  SetDefaultZoomScale(static_cast<int>(platform::Preferences::CoerceInt(m_zoomScale->GetValue())));
  config->SetPlayAudioWhenMuteSwitchOn(m_playAudio->IsOn());
  Pushed("setPlayAudioWhenMuteSwitchOn:", Value(m_playAudio->IsOn()));
  config->smartZoomEnabled = m_smartZoom->IsOn();
  Pushed("setSmartZoomEnabled:", Value(m_smartZoom->IsOn()));
  SetDownloadResponseSetting(static_cast<int>(platform::Preferences::CoerceInt(m_downloadResponse->GetValue())));
  config->SetEnableSavePassword(m_savePassword->IsOn());
  Pushed("setEnableSavePassword:", Value(m_savePassword->IsOn()));
  // Fixed-position page elements are always on.
  config->SetEnableFixedPosition(true);
  Pushed("setEnableFixedPosition:", Value(true));
  config->SetEnableOverflowScroll(m_overflowScroll->IsOn());
  Pushed("setEnableOverflowScroll:", Value(m_overflowScroll->IsOn()));
}

// The match is by object address, not by key. A toggle that matches none leaves the setter null,
// so nothing is pushed and the result is false. A new engine-bound toggle needs a branch here as
// well as a line in PushAll, or a user's change would not reach the engine until the next PushAll.
bool HLRemoteSettings::PushToggle(HLToggleSwitchSetting& setting) {
  auto config = TalvoClientConfig::SharedInstance();
  const bool on = setting.IsOn();
  const char* setter = nullptr;
  if (&setting == m_blockPopup.get()) {
    config->SetEnablePopupBlocker(on);
    setter = "setEnablePopupBlocker:";
  } else if (&setting == m_playAudio.get()) {
    config->SetPlayAudioWhenMuteSwitchOn(on);
    setter = "setPlayAudioWhenMuteSwitchOn:";
  } else if (&setting == m_textReflow.get()) {
    config->SetEnableTextReflow(on);
    setter = "setEnableTextReflow:";
  } else if (&setting == m_smartZoom.get()) {
    config->smartZoomEnabled = on;
    setter = "setSmartZoomEnabled:";
  } else if (&setting == m_savePassword.get()) {
    config->SetEnableSavePassword(on);
    setter = "setEnableSavePassword:";
  } else if (&setting == m_overflowScroll.get()) {
    config->SetEnableOverflowScroll(on);
    setter = "setEnableOverflowScroll:";
  } else if (&setting == m_httpTunnel.get()) {
    config->SetUseHttpTunnel(on);
    setter = "setUseHttpTunnel:";
  } else if (&setting == m_fallbackOnProxyError.get()) {
    config->SetFallbackOnProxyError(on);
    setter = "setFallbackOnProxyError:";
  } else if (&setting == m_fallbackWithHttpTunnel.get()) {
    config->SetFallbackWithHttpTunnel(on);
    setter = "setFallbackWithHttpTunnel:";
  }
  if (setter) Pushed(setter, Value(on));
  return setter != nullptr;
}

// The result of PushToggle is ignored: the base handles every toggle, its own and this model's,
// and its answer is returned. The engine already has the new value when the base runs.
platform::AnswerFlag HLRemoteSettings::OnToggleSwitchSettingValueChanged(HLToggleSwitchSetting& setting) {
  PLATFORM_MAIN_ONLY();
  PushToggle(setting);
  return HLSettings::OnToggleSwitchSettingValueChanged(setting);
}

void HLRemoteSettings::OnMultiValueSettingValueChanged(HLMultiValueSetting& setting) {
  PLATFORM_MAIN_ONLY();
  const int value = static_cast<int>(platform::Preferences::CoerceInt(setting.GetValue()));
  if (&setting == m_zoomScale.get()) {
    SetDefaultZoomScale(value);
  } else if (&setting == m_downloadResponse.get()) {
    SetDownloadResponseSetting(value);
  } else if (&setting == m_searchEngine.get()) {
    // The choice goes to the browser controller rather than the client configuration. The value is
    // a list index, or -1 for the default.
    HLBrowserViewController::SharedInstance()->SetDefaultSearchEngine(value);
    Pushed("setDefaultSearchEngine:", Value(value));
  }
  HLSettings::OnMultiValueSettingValueChanged(setting);
}

platform::AnswerFlag HLRemoteSettings::OnTextFieldSettingValueChanged(HLTextFieldSetting& setting) {
  PLATFORM_MAIN_ONLY();
  if (&setting == m_staticAddress.get()) {
    TalvoClientConfig::SharedInstance()->SetStaticZEVAddress(setting.Text());
    Pushed("setStaticZEVAddress:", Value(setting.Text()));
  }
  return HLSettings::OnTextFieldSettingValueChanged(setting);
}

void HLRemoteSettings::TriedButton(HLButtonSetting& button, const char* key, const char* flow) {
  auto prefs = platform::Preferences::Standard();
  // Only the first use gets in here: the flag is stored, and the button's picture and indicator
  // are cleared. Later presses skip this and still post the three notifications below.
  if (!prefs->GetBool(key)) {
    prefs->Set(key, true);
    prefs->Flush();
    button.SetImage(platform::ui::Picture());
    button.SetIndicatorImage(false);
  }
  auto hub = platform::NotificationHub::Default();
  hub->Post(flow, Self());
  hub->Post(kMenuShouldClose, Self());
  hub->Post(kSettingsChanged, Self());
}

void HLRemoteSettings::OnButtonSettingConfirmAction(HLButtonSetting& setting) {
  PLATFORM_MAIN_ONLY();
  // The buttons made in DidInit are handled completely here. Any other button falls through to the
  // base.
  if (&setting == m_clearBrowserData.get()) {
    platform::NotificationHub::Default()->Post(kMenuShouldClose, Self());
    ShowClearDataPage();
  } else if (&setting == m_removeAllDownloads.get()) {
    TalvoClient::SharedInstance()->RemoveAllDownloads();
    platform::NotificationHub::Default()->Post(kMenuShouldClose, Self());
  } else if (&setting == m_pushToTalvo.get()) {
    TriedButton(setting, kTriedPushKey, kShowPushFlow);
  } else if (&setting == m_talvoSync.get()) {
    TriedButton(setting, kTriedSyncKey, kShowSyncFlow);
  } else {
    HLSettings::OnButtonSettingConfirmAction(setting);
  }
}

void HLRemoteSettings::ShowClearDataPage() {
  auto page = HLClearDataViewController::Create();
  // Only a weak reference is kept, so ShownClearDataPage returns null once the page is gone and
  // the model does not prolong its life.
  m_clearDataPage = page;
  auto stack = platform::ui::NavigationStack::Create(page);
  if (platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad) {
    // The popover is anchored to the whole bounds of the browser view. Without that view nothing
    // is presented, and the method still returns without trying the full-screen way.
    auto view = BrowserView();
    auto popover = HLPopoverController::Create(stack);
    popover->SetPopoverContentSize({kClearDataPopoverSide, kClearDataPopoverSide});
    page->SetHostedByPopover(popover);
    if (view) popover->PresentFromRect(view->Bounds(), view, 0, true);
    return;
  }
  // Every device that is not a pad comes this way. The bar is styled before presenting, so the
  // page appears with its final look, an opaque dark grey of one third in each channel.
  stack->GetView();
  const auto& bar = stack->Bar();
  bar->SetStyle(platform::ui::BarStyle::kBlack);
  bar->SetTranslucent(false);
  bar->SetTint(platform::Color(1.0 / 3, 1.0 / 3, 1.0 / 3, 1));
  if (auto presenter = BrowserController()) presenter->Present(stack, true);
}

void HLRemoteSettings::ResetFactoryDefault() {
  PLATFORM_MAIN_ONLY();
  HLSettings::ResetFactoryDefault();
  // The list type is spelled out because the elements are shared pointers to different setting
  // classes, and a braced list can't deduce a common type from them. The search engine has its own
  // branch below.
  for (const auto& setting : std::initializer_list<std::shared_ptr<HLSetting>>{
           m_blockPopup, m_staticAddress, m_httpTunnel, m_fallbackOnProxyError, m_fallbackWithHttpTunnel, m_textReflow,
           m_zoomScale, m_playAudio, m_smartZoom, m_downloadResponse, m_savePassword, m_overflowScroll}) {
    setting->Reset();
  }
  if (ClientType() == kClientTypeForceMute) {
    printf("@_@ _searchEngineSetting doesn't response to selector reset()!!\n");
    fflush(stdout);
  } else {
    m_searchEngine->Reset();
  }
  // The engine runs on what the pages now show.
  PushAll();
  // A factory reset also drops the client's data, not just the settings: cache, cookies,
  // autocomplete entries, passwords and the auth token. The last call covers the browser's search
  // engine, which PushAll does not touch.
  auto client = TalvoClient::SharedInstance();
  client->ClearCache();
  client->ClearCookies();
  client->ClearAutoComplete();
  client->ClearPasswords();
  client->ClearAuthToken();
  HLBrowserViewController::SharedInstance()->ClearSearchEngine();
}

}  // namespace talvo
