/*
 * Gives the app one place to read and change settings, most of which are stored in the engine
 * client's configuration record. Getters go through Current(), which fetches a copy of the record,
 * and setters through Write(), which copies it, changes it and hands it back. A few flags kept in
 * this object add what the record does not hold: the automatic image policy, the server's ban on
 * Flash, and the mute-switch choice that drives the audio session. Without an engine client the
 * getters give the record's defaults and Write() changes nothing.
 */
#include "clientlib/TalvoClientConfig.h"

#include "base/net/Reachability.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/services/AudioSession.h"

namespace talvo {

std::shared_ptr<TalvoClientConfig> TalvoClientConfig::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  return platform::Singleton<TalvoClientConfig>::Shared();
}

// Has no main-thread check, unlike SharedInstance(), and callers must handle null.
std::shared_ptr<TalvoClientConfig> TalvoClientConfig::IfExists() {
  return platform::Singleton<TalvoClientConfig>::IfExists();
}

// SetupAudioSession() is called directly because SetPlayAudioWhenMuteSwitchOn(false) would return
// early: its flag is already false, and the session would stay unconfigured.
TalvoClientConfig::TalvoClientConfig() {
  PLATFORM_MAIN_ONLY();
  SetImageLoadPolicy(2);
  SetupAudioSession(false);
}

quorvex::BrowserClientConfig TalvoClientConfig::Current() const {
  quorvex::BrowserClient* client = ZRBrowserClientApp::SharedInstance()->GetBrowserClient();
  return client ? client->GetConfig() : quorvex::BrowserClientConfig();
}

// Runs the change at once, so the setters may capture their arguments by reference. The whole
// record is written back, and staying on the main thread keeps two such copy-and-replace steps
// from overlapping. Without a client the value is lost, not saved for later.
void TalvoClientConfig::Write(const std::function<void(quorvex::BrowserClientConfig&)>& change) {
  PLATFORM_MAIN_ONLY();
  quorvex::BrowserClient* client = ZRBrowserClientApp::SharedInstance()->GetBrowserClient();
  if (!client) return;
  quorvex::BrowserClientConfig config = client->GetConfig();
  change(config);
  client->SetConfig(config);
}

int TalvoClientConfig::ClientType() const { return Current().clientType; }
void TalvoClientConfig::SetClientType(int type) {
  Write([type](auto& c) { c.clientType = type; });
}
std::string TalvoClientConfig::DeviceId() const { return Current().deviceId; }

// The flag and the address change in one write, so the engine is not handed one without the other.
void TalvoClientConfig::SetStaticZEVAddress(const std::string& address) {
  Write([&address](auto& c) {
    c.useStaticZEV = !address.empty();
    c.staticZEVAddress = address;
  });
}
void TalvoClientConfig::SetUseHttpTunnel(bool on) {
  Write([on](auto& c) { c.useHttpTunnel = on; });
}
void TalvoClientConfig::SetUseNonSecureSocket(bool on) {
  Write([on](auto& c) { c.useNonSecureSocket = on; });
}
void TalvoClientConfig::SetFallbackOnProxyError(bool on) {
  Write([on](auto& c) { c.fallbackOnProxyError = on; });
}
void TalvoClientConfig::SetFallbackWithHttpTunnel(bool on) {
  Write([on](auto& c) { c.fallbackWithHttpTunnel = on; });
}
void TalvoClientConfig::SetEnableMobileBrowserMode(bool on) {
  Write([on](auto& c) { c.mobileBrowserMode = on; });
}
bool TalvoClientConfig::EnablePopupBlocker() const { return Current().enablePopupBlocker; }
void TalvoClientConfig::SetEnablePopupBlocker(bool on) {
  Write([on](auto& c) { c.enablePopupBlocker = on; });
}

int TalvoClientConfig::FlashSupportMode() const {
  const int value = Current().flashSupportMode;
  return value == 2 ? 0 : value;
}

// While the server's ban is in force, whatever mode is passed becomes 2. Otherwise 0 to 3 are
// stored, and a value such as 7 leaves the old mode in place, though the record is still handed
// back.
void TalvoClientConfig::SetFlashSupportMode(int mode) {
  const bool forced = m_disableFlashByServer;
  Write([mode, forced](auto& c) {
    if (forced) {
      c.flashSupportMode = 2;
    } else if (mode >= 0 && mode <= 3) {
      c.flashSupportMode = mode;
    }
  });
}

int TalvoClientConfig::FlashQuality() const { return Current().flashQuality; }
void TalvoClientConfig::SetFlashQuality(int quality) {
  Write([quality](auto& c) { c.flashQuality = quality; });
}

int TalvoClientConfig::ImageLoadPolicy() const {
  // The engine's flag has two values and cannot express the third policy, so the local flag is
  // checked first.
  if (m_useAutoImageLoadPolicy) return 2;
  return Current().imageLoadPolicy ? 0 : 1;
}

void TalvoClientConfig::SetImageLoadPolicy(int policy) {
  if (policy == 2) {
    m_useAutoImageLoadPolicy = true;
    // Asks for the network now, so the engine's flag need not wait for the next
    // RefreshAutomaticImagePolicy() call.
    const bool onWifi = quorvex::Reachability::Query() == quorvex::WiFi;
    Write([onWifi](auto& c) { c.imageLoadPolicy = !onWifi; });
    return;
  }
  // Leaving the automatic policy makes later network reports harmless to the fixed choice. Any
  // policy other than 0 or 2 is stored as false and reads back as 1.
  m_useAutoImageLoadPolicy = false;
  Write([policy](auto& c) { c.imageLoadPolicy = policy == 0; });
}

// Nothing in this class watches the network, so the caller must report changes. Under a fixed
// policy the report is ignored.
void TalvoClientConfig::RefreshAutomaticImagePolicy(bool onWifi) {
  if (!m_useAutoImageLoadPolicy) return;
  Write([onWifi](auto& c) { c.imageLoadPolicy = !onWifi; });
}

bool TalvoClientConfig::EnableTextReflow() const { return Current().enableTextReflow; }
void TalvoClientConfig::SetEnableTextReflow(bool on) {
  Write([on](auto& c) { c.enableTextReflow = on; });
}

void TalvoClientConfig::SetEnableSavePassword(bool on) {
  // EnableSavePassword() reads this copy and not the engine's record, so it keeps the choice even
  // when Write() finds no client.
  m_savePasswordEnabled = on;
  Write([on](auto& c) { c.enableSavePassword = on; });
}

std::string TalvoClientConfig::SearchEngineURL() const { return Current().searchEngineURL; }
void TalvoClientConfig::SetSearchEngineURL(const std::string& url) {
  Write([&url](auto& c) { c.searchEngineURL = url; });
}
bool TalvoClientConfig::EnableFixedPosition() const { return Current().enableFixedPosition; }
void TalvoClientConfig::SetEnableFixedPosition(bool on) {
  Write([on](auto& c) { c.enableFixedPosition = on; });
}
bool TalvoClientConfig::EnableOverflowScroll() const { return Current().enableOverflowScroll; }
void TalvoClientConfig::SetEnableOverflowScroll(bool on) {
  Write([on](auto& c) { c.enableOverflowScroll = on; });
}
// The engine stores the opposite sense, so getter and setter both negate; passing true here stores
// false there.
bool TalvoClientConfig::DisableEventFuzzySpot() const { return !Current().enableFuzzySpot; }
void TalvoClientConfig::SetDisableEventFuzzySpot(bool off) {
  Write([off](auto& c) { c.enableFuzzySpot = !off; });
}
int TalvoClientConfig::ImageCompressionOccasion() const { return Current().imageCompressionOccasion; }
void TalvoClientConfig::SetImageCompressionOccasion(int occasion) {
  Write([occasion](auto& c) { c.imageCompressionOccasion = occasion; });
}
int TalvoClientConfig::ImageCompressionLevel() const { return Current().imageCompressionLevel; }
void TalvoClientConfig::SetImageCompressionLevel(int level) {
  Write([level](auto& c) { c.imageCompressionLevel = level; });
}

void TalvoClientConfig::SetDisableFlashByServer(bool disable) {
  // A repeated false must stop here, or it would reset a mode the app has chosen to 0.
  if (disable == m_disableFlashByServer) return;
  if (disable) {
    SetFlashSupportMode(2);
    m_disableFlashByServer = true;
  } else {
    // The ban must be lifted before the mode is set, or SetFlashSupportMode() would turn the 0
    // back into 2. The earlier mode is not remembered: 1, then banned, then allowed ends at 0.
    m_disableFlashByServer = false;
    SetFlashSupportMode(0);
  }
}

void TalvoClientConfig::SetPlayAudioWhenMuteSwitchOn(bool play) {
  // Skips reconfiguring the audio session when nothing changes.
  if (play == m_playAudioWhenMuteSwitchOn) return;
  m_playAudioWhenMuteSwitchOn = play;
  SetupAudioSession(play);
}

// The three steps are independent: a failure is logged and the next step is still tried. On iOS
// the playback category sounds with the mute switch on, while ambient is silenced by it.
void TalvoClientConfig::SetupAudioSession(bool playWhenMuted) {
  auto session = platform::services::AudioSession::Shared();
  std::string reason;
  if (!session->SetCategory(playWhenMuted ? platform::services::AudioCategory::kPlayback
                                          : platform::services::AudioCategory::kAmbient,
                            &reason)) {
    platform::LogWrite(std::string("WARNING: SetupAudioSession set AVAudioSession category to ") +
                       (playWhenMuted ? "playback" : "ambient") + " failed. Error=" + reason);
  }
  // Playback would otherwise interrupt other apps' sound; ambient mixes with it by default.
  if (!session->SetMixWithOthers(true)) {
    platform::LogWrite("WARNING: SetupAudioSession set AVAudioSession allow mixing failed.");
  }
  // Drops any text left by a failed category change, so it cannot show up as the reason for a
  // failed activation.
  reason.clear();
  if (!session->SetActive(true, &reason)) {
    platform::LogWrite("WARNING: SetupAudioSession set AVAudioSession active failed. Error=" + reason);
  }
}

}  // namespace talvo
