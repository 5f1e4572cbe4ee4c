/*
 * Drives the settings object against a fake engine client and checks what ends up in the engine's
 * configuration record, its call log, the audio session and the login cache. Tests reach the
 * settings through Settings(), which starts the app first, so network flags or an audio failure
 * can be arranged before the first call. A setter's effect is read from f.client->config, with a
 * "SetConfig" entry in f.client->calls when a record was pushed. Network changes travel through
 * f.network and show in the record once the run loop has been run.
 */
#include "clientlib/TalvoClientConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clientlib/ZRBrowserAuthCache.h"
#include "platform/services/AudioSession.h"
#include "testing/fakes/LogCapture.h"
#include "tests/clientlib/AppFixture.h"

namespace talvo {
namespace {

using quorvex::BrowserClientConfig;

// Creates the settings object on first use instead of in SetUp, because several tests depend on
// what happens before it exists. TearDown drops the reference while the app fixture is still
// alive.
class TalvoClientConfigTest : public ::testing::Test {
 protected:
  // The app is started before the shared instance is asked for. Later calls return the same
  // object, so state set by one call is seen by the next within a test.
  TalvoClientConfig& Settings() {
    f.App();
    if (!m_settings) m_settings = TalvoClientConfig::SharedInstance();
    return *m_settings;
  }
  void TearDown() override { m_settings.reset(); }

  AppFixture f;
  std::shared_ptr<TalvoClientConfig> m_settings;
};

// The cases run in order on one settings object and their changes pile up: each starts from the
// record the previous case left.
TEST_F(TalvoClientConfigTest, EachEngineSetterChangesItsOneField) {
  // The loop copies f.client->config before its own call of Settings(), so the app and the
  // settings are brought up here and anything they write while starting is already in the first
  // copy.
  Settings();
  struct Case {
    const char* name;
    std::function<void(TalvoClientConfig&)> set;
    std::function<void(BrowserClientConfig&)> expect;
  };
  const std::vector<Case> cases = {
      {"client type", [](auto& s) { s.SetClientType(107); }, [](auto& c) { c.clientType = 107; }},
      {"static address", [](auto& s) { s.SetStaticZEVAddress("10.0.0.1:443"); },
       [](auto& c) {
         c.useStaticZEV = true;
         c.staticZEVAddress = "10.0.0.1:443";
       }},
      {"static address cleared", [](auto& s) { s.SetStaticZEVAddress(""); },
       [](auto& c) {
         // The flag and the address move together. This case relies on the one before it, which
         // left the flag true; run on its own it might change nothing.
         c.useStaticZEV = false;
         c.staticZEVAddress = "";
       }},
      {"tunnel", [](auto& s) { s.SetUseHttpTunnel(true); }, [](auto& c) { c.useHttpTunnel = true; }},
      {"plain sockets", [](auto& s) { s.SetUseNonSecureSocket(true); }, [](auto& c) { c.useNonSecureSocket = true; }},
      {"proxy fallback", [](auto& s) { s.SetFallbackOnProxyError(false); },
       [](auto& c) { c.fallbackOnProxyError = false; }},
      {"tunnel fallback", [](auto& s) { s.SetFallbackWithHttpTunnel(false); },
       [](auto& c) { c.fallbackWithHttpTunnel = false; }},
      {"mobile mode", [](auto& s) { s.SetEnableMobileBrowserMode(true); }, [](auto& c) { c.mobileBrowserMode = true; }},
      {"pop-ups", [](auto& s) { s.SetEnablePopupBlocker(false); }, [](auto& c) { c.enablePopupBlocker = false; }},
      {"plug-in mode", [](auto& s) { s.SetFlashSupportMode(1); }, [](auto& c) { c.flashSupportMode = 1; }},
      {"plug-in quality", [](auto& s) { s.SetFlashQuality(2); }, [](auto& c) { c.flashQuality = 2; }},
      {"reflow", [](auto& s) { s.SetEnableTextReflow(true); }, [](auto& c) { c.enableTextReflow = true; }},
      {"save password", [](auto& s) { s.SetEnableSavePassword(false); }, [](auto& c) { c.enableSavePassword = false; }},
      {"search", [](auto& s) { s.SetSearchEngineURL("https://s/?q=%s"); },
       [](auto& c) { c.searchEngineURL = "https://s/?q=%s"; }},
      {"fixed position", [](auto& s) { s.SetEnableFixedPosition(false); },
       [](auto& c) { c.enableFixedPosition = false; }},
      {"overflow scroll", [](auto& s) { s.SetEnableOverflowScroll(false); },
       [](auto& c) { c.enableOverflowScroll = false; }},
      {"fuzzy spot, inverted", [](auto& s) { s.SetDisableEventFuzzySpot(true); },
       [](auto& c) { c.enableFuzzySpot = false; }},
      {"compression occasion", [](auto& s) { s.SetImageCompressionOccasion(3); },
       [](auto& c) { c.imageCompressionOccasion = 3; }},
      {"compression level", [](auto& s) { s.SetImageCompressionLevel(40); },
       [](auto& c) { c.imageCompressionLevel = 40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the setter runs, then altered by the case alone, so any other field the setter
    // disturbs shows up as a difference from its old value.
    BrowserClientConfig expected = f.client->config;
    c.expect(expected);
    f.client->calls.clear();
    c.set(Settings());
    // The whole log is compared, so pushing the record twice, or making another engine call beside
    // it, fails the case.
    EXPECT_EQ(f.client->calls, (std::vector<std::string>{"SetConfig"}));
    // Whole records compared through the fields that differ from the old.
    EXPECT_EQ(f.client->config.clientType, expected.clientType);
    EXPECT_EQ(f.client->config.useStaticZEV, expected.useStaticZEV);
    EXPECT_EQ(f.client->config.staticZEVAddress, expected.staticZEVAddress);
    EXPECT_EQ(f.client->config.useHttpTunnel, expected.useHttpTunnel);
    EXPECT_EQ(f.client->config.useNonSecureSocket, expected.useNonSecureSocket);
    EXPECT_EQ(f.client->config.fallbackOnProxyError, expected.fallbackOnProxyError);
    EXPECT_EQ(f.client->config.fallbackWithHttpTunnel, expected.fallbackWithHttpTunnel);
    EXPECT_EQ(f.client->config.mobileBrowserMode, expected.mobileBrowserMode);
    EXPECT_EQ(f.client->config.enablePopupBlocker, expected.enablePopupBlocker);
    EXPECT_EQ(f.client->config.flashSupportMode, expected.flashSupportMode);
    EXPECT_EQ(f.client->config.flashQuality, expected.flashQuality);
    EXPECT_EQ(f.client->config.enableTextReflow, expected.enableTextReflow);
    EXPECT_EQ(f.client->config.enableSavePassword, expected.enableSavePassword);
    EXPECT_EQ(f.client->config.searchEngineURL, expected.searchEngineURL);
    EXPECT_EQ(f.client->config.enableFixedPosition, expected.enableFixedPosition);
    EXPECT_EQ(f.client->config.enableOverflowScroll, expected.enableOverflowScroll);
    EXPECT_EQ(f.client->config.enableFuzzySpot, expected.enableFuzzySpot);
    EXPECT_EQ(f.client->config.imageCompressionOccasion, expected.imageCompressionOccasion);
    EXPECT_EQ(f.client->config.imageCompressionLevel, expected.imageCompressionLevel);
    // No case in the table touches this field or the two after it; they are compared to show that
    // the setters leave them as they were.
    EXPECT_EQ(f.client->config.imageLoadPolicy, expected.imageLoadPolicy);
    EXPECT_EQ(f.client->config.clientInfo, expected.clientInfo);
    EXPECT_EQ(f.client->config.deviceId, expected.deviceId);
  }
  // The setting and the engine field have opposite senses: the table passed true, the record holds
  // enableFuzzySpot false, and the getter must turn that back into true.
  EXPECT_TRUE(Settings().DisableEventFuzzySpot());
  EXPECT_EQ(Settings().DeviceId(), f.App().InitialConfig().deviceId);
}

// Traces the engine's value against the getter's: 3 is accepted, 7 is dropped, and the server's
// switch makes the engine's value 2 whatever is set meanwhile. When the switch is lifted the
// engine gets 0, so neither the earlier 3 nor the 1 asked for in between comes back.
TEST_F(TalvoClientConfigTest, PlugInModeForcedByTheServer) {
  Settings().SetFlashSupportMode(3);
  EXPECT_EQ(Settings().FlashSupportMode(), 3);
  Settings().SetFlashSupportMode(7);  // above 3: ignored
  EXPECT_EQ(f.client->config.flashSupportMode, 3);
  Settings().SetDisableFlashByServer(true);
  EXPECT_EQ(f.client->config.flashSupportMode, 2);
  Settings().SetFlashSupportMode(1);
  EXPECT_EQ(f.client->config.flashSupportMode, 2);
  EXPECT_EQ(Settings().FlashSupportMode(), 0);  // the forced mode never shows
  // The log is emptied so that the repeated switch below can be shown to push nothing at all.
  f.client->calls.clear();
  Settings().SetDisableFlashByServer(true);  // unchanged: nothing
  EXPECT_TRUE(f.client->calls.empty());
  Settings().SetDisableFlashByServer(false);
  EXPECT_EQ(f.client->config.flashSupportMode, 0);
}

TEST_F(TalvoClientConfigTest, ImagePolicyFollowsTheNetworkWhileAutomatic) {
  // Set before Settings() starts the app, so the first record is already worked out from this
  // network state. No policy has been set, and the getter reports 2, the automatic one.
  f.network.SetFlags(kWwan);
  EXPECT_EQ(Settings().ImageLoadPolicy(), 2);
  EXPECT_TRUE(f.client->config.imageLoadPolicy);  // off Wi-Fi the flag is set

  // Reachability changes under the automatic policy.
  f.network.SetFlags(kWifi);
  // Changing the flags is followed by a notification and a run of the loop; the record is checked
  // after both.
  f.network.Notify();
  f.env.RunUntilIdle();
  EXPECT_FALSE(f.client->config.imageLoadPolicy);
  f.network.SetFlags(0);
  f.network.Notify();
  f.env.RunUntilIdle();
  // With no flags at all the result is the same as on the mobile network: Wi-Fi is what clears the
  // flag.
  EXPECT_TRUE(f.client->config.imageLoadPolicy);

  // 0 and 1 end the automatic rule.
  Settings().SetImageLoadPolicy(1);
  EXPECT_EQ(Settings().ImageLoadPolicy(), 1);
  EXPECT_FALSE(f.client->config.imageLoadPolicy);
  // The same flags gave true at the start of the test. With policy 1 in force the change must
  // leave the record at false.
  f.network.SetFlags(kWwan);
  f.network.Notify();
  f.env.RunUntilIdle();
  EXPECT_FALSE(f.client->config.imageLoadPolicy);
  Settings().SetImageLoadPolicy(0);
  EXPECT_EQ(Settings().ImageLoadPolicy(), 0);
}

TEST_F(TalvoClientConfigTest, AudioSession) {
  auto audio = platform::services::AudioSession::Shared();
  // Armed before Settings(), because creating the settings object is what sets up the audio
  // session.
  audio->FailNextForTesting(platform::services::AudioSession::Operation::kCategory, "busy");
  testing_support::LogCapture log;
  Settings();
  EXPECT_TRUE(log.Contains("WARNING: SetupAudioSession set AVAudioSession category to ambient failed. Error=busy"))
      << ::testing::PrintToString(log.Lines());
  // The failed category step does not stop the setup: mixing and activation are still carried out
  // after it.
  EXPECT_TRUE(audio->MixesWithOthers());
  EXPECT_TRUE(audio->IsActive());

  Settings().SetPlayAudioWhenMuteSwitchOn(true);
  EXPECT_EQ(audio->Category(), platform::services::AudioCategory::kPlayback);
  // Switching the session off by hand makes a repeated setup visible, since running it again would
  // make the session active.
  audio->SetActive(false);
  Settings().SetPlayAudioWhenMuteSwitchOn(true);  // the same value: untouched
  EXPECT_FALSE(audio->IsActive());
  // Two failures are armed for one setup. Both warnings must appear and the category must still
  // change, so each step is tried whatever happened to the others.
  audio->FailNextForTesting(platform::services::AudioSession::Operation::kMixing, "no");
  audio->FailNextForTesting(platform::services::AudioSession::Operation::kActivation, "off");
  Settings().SetPlayAudioWhenMuteSwitchOn(false);
  EXPECT_EQ(audio->Category(), platform::services::AudioCategory::kAmbient);
  EXPECT_TRUE(log.Contains("WARNING: SetupAudioSession set AVAudioSession allow mixing failed."));
  EXPECT_TRUE(log.Contains("WARNING: SetupAudioSession set AVAudioSession active failed. Error=off"));
}

TEST_F(TalvoClientConfigTest, TheAuthCacheSavesOnlyWhenTheUserAllows) {
  auto cache = ZRBrowserAuthCache::SharedInstance();
  cache->SetCredential("u", "p", "h.example", "R");
  EXPECT_FALSE(cache->Query("h.example", "R", nullptr, nullptr));  // no settings yet: off
  Settings().SetEnableSavePassword(true);
  // The credential is given again once saving is allowed; the test does not expect the earlier
  // attempt to count.
  cache->SetCredential("u", "p", "h.example", "R");
  EXPECT_TRUE(cache->Query("h.example", "R", nullptr, nullptr));
  // Clears the stored login so that it cannot reach another test through the shared cache.
  cache->Reset();
}

}  // namespace
}  // namespace talvo
