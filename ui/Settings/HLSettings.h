#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Object.h"
#include "platform/graphics/Color.h"
#include "ui/Settings/HLSetting.h"
#include "ui/Settings/HLSettingPages.h"
#include "ui/Utility/HLActionSheet.h"
#include "ui/Utility/HLImagePicker.h"

namespace talvo {

// The settings model: makes the app's setting objects, keeps them in the
// main, debug and "View" groups, is the delegate of most of them, turns
// every change into kSettingsChanged (sender the model), pushes the values
// other layers read into the client configuration and engine switches, and
// resets to factory defaults. Colour themes and wallpapers are the model's
// too (HLSettingsWallpaper.cpp). Defaults come from hooks that edition
// classes override (they run in DidInit, so the concrete class's apply).
// The engine-bound settings are HLRemoteSettings's, the main page's groups
// the edition classes' (HLTalvoSettings.h).
//
// Main thread only (checked), except the class-wide key readers marked
// "any thread". Owned by the kit's Environment (DefaultSetting), lives until
// it is reset; the wallpaper pictures are made by a background job that
// holds no reference to the model.
class HLSettings : public platform::Object,
                   public HLToggleSwitchSettingDelegate,
                   public HLMultiValueSettingDelegate,
                   public HLTextFieldSettingDelegate,
                   public HLButtonSettingDelegate,
                   public HLImageValueSettingDelegate {
 public:
  static constexpr const char* kSettingsChanged = "HLSettingsChanged";
  static constexpr const char* kMenuShouldClose = "HLMenuShouldClose";
  static constexpr const char* kFlashQualityNotice = "ZRSetFlashQualitySetting";
  static constexpr const char* kMostVisitedBlackListKey = "HLMostVisitedBlackListUrlsSetting";
  static constexpr const char* kColorThemeKey = "HLColorTheme3";
  static constexpr const char* kWallpaperKey = "HLWallpaper";
  static constexpr const char* kNewTabKey = "HLNewTab";
  static constexpr const char* kCustomWallpaperTitle = "Use Custom Wallpaper ...";
  static constexpr const char* kWallpaperFolder = "wallpapers";
  static constexpr const char* kOldWallpaperFile = "_topSitesWallpaper.jpg";
  static constexpr const char* kUpgradeWallpaperFile = "upgradeWallpaper.jpg";
  // An old wallpaper of this size (the old default picture) is not moved.
  static constexpr int64_t kOldDefaultWallpaperBytes = 989420;
  static constexpr int kVennorClientType = 106;
  static constexpr int kColorCount = 21;
  static constexpr double kSwatchSide = 40;
  static constexpr double kThumbWidth = 310;
  static constexpr double kThumbHeight = 68;
  static constexpr double kWallpaperRowHeight = 70;
  static constexpr int kJpegQuality = 80;

  // Where the model's files are and what it asks the rest of the app;
  // empty members take the app's own (tests pass theirs).
  struct Options {
    std::string documents;  // DirectoryLocations
    std::string caches;     // DirectoryLocations
    std::string bundle;     // the main bundle's directory
    std::function<int()> clientType;  // TalvoClientConfig
    std::function<void()> crash;      // abort()
    // The view the photo picker and popovers are shown in (the browser
    // screen's BrowserView).
    std::function<std::shared_ptr<platform::ui::View>()> browserView;
    // The controller that presents full-screen pages (the browser screen's
    // PresentingController).
    std::function<std::shared_ptr<platform::ui::ViewController>()> browserController;
    // Told of every value pushed into the client configuration, by the
    // setter's name (tests and tools).
    std::function<void(const std::string& setter, const platform::Value& value)> pushed;
  };

  // Names the model's class once ("HLSettings", "HLRemoteSettings",
  // "HLTalvoSettings" or "HLTalvoFreeSettings") and makes the model; before
  // that DefaultSetting is null.
  static void SetDefaultSettingClassName(const std::string& name);
  static std::shared_ptr<HLSettings> DefaultSetting();
  // The class named ("" before).
  static std::string DefaultSettingClassName();
  // Tests and tools: the options of the model made next.
  static void SetOptions(Options options);

  // Any thread: the keys the browsing data reads and writes directly.
  static std::string MostVisitedBlackList();
  static void SetMostVisitedBlackList(const std::string& text);
  // Any thread: the theme colour stored under kColorThemeKey (outside 0 to
  // 20 the first).
  static platform::Color ThemeColor();
  static uint32_t ColorThemeRgb(int index);

  platform::Color ColorTheme() const { return ThemeColor(); }
  // The picture in the file cut to 310 x 68 points; empty when it does not
  // load. Any thread.
  static platform::ui::Picture ThumbImageForWallpaper(const std::string& path, double scale);

  virtual void ResetFactoryDefault();

  // Setting a key's value from text, as a user's choice through its setting
  // object (so the model's pushes follow): toggles take on|off, multi-value
  // and image-value settings one of their values ("HLNewTab" 0|1,
  // "HLColorTheme3" 0 to 20, ...), text fields any text. Whether a key and
  // text would be taken is known without a model (any thread).
  static bool AcceptsText(const std::string& key, const std::string& text);
  static std::string TextKeys();
  bool SetFromText(const std::string& key, const std::string& text);
  virtual void InitDebugSettingGroups();
  virtual void InitViewSettingGroups();

  const std::shared_ptr<HLSettingMenuController>& ViewSettingMenuController() const { return m_viewPage; }
  const HLSettingGroups& SettingGroups() const { return m_settingGroups; }
  HLSettingGroups& MutableSettingGroups() { return m_settingGroups; }
  const HLSettingGroups& DebugSettingGroups() const { return m_debugGroups; }
  HLSettingGroups& MutableDebugSettingGroups() { return m_debugGroups; }
  const HLSettingGroups& ViewSettingGroups() const { return m_viewGroups; }
  // Every setting the model made, by key (first made first); null for none.
  std::shared_ptr<HLSetting> SettingForKey(const std::string& key) const;

  const std::shared_ptr<HLDateSetting>& FirstLaunchDate() const { return m_firstLaunchDate; }
  const std::shared_ptr<HLLabelSetting>& VersionSetting() const { return m_version; }
  const std::shared_ptr<HLMultiValueSetting>& CreateNewTabSetting() const { return m_newTab; }
  const std::shared_ptr<HLTextFieldSetting>& HomepageUrlSetting() const { return m_homepage; }
  const std::shared_ptr<HLImageValueSetting>& ColorThemeSetting() const { return m_colorTheme; }
  const std::shared_ptr<HLImageValueSetting>& WallpaperSetting() const { return m_wallpaper; }
  const std::shared_ptr<HLToggleSwitchSetting>& RestoreTabsEnabledSetting() const { return m_restoreTabs; }
  const std::shared_ptr<HLToggleSwitchSetting>& RequestDesktopEnabledSetting() const { return m_requestDesktop; }
  const std::shared_ptr<HLMultiValueSetting>& RenderingPolicySetting() const { return m_renderingPolicy; }
  const std::vector<std::string>& RenderingPolicyWhiteList() const { return m_whiteList; }
  const std::shared_ptr<HLButtonSetting>& ResetButtonSetting() const { return m_resetButton; }
  const std::shared_ptr<HLDataSavingsSetting>& DataSavingsSetting() const { return m_dataSavings; }
  const std::shared_ptr<HLTextFieldSetting>& MostVisitedBlackListUrlsSetting() const { return m_blackList; }
  const std::shared_ptr<HLTableViewSetting>& ViewSetting() const { return m_viewSetting; }
  // The toggles by key ("HLShowNetworkSpeedSetting", ...); null for none.
  std::shared_ptr<HLToggleSwitchSetting> Toggle(const std::string& key) const;

  // Hooks: the defaults of edition classes.
  virtual int DefaultCreateNewTabSetting() const { return 1; }
  virtual std::string DefaultHomepageUrl() const { return ""; }
  virtual bool DefaultRestoreTabsEnabled() const { return false; }
  virtual bool DefaultRequestDesktopSiteEnabled() const { return true; }
  virtual int DefaultRenderingPolicy() const { return 0; }
  virtual std::vector<std::string> DefaultRenderingPolicyWhiteList() const { return {}; }
  virtual bool DefaultShowKeyboardMouseButtonSetting() const { return true; }
  virtual bool DefaultShowFloatingMenuButtonSetting() const { return true; }
  virtual bool DefaultShowTabListSetting() const { return false; }
  virtual bool DefaultShowSearchEngineBarSetting() const { return true; }
  virtual bool DefaultShowDiscoverGroupSetting() const { return true; }
  virtual bool DefaultTouchVisualEffectsEnabledSetting() const { return true; }
  virtual bool DefaultShowTalvoWorldSetting() const { return true; }

  // Delegates.
  platform::AnswerFlag OnToggleSwitchSettingValueChanged(HLToggleSwitchSetting& setting) override;
  void OnMultiValueSettingValueChanged(HLMultiValueSetting& setting) override;
  platform::AnswerFlag OnTextFieldSettingValueChanged(HLTextFieldSetting& setting) override;
  void OnButtonSettingConfirmAction(HLButtonSetting& setting) override;
  platform::Answer<bool> OnImageValueSettingWillChangeValueTo(HLImageValueSetting& setting,
                                                              const platform::Value& value) override;
  platform::AnswerFlag OnImageValueSettingDidChangeValue(HLImageValueSetting& setting) override;
  platform::Answer<bool> OnImageValueSettingHasButtonAtIndex(HLImageValueSetting& setting, int index) override;
  platform::AnswerFlag OnImageValueSettingDidTouchButtonAtIndex(HLImageValueSetting& setting, int index) override;
  void OnAddWallpaperDone(HLImagePicker& picker);

  // The wallpaper folder (documents/"wallpapers").
  std::string WallpaperFolder() const;
  // Whether the background picture work has ended (for tests and tools).
  bool ThumbnailsIdle() const;
  // The removal sheet shown now (for tests), if any.
  const std::shared_ptr<HLActionSheet>& RemovalSheet() const { return m_removalSheet; }

 protected:
  HLSettings() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;

 protected:
  std::shared_ptr<HLToggleSwitchSetting> MakeToggle(const char* key, bool defaultOn, const char* title,
                                                    const char* label);
  // Keeps a setting made by a subclass, so SettingForKey finds it.
  void KeepSetting(const std::shared_ptr<HLSetting>& setting) { m_all.push_back(setting); }
  void PostChanged();
  // The four interface flags the client library reads, from their toggles.
  void PushViewFlags();
  int ClientType() const;
  const Options& GetOptions() const { return m_options; }
  // Tells the options' observer of a value pushed into the configuration.
  void Pushed(const char* setter, const platform::Value& value) const;
  // The view pages are shown over, and the controller that presents.
  std::shared_ptr<platform::ui::View> BrowserView() const;
  std::shared_ptr<platform::ui::ViewController> BrowserController() const;

 private:
  struct Thumbnails;
  // Colour themes and wallpapers.
  void MakeColorTheme();
  void MakeWallpaper();
  // The shipped (or edition) choices' paths.
  std::vector<std::string> ShippedWallpapers() const;
  // Every regular ".jpg" of the wallpaper folder, in listing order.
  std::vector<std::string> UserWallpapers() const;
  // Moves the old cached wallpaper once; its new path, or empty.
  std::string MoveOldWallpaper() const;
  void RepairWallpaperPath();
  void SetWallpaperLists(std::vector<HLImageOption> images, std::vector<platform::Value> values);
  void StartThumbnails();
  void MergeThumbnails(const std::vector<std::pair<std::string, platform::ui::Picture>>& made);
  void RemoveWallpaper(const std::string& path);
  void ResetWallpapers();

  Options m_options;
  std::shared_ptr<HLSettingMenuController> m_viewPage;
  HLSettingGroups m_settingGroups, m_debugGroups, m_viewGroups;
  std::shared_ptr<HLDateSetting> m_firstLaunchDate;
  std::shared_ptr<HLLabelSetting> m_version;
  std::shared_ptr<HLMultiValueSetting> m_newTab;
  std::shared_ptr<HLTextFieldSetting> m_homepage;
  std::shared_ptr<HLImageValueSetting> m_colorTheme, m_wallpaper;
  std::shared_ptr<HLToggleSwitchSetting> m_restoreTabs, m_requestDesktop;
  std::shared_ptr<HLMultiValueSetting> m_renderingPolicy;
  std::vector<std::string> m_whiteList;
  std::shared_ptr<HLButtonSetting> m_resetButton, m_crashButton;
  std::shared_ptr<HLDataSavingsSetting> m_dataSavings;
  std::shared_ptr<HLTextFieldSetting> m_blackList;
  std::vector<std::shared_ptr<HLToggleSwitchSetting>> m_toggles;
  std::shared_ptr<HLTableViewSetting> m_viewSetting;
  std::vector<std::shared_ptr<HLSetting>> m_all;
  std::shared_ptr<Thumbnails> m_thumbnails;
  std::shared_ptr<HLActionSheet> m_removalSheet;
  platform::Observation m_flashQuality;
};

}  // namespace talvo
