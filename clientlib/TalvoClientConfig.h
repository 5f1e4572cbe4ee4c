#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/public/BrowserClientConfig.h"

namespace talvo {

// The default answer to a download prompt.
enum TalvoClientConfigDownloadResponse : int32_t {
  TalvoClientConfigDownloadAsk = 0,
  TalvoClientConfigDownloadToDevice = 1,
  TalvoClientConfigDownloadToDropbox = 2,
  TalvoClientConfigDownloadToGoogleDrive = 3,
};

// The client library's one settings object. Engine settings live in the
// engine client's configuration: a getter reads it, a setter copies it,
// changes one field and hands the record back (BrowserClient::SetConfig).
// Interface settings live here and are read by the library's views. It also
// sets up the process's audio session.
// Threads: main thread only (checked). SharedInstance() belongs to the kit's
// Environment and makes the application object (and so the engine client)
// when it is first reached.
class TalvoClientConfig {
 public:
  static std::shared_ptr<TalvoClientConfig> SharedInstance();
  // Null while none was made (readers that must not create one).
  static std::shared_ptr<TalvoClientConfig> IfExists();

  TalvoClientConfig();
  TalvoClientConfig(const TalvoClientConfig&) = delete;
  TalvoClientConfig& operator=(const TalvoClientConfig&) = delete;

  // Engine-backed.
  int ClientType() const;
  void SetClientType(int type);
  std::string DeviceId() const;
  // "" (or nothing) clears the fixed-server flag.
  void SetStaticZEVAddress(const std::string& address);
  void SetUseHttpTunnel(bool on);
  void SetUseNonSecureSocket(bool on);
  void SetFallbackOnProxyError(bool on);
  void SetFallbackWithHttpTunnel(bool on);
  void SetEnableMobileBrowserMode(bool on);
  bool EnablePopupBlocker() const;
  void SetEnablePopupBlocker(bool on);
  // Mode 2 (forced off by the server) reads 0.
  int FlashSupportMode() const;
  void SetFlashSupportMode(int mode);
  int FlashQuality() const;
  void SetFlashQuality(int quality);
  // 0 load images, 1 do not, 2 decide by the network (Wi-Fi: not loaded).
  int ImageLoadPolicy() const;
  void SetImageLoadPolicy(int policy);
  // Under the automatic policy, the image flag follows the network.
  void RefreshAutomaticImagePolicy(bool onWifi);
  bool EnableTextReflow() const;
  void SetEnableTextReflow(bool on);
  // The copy kept here: false until first set.
  bool EnableSavePassword() const { return m_savePasswordEnabled; }
  // Whether page views make their scroll-to-top and scroll-to-bottom
  // buttons; kept here only (on by default).
  bool ShowScrollToEndButton() const { return m_showScrollToEndButton; }
  void SetShowScrollToEndButton(bool on) { m_showScrollToEndButton = on; }
  void SetEnableSavePassword(bool on);
  std::string SearchEngineURL() const;
  void SetSearchEngineURL(const std::string& url);
  bool EnableFixedPosition() const;
  void SetEnableFixedPosition(bool on);
  bool EnableOverflowScroll() const;
  void SetEnableOverflowScroll(bool on);
  bool DisableEventFuzzySpot() const;
  void SetDisableEventFuzzySpot(bool off);
  int ImageCompressionOccasion() const;
  void SetImageCompressionOccasion(int occasion);
  int ImageCompressionLevel() const;
  void SetImageCompressionLevel(int level);

  // Interface settings with side effects.
  bool DisableFlashByServer() const { return m_disableFlashByServer; }
  void SetDisableFlashByServer(bool disable);
  bool PlayAudioWhenMuteSwitchOn() const { return m_playAudioWhenMuteSwitchOn; }
  void SetPlayAudioWhenMuteSwitchOn(bool play);

  // Interface settings, stored only.
  bool visualEffectsEnabled = true;
  bool showScrollToEndButton = true;
  int defaultZoomScale = 0;
  bool smartZoomEnabled = true;
  bool showKeyboardMouseButton = false;
  bool showFloatingMenuButton = false;
  bool showTabList = false;
  int32_t downloadResponse = TalvoClientConfigDownloadAsk;
  bool enablePullReload = false;
  bool alwaysSavePassword = false;
  int highlightMenuStyle = 1;
  double tapResponseTimeout = 0;
  bool disableTextSelection = false;
  bool onlyAllowUserGestureToSetTextControlFocus = true;
  bool supportDownloadToCloud = false;
  // The outside document viewer a long-pressed link opens in: its host,
  // reached as "https://HOST/viewer" or "http://HOST/viewer".
  std::string documentViewerHost = "docs.google.com";

 private:
  quorvex::BrowserClientConfig Current() const;
  void Write(const std::function<void(quorvex::BrowserClientConfig&)>& change);
  void SetupAudioSession(bool playWhenMuted);

  bool m_savePasswordEnabled = false;
  bool m_showScrollToEndButton = true;
  bool m_useAutoImageLoadPolicy = false;
  bool m_disableFlashByServer = false;
  bool m_playAudioWhenMuteSwitchOn = false;
};

}  // namespace talvo
