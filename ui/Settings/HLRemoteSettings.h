#pragma once

#include <memory>
#include <string>

#include "ui/Settings/HLSettings.h"

namespace talvo {

class HLClearDataViewController;

// The search engine chosen among those the configuration server offers: a
// multi-value setting starting with the one choice "Default" (-1), hidden
// while the browser screen has no engine list, filled with the list the
// first time its row is drawn after the list came.
// Main thread only (checked). Held by the settings model.
class HLSearchEngineSetting : public HLMultiValueSetting {
 public:
  static std::shared_ptr<HLSearchEngineSetting> Create(std::string key, platform::Value defaultValue);
  bool Hidden() const override;
  // Fills the choices when it can, then the row.
  void ReuseCell(platform::ui::ListCell& cell) override;
  // The choices from the browser screen's list, once (true when filled now).
  bool FillChoices();
  const char* ClassName() const override { return "HLSearchEngineSetting"; }

 protected:
  HLSearchEngineSetting() = default;
  friend struct platform::ObjectAccess;
};

// The settings the engine and the client library read: made after the base
// model's, each stored value pushed into the client configuration once at
// construction (in a fixed order) and again when the user changes it; the
// connection rows of the debug page; the four buttons (clear browser data,
// remove all downloads, push to browser, sync). A factory reset writes the
// defaults back and pushes every engine-bound value it reset, in the order
// of construction, so the engine never runs on values no page shows.
// Main thread only (checked). The process's one settings model is a
// subclass of it; owned by the kit's Environment like the base.
class HLRemoteSettings : public HLSettings {
 public:
  static constexpr const char* kBlockPopupKey = "HLBlockPopupEnabled";
  static constexpr const char* kStaticAddressKey = "HLStaticZEVAddress";
  static constexpr const char* kTextReflowKey = "HLTextReflow";
  static constexpr const char* kDefaultZoomScaleKey = "HLDefaultZoomScale";
  static constexpr const char* kPlayAudioKey = "HLPlayAudioWhenMuteSwitchOn";
  static constexpr const char* kSmartZoomKey = "HLSmartZoomEnabled";
  static constexpr const char* kDownloadResponseKey = "HPDownloadResponse";
  static constexpr const char* kSavePasswordKey = "HLSavePasswordEnabled";
  static constexpr const char* kSearchEngineKey = "HLDefaultSearchEngine";
  static constexpr const char* kOverflowScrollKey = "HLOverflowScroll";
  static constexpr const char* kHttpTunnelKey = "HLUseHttpTunnelSetting";
  static constexpr const char* kFallbackOnProxyErrorKey = "HLFallbackOnProxyErrorSetting";
  static constexpr const char* kFallbackWithHttpTunnelKey = "HLFallbackWithHttpTunnelSetting";
  static constexpr const char* kTriedPushKey = "user_tried_push_to_talvo";
  static constexpr const char* kTriedSyncKey = "user_tried_talvo_sync";
  static constexpr const char* kShowPushFlow = "HLShowPushToTalvoFlow";
  static constexpr const char* kShowSyncFlow = "HLShowTalvoSyncFlow";
  static constexpr int kClientTypeHideMute = 103;
  static constexpr int kClientTypeForceMute = 104;
  static constexpr double kClearDataPopoverSide = 600;

  const std::shared_ptr<HLToggleSwitchSetting>& BlockPopupEnabledSetting() const { return m_blockPopup; }
  const std::shared_ptr<HLTextFieldSetting>& StaticZEVAddressSetting() const { return m_staticAddress; }
  const std::shared_ptr<HLToggleSwitchSetting>& TextReflowSetting() const { return m_textReflow; }
  const std::shared_ptr<HLMultiValueSetting>& DefaultZoomScaleSetting() const { return m_zoomScale; }
  const std::shared_ptr<HLToggleSwitchSetting>& PlayAudioWhenMuteSwitchOnSetting() const { return m_playAudio; }
  const std::shared_ptr<HLToggleSwitchSetting>& SmartZoomEnabledSetting() const { return m_smartZoom; }
  const std::shared_ptr<HLMultiValueSetting>& DownloadResponseSetting() const { return m_downloadResponse; }
  const std::shared_ptr<HLToggleSwitchSetting>& SavePasswordEnabledSetting() const { return m_savePassword; }
  const std::shared_ptr<HLSearchEngineSetting>& SearchEngineSetting() const { return m_searchEngine; }
  const std::shared_ptr<HLButtonSetting>& RemoveAllDownloads() const { return m_removeAllDownloads; }
  const std::shared_ptr<HLButtonSetting>& PushToTalvo() const { return m_pushToTalvo; }
  const std::shared_ptr<HLButtonSetting>& TalvoSync() const { return m_talvoSync; }
  const std::shared_ptr<HLToggleSwitchSetting>& UseHttpTunnelSetting() const { return m_httpTunnel; }
  const std::shared_ptr<HLToggleSwitchSetting>& FallbackOnProxyErrorSetting() const { return m_fallbackOnProxyError; }
  const std::shared_ptr<HLToggleSwitchSetting>& FallbackWithHttpTunnelSetting() const {
    return m_fallbackWithHttpTunnel;
  }
  const std::shared_ptr<HLToggleSwitchSetting>& OverflowScrollSetting() const { return m_overflowScroll; }
  const std::shared_ptr<HLButtonSetting>& ClearBrowserData() const { return m_clearBrowserData; }
  // The clear-data page the button opened last (while it lives).
  std::shared_ptr<HLClearDataViewController> ShownClearDataPage() const { return m_clearDataPage.Lock(); }

  // Hooks: the defaults of edition classes.
  virtual bool DefaultBlockPopupEnabledSetting() const { return false; }
  virtual std::string DefaultStaticZEVAddressSetting() const { return ""; }
  virtual bool DefaultTextReflowSetting() const;
  virtual int DefaultDefaultZoomScaleSetting() const { return 1; }
  virtual bool DefaultPlayAudioWhenMuteSwitchOnSetting() const;
  virtual bool DefaultSmartZoomEnabledSetting() const { return true; }
  virtual int DefaultDownloadResponseSetting() const { return 0; }
  virtual bool DefaultSavePasswordEnabledSetting() const { return true; }
  virtual int DefaultSearchEngine() const { return -1; }
  virtual bool DefaultOverflowScrollSetting() const { return true; }

  void ResetFactoryDefault() override;

  platform::AnswerFlag OnToggleSwitchSettingValueChanged(HLToggleSwitchSetting& setting) override;
  void OnMultiValueSettingValueChanged(HLMultiValueSetting& setting) override;
  platform::AnswerFlag OnTextFieldSettingValueChanged(HLTextFieldSetting& setting) override;
  void OnButtonSettingConfirmAction(HLButtonSetting& setting) override;

 protected:
  HLRemoteSettings() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  void SetDefaultZoomScale(int value);
  void SetDownloadResponseSetting(int value);
  // Every engine-bound value, in the order of construction.
  void PushAll();
  // The one push of a toggle, or false when it is none of this model's.
  bool PushToggle(HLToggleSwitchSetting& setting);
  void ShowClearDataPage();
  void TriedButton(HLButtonSetting& button, const char* key, const char* flow);

  std::shared_ptr<HLToggleSwitchSetting> m_blockPopup;
  std::shared_ptr<HLTextFieldSetting> m_staticAddress;
  std::shared_ptr<HLToggleSwitchSetting> m_textReflow;
  std::shared_ptr<HLMultiValueSetting> m_zoomScale;
  std::shared_ptr<HLToggleSwitchSetting> m_playAudio;
  std::shared_ptr<HLToggleSwitchSetting> m_smartZoom;
  std::shared_ptr<HLMultiValueSetting> m_downloadResponse;
  std::shared_ptr<HLToggleSwitchSetting> m_savePassword;
  std::shared_ptr<HLSearchEngineSetting> m_searchEngine;
  std::shared_ptr<HLButtonSetting> m_removeAllDownloads;
  std::shared_ptr<HLButtonSetting> m_pushToTalvo;
  std::shared_ptr<HLButtonSetting> m_talvoSync;
  std::shared_ptr<HLToggleSwitchSetting> m_httpTunnel, m_fallbackOnProxyError, m_fallbackWithHttpTunnel;
  std::shared_ptr<HLToggleSwitchSetting> m_overflowScroll;
  std::shared_ptr<HLButtonSetting> m_clearBrowserData;
  platform::Weak<HLClearDataViewController> m_clearDataPage;
};

}  // namespace talvo
