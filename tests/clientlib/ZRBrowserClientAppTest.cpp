/*
 * Drives one app object per test from both sides: engine callbacks go in through f.Engine(),
 * direct calls through f.App(). What comes out is read from the fixture: f.client->calls holds
 * what was asked of the engine, f.log the downloads and video work, f.posted the notifications.
 * Inputs the app takes in while it is being made, such as the device profile, the preferences or
 * the draw, have to be in place before the first f.App() call. Some effects happen inside the
 * callback and others in a later turn of the main loop, so several tests check that nothing has
 * happened yet, let the loop run with f.env, and check again.
 */
#include "clientlib/ZRBrowserClientApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RepCookieStore.h"
#include "client/session/LogManager.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/ReachabilitySource.h"
#include "platform/security/SecretStore.h"
#include "platform/services/AudioSession.h"
#include "platform/services/Location.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Application.h"
#include "testing/clientlib/RecordingBrowserClient.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/ui/FakeServices.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/clientlib/AppFixture.h"

namespace talvo {
namespace {

using testing_support::RecordingBrowserClient;
using testing_support::ui::FakeServices;
using testing_support::ui::TestEnvironment;

// Three devices are traced from profile to configuration. The time zone matters as well as the
// language: zh-Hant in Asia/Taipei is reported as "zh-TW,zh-Hant", while the same language in
// Asia/Hong_Kong stays "zh-Hant". The second language of the Taipei device does not appear, and an
// empty list falls back to "en".
TEST(ZRBrowserClientAppStartTest, DeviceDescriptionAndConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::string> languages;
    const char* timeZone;
    // In bytes. The configuration carries whole GiB rounded down, so 15.9 GiB gives 15 and half a
    // GiB (1 << 29) gives 0.
    uint64_t disk;
    // Size in points and the scale that turns it into pixels: 320 x 480 at scale 2 is reported as
    // 640 x 960, and 768 x 1024 at scale 1 stays as it is.
    double width, height, scale;
    uint32_t flags;
    const char* language;
    // The expected values. For network, Wi-Fi gives 1, mobile data gives -1 and no flags at all
    // give 0.
    int32_t diskGiB, pixelsWide, pixelsHigh, network;
  };
  const std::vector<Case> cases = {
      {"taipei", {"zh-Hant", "en"}, "Asia/Taipei", uint64_t(15.9 * 1073741824.0), 320, 480, 2, kWifi,
       "zh-TW,zh-Hant", 15, 640, 960, 1},
      {"hong kong", {"zh-Hant"}, "Asia/Hong_Kong", uint64_t(16) << 30, 320, 480, 2, kWwan, "zh-Hant", 16, 640, 960, -1},
      {"no language", {}, "UTC", uint64_t(1) << 29, 768, 1024, 1, 0, "en", 0, 768, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::DeviceProfile profile = platform::DeviceProfile::Phone2x();
    profile.languages = c.languages;
    profile.timeZone = c.timeZone;
    profile.displayWidth = c.width;
    profile.displayHeight = c.height;
    profile.screenScale = c.scale;
    profile.modelId = "iPhone5,2";
    profile.systemVersion = "8.0";
    AppFixture f(profile);
    // Network flags and disk size are set ahead of the first f.App(), because the configuration
    // read below is the one the app was made with.
    f.network.SetFlags(c.flags);
    FakeServices::DeviceFacts()->diskSize = c.disk;
    const quorvex::BrowserClientConfig& config = f.App().InitialConfig();
    const quorvex::RepDevice::ClientInfo& info = config.clientInfo;
    EXPECT_EQ(info.manufacturer, "apple");
    EXPECT_EQ(info.hardwareModel, "iPhone5,2");
    EXPECT_EQ(info.systemVersion, "8.0");
    EXPECT_EQ(info.languages, c.language);
    EXPECT_EQ(info.totalDiskSpace, c.diskGiB);
    EXPECT_EQ(info.screenWidth, c.pixelsWide);
    EXPECT_EQ(info.screenHeight, c.pixelsHigh);
    EXPECT_EQ(info.networkType, c.network);
    EXPECT_EQ(info.screenScale, static_cast<float>(c.scale));
    EXPECT_EQ(config.clientType, 1);
    EXPECT_EQ(config.osName, "iOS");
    // 32 characters without a dash is what the 36-character text of a UUID leaves once its four
    // dashes are taken out.
    EXPECT_EQ(config.deviceId.size(), 32u);
    EXPECT_EQ(config.deviceId.find('-'), std::string::npos);
    EXPECT_EQ(config.deviceId, f.App().GetDeviceId());  // the same on every call
    const std::string root = platform::AppDataRoot();
    for (const auto* path : {&config.cookieFile, &config.passwordFormFile, &config.syncSessionTagFile}) {
      // rfind with start position 0 can match only at the very beginning, so a result of 0 means
      // that the path starts with the data root. A root found further inside the path does not
      // count.
      EXPECT_EQ(path->GetString().rfind(root, 0), 0u) << path->GetString();
    }
    EXPECT_TRUE(config.persistCookiesOnChange);
    EXPECT_TRUE(config.enablePopupBlocker);
    EXPECT_EQ(config.flashSupportMode, 3);
    // An ASSERT, since the next lines dereference the client.
    ASSERT_NE(f.client.get(), nullptr);
    // The engine talks to the bridge that the app owns, not to the app object itself.
    EXPECT_EQ(f.client->delegate, &f.App().ClientBridge());
    EXPECT_TRUE(f.client->calls.empty());  // made, not started
    // The whole log is compared, so the order counts too: the video storage is set up before the
    // downloads resume, and nothing else is logged at start.
    EXPECT_EQ(f.log, (std::vector<std::string>{"video storage video_temp", "downloads resume"}));
  }
}

// Full log upload needs either the debug setting or a draw of exactly 0. Draw 50 passes only
// because the setting is on, while draws 1 and 99 without it do not.
TEST(ZRBrowserClientAppStartTest, LogUploadAndDebugFlagOnDebugOrOneDrawInAHundred) {
  struct Case {
    bool debug;
    uint32_t draw;
    bool all;
  } cases[] = {{true, 50, true}, {false, 0, true}, {false, 1, false}, {false, 99, false}};
  for (const Case& c : cases) {
    AppFixture f;
    f.draw = c.draw;
    // Written before f.App(), because the choice is made while the app is created. The later rows
    // expect the setting to be off, so a new fixture has to begin without the value stored here.
    if (c.debug) platform::Preferences::Standard()->Set("debug_connection", true);
    f.App();
    // The log manager is reached through Instance() and not through the app. Draw 0 is followed by
    // draw 1, so a full upload policy left over from the app before would show up here as a
    // failure.
    EXPECT_EQ(quorvex::LogManager::Instance()->GetUploadPolicy() == quorvex::LogManager::UploadPolicyAll, c.all)
        << c.debug << " " << c.draw;
    // Only the setting raises the flag, a lucky draw does not.
    EXPECT_EQ(f.App().InitialConfig().debugConnection, c.debug) << c.draw;
    // The client was created from the same configuration, so its copy has to agree with the one
    // the app reports.
    EXPECT_EQ(f.client->config.debugConnection, c.debug) << c.draw;
  }
}

// The two directions differ in timing. Entering the background reaches the engine inside the call,
// while the return to the foreground tells the downloads at once and the engine only when the loop
// runs again. Each direction acts only after the opposite one.
TEST(ZRBrowserClientAppTest, BackgroundAndForeground) {
  AppFixture f;
  f.App();
  // Drops the two entries written at start, so that the log below holds only what the transitions
  // cause.
  f.log.clear();
  auto application = platform::ui::Application::Shared();
  application->Launch();
  application->EnterForeground();  // no background before it: nothing
  application->EnterBackground();
  // A repeated background event must change nothing; both checks below still expect a single
  // entry.
  application->EnterBackground();
  EXPECT_EQ(f.client->calls, (std::vector<std::string>{"OnApplicationEnterBackground"}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"downloads background"}));

  f.log.clear();
  application->EnterForeground();
  // The device's clipboard stays on the device.
  EXPECT_EQ(f.log, (std::vector<std::string>{"downloads foreground"}));
  EXPECT_EQ(f.client->calls.size(), 1u);  // the engine hears of it in a later turn
  f.env.RunUntilIdle();
  EXPECT_EQ(f.client->calls.back(), "OnApplicationEnterForeground");
  EXPECT_EQ(f.client->calls.size(), 2u);

  // Becoming active again after resigning activates the audio session.
  auto audio = platform::services::AudioSession::Shared();
  // Switched off by hand first, so that an active session at the end can only come from
  // BecomeActive().
  audio->SetActive(false);
  application->ResignActive();
  application->BecomeActive();
  EXPECT_TRUE(audio->IsActive());
}

// Cloud answers, download states and download requests all end in the downloads log, with numbers
// translated on the way. A cloud number comes out one lower: 3 is logged as 2, 1 as 0 and 2 as 1.
TEST(ZRBrowserClientAppTest, Downloads) {
  AppFixture f;
  f.App();
  f.log.clear();
  f.App().AutoRespondToCloud("https://a/", 3);
  f.App().AutoRespondToCloud("https://b/", 1);
  f.App().AutoRespondToCloud("https://c/", 2);
  quorvex::DownloadID id;
  id.uuid[0] = 0xAB;
  // Engine state 3 becomes app state 2 and engine reason 8 becomes app reason 9, which gives
  // "downloads state 2 AB 9". The bridge tests hold the full tables for both translations.
  f.Engine().OnBrowserClientSetDownloadState(f.client.get(), id, "", static_cast<quorvex::DownloadState>(3),
                                             static_cast<quorvex::DownloadFailReason>(8));
  f.Engine().OnBrowserClientNeedShowDownloadPrompt(f.client.get(), id, "https://d/f.zip", "", "f.zip", "", "", 10);
  EXPECT_EQ(f.log, (std::vector<std::string>{"downloads auto https://a/ 2", "downloads auto https://b/ 0",
                                             "downloads auto https://c/ 1", "downloads state 2 AB 9",
                                             "downloads request https://d/f.zip 127.0.0.1:8089"}));

  // An edition without downloads says so and downloads nothing.
  f.log.clear();
  // Changed on the live client after the app was made. The edition is therefore looked up in the
  // client's configuration when the prompt arrives and not remembered from the start.
  f.client->config.clientType = 107;
  f.Engine().OnBrowserClientNeedShowDownloadPrompt(f.client.get(), id, "https://d/g.zip", "", "g.zip", "", "", 10);
  EXPECT_TRUE(f.log.empty());
  auto alert = platform::ui::AlertDialog::Topmost();
  // The alert is used right after this, so a missing one has to end the test here.
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->Message(), "Cannot download this file.");
  EXPECT_EQ(alert->ButtonTitle(0), "Dismiss");
  // Topmost() is shared by the whole process, so the alert is closed here and cannot be taken for
  // the alert of a later test.
  alert->Dismiss(0);
}

// Checks that an engine event is posted as exactly one notification, inside the callback, with the
// right name and exactly the listed values. The last part covers the two events that are put off
// to the main loop.
TEST(ZRBrowserClientAppTest, EventsBecomeNotifications) {
  AppFixture f;
  f.App();
  quorvex::BrowserClient* c = f.client.get();
  struct Case {
    // The lambdas capture f and c by reference, which is fine because they run in this same scope.
    std::function<void()> event;
    const char* name;
    // Compared as a whole, so a value too many fails just like a missing one.
    platform::Dictionary info;
  };
  // Two rows reduce what the engine passes. The sync update drops its flag and keeps only type 2
  // and version 77. The memory warning of 50, 70 and 100 becomes a usage of 0.5, which is 50 /
  // 100, and the 70 does not appear.
  const std::vector<Case> cases = {
      {[&] { f.Engine().OnBrowserClientDidChangeConnectionState(c, quorvex::BrowserClient::ConnectionConnecting); },
       notify::kChangeConnectionState, {{"state", 1}}},
      {[&] { f.Engine().OnBrowserClientReportConnectionError(c, 12); }, notify::kReportConnectionError, {{"error", 12}}},
      {[&] { f.Engine().OnBrowserClientReportConnectionProgress(c, 0.5f); }, notify::kReportConnectionProgress,
       {{"progress", 0.5f}}},
      {[&] { f.Engine().OnBrowserClientSuggestUpgrade(c, "2.0", "https://u/"); }, notify::kSuggestUpdate,
       {{"version", "2.0"}, {"upgradeUrl", "https://u/"}}},
      {[&] { f.Engine().OnBrowserClientRequireUpgrade(c, "3.0", "https://r/"); }, notify::kRequestUpdate,
       {{"version", "3.0"}, {"upgradeUrl", "https://r/"}}},
      {[&] { f.Engine().OnBrowserClientCorvelClientTalvoIdChanged(c, "cid"); }, notify::kTalvoIdChange,
       {{"talvoId", "cid"}}},
      {[&] { f.Engine().OnSignInTalvoSync(c, true); }, notify::kSignInTalvoSync, {{"result", true}}},
      {[&] { f.Engine().OnTalvoSyncChromeExtensionActivated(c, false); }, notify::kTalvoSyncChromeExtensionActivated,
       {{"result", false}}},
      {[&] { f.Engine().OnTalvoSyncDataUpdate(c, static_cast<quorvex::SyncType>(2), true, 77); },
       notify::kTalvoSyncDataUpdate, {{"type", 2}, {"version", 77}}},
      {[&] { f.Engine().OnBrowserClientCorvelDataChanged(c); }, notify::kCorvelDataUpdate, {}},
      {[&] { f.Engine().OnBrowserClientRecoverHeartbeat(c); }, notify::kRecoverHeartbeat, {}},
      {[&] { f.Engine().OnBrowserClientWarnMemoryLimit(c, 50, 70, 100); }, notify::kWarnMemoryUsage,
       {{"usage", 0.5f}}},
      {[&] { f.Engine().OnBrowserClientTalvoAccountLoginStatusChanged(c); }, notify::kTalvoAccountLoginStatusChanged,
       {}},
  };
  for (const Case& test : cases) {
    // Cleared for every row, so that the count of one below belongs to this event alone.
    f.posted.clear();
    test.event();
    // Guards the access to f.posted[0] in the next two checks.
    ASSERT_EQ(f.posted.size(), 1u) << test.name;
    EXPECT_EQ(f.posted[0].name, test.name);
    EXPECT_EQ(f.posted[0].info, test.info) << test.name;
  }

  // The web notification and the console log come later, on the main loop.
  f.posted.clear();
  f.Engine().OnBrowserClientReceiveWebNotification(c, "note");
  f.Engine().OnBrowserClientReceiveConsoleLog(c, 1, "text", "a.js", 3);
  EXPECT_TRUE(f.posted.empty());
  f.env.RunUntilIdle();
  // The two arrive in the order in which the engine sent them, notification first and console log
  // second.
  ASSERT_EQ(f.posted.size(), 2u);
  EXPECT_EQ(f.posted[0].name, notify::kReceiveWebNotification);
  EXPECT_EQ(f.posted[1].name, notify::kReceiveConsoleLog);
  EXPECT_EQ(f.posted[1].info, (platform::Dictionary{{"level", 1}, {"text", "text"}, {"source", "a.js"}, {"line", 3}}));
}

// A notification returns nothing by itself, so the app puts an object into its info, posts, and
// then reads what an observer wrote there. This works only because the observers run before the
// post returns.
TEST(ZRBrowserClientAppTest, RequestsReadTheObserversAnswers) {
  AppFixture f;
  f.App();
  struct Case {
    const char* answer;  // nullptr: the observer writes nothing
    // "12" counts as yes, so the answer is not simply compared with "1". "0", "x" and an untouched
    // slot all count as no.
    bool yes;
  } installs[] = {{"1", true}, {"0", false}, {nullptr, false}, {"12", true}, {"x", false}};
  for (const Case& c : installs) {
    // Captures the loop's c by reference. The function is replaced on the next round and again
    // after the loop, so it is not called with a row that is gone.
    f.answer = [&](const platform::Notification& n) {
      if (n.name != notify::kInstallApp || !c.answer) return;
      // The cast is unchecked: it relies on the app storing a ZRReplySlot under "result". Another
      // type under this key would be undefined behaviour and not a failed check.
      std::static_pointer_cast<ZRReplySlot>(n.info.Get("result").ObjectValue())->text += c.answer;
    };
    EXPECT_EQ(f.App().OnInstallApp(f.client.get(), "com.app"), c.yes) << (c.answer ? c.answer : "nothing");
  }

  f.answer = [](const platform::Notification& n) {
    if (n.name == notify::kReceiveWebMessage) {
      auto reply = std::static_pointer_cast<ZRReplySlot>(n.info.Get("reply").ObjectValue());
      reply->text = "re:" + *n.info.Get("message").StringPtr();
    }
    // The request object has two parts, the text and a success mark. Here only the text is
    // written, so the export has to return false and leave the caller's string "engine's" alone.
    if (n.name == notify::kGetBookmark) {
      auto request = std::static_pointer_cast<ZRBrowserBookmark>(n.info.Get("bookmark").ObjectValue());
      request->bookmarkXML = "<written/>";  // but success stays false
    }
    // The counterpart with both parts written: the export returns true and hands out "[1]".
    if (n.name == notify::kGetAction) {
      auto request = std::static_pointer_cast<ZRBrowserAction>(n.info.Get("action").ObjectValue());
      request->actionJSON = "[1]";
      request->success = true;
    }
    if (n.name == notify::kBeforeUploadCookies) {
      // The cookies travel as a bare pointer to the engine's own list, so an observer edits that
      // list in place: three cookies go in and two are left after the callback. The pointer is
      // good only while the notification is being handled.
      auto* cookies = static_cast<quorvex::Cookies*>(n.info.Get("cookies").Get<platform::Opaque>()->pointer);
      cookies->pop_back();
    }
  };
  EXPECT_EQ(f.App().OnReceiveWebMessage(f.client.get(), "hi"), std::optional<std::string>("re:hi"));
  std::string xml = "engine's";
  EXPECT_FALSE(f.App().Requests().OnBrowserBookmarkExport(xml));
  EXPECT_EQ(xml, "engine's");
  std::string json;
  EXPECT_TRUE(f.App().Requests().OnBrowserExtensionExport(json));
  EXPECT_EQ(json, "[1]");
  quorvex::Cookies cookies(3);
  f.Engine().OnBrowserClientBeforeUploadCookies(f.client.get(), cookies);
  EXPECT_EQ(cookies.size(), 2u);
}

// Answer object of the engine's application queries (owned by the test).
struct AppResult final : quorvex::BrowserClientDelegate::SetAppApiResult {
  // -1 means not answered yet. It is atomic because the test polls it on the main thread while the
  // question is handled on another one.
  std::atomic<int> answer{-1};
  void SetResult(bool result) override { answer = result ? 1 : 0; }
};

// The engine gets its answer through a result object instead of a return value, because the
// observer is asked on another thread. The path is callback, background post, observer's slot and
// SetResult().
TEST(ZRBrowserClientAppTest, ApplicationQueriesArePostedOnABackgroundThread) {
  AppFixture f;
  f.App();
  // Starts as true, so the check below fails if the observer is not reached at all.
  std::atomic<bool> onMain{true};
  // Stands for the observer: the same pointer is given to Observe() and later to Remove().
  auto token = std::make_shared<int>(0);
  platform::NotificationHub::Default()->Observe(token, notify::kCheckAppInstalled, nullptr,
                                                [&](const platform::Notification& n) {
                                                  onMain = platform::RunLoop::IsMainThread();
                                                  std::static_pointer_cast<ZRReplySlot>(
                                                      n.info.Get("result").ObjectValue())->text = "1";
                                                });
  // Lives on the stack, so the test has to wait for the answer before it returns.
  AppResult result;
  f.Engine().OnBrowserClientIsAppInstalled(f.client.get(), "com.app", &result);
  // Turns the main loop while waiting, for at most 30 seconds, and ends the test if no answer has
  // come by then.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return result.answer != -1; }, std::chrono::seconds(30)));
  EXPECT_EQ(result.answer, 1);
  // The observer stores onMain before it writes its answer, so once the result has been set this
  // value is final.
  EXPECT_FALSE(onMain);
  // The observer refers to local variables, so it is taken out before they go away.
  platform::NotificationHub::Default()->Remove(token);
}

// What follows a connection depends on the result. Results 0 and 2 report the unknown downloads at
// once and let the video fall back after about three seconds; result 1 does neither. All three
// post one notification that carries the number.
TEST(ZRBrowserClientAppTest, ConnectHousekeepingAndHeartbeat) {
  AppFixture f;
  f.App();
  quorvex::BrowserClient* c = f.client.get();
  struct Case {
    int32_t result;
    // Log entries expected inside the callback, before any time has passed.
    std::vector<std::string> now;
    bool fallbackLater;
  } cases[] = {
      // The device's clipboard is not sent at connection.
      {0, {"downloads unknown"}, true},
      {1, {}, false},
      {2, {"downloads unknown"}, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.result);
    f.log.clear();
    f.posted.clear();
    f.Engine().OnBrowserClientDidConnect(c, static_cast<quorvex::BrowserClientDelegate::ConnectResult>(test.result));
    EXPECT_EQ(f.log, test.now);
    ASSERT_EQ(f.posted.size(), 1u);
    EXPECT_EQ(f.posted[0].info, (platform::Dictionary{{"connectResult", test.result}}));
    // 2.9 seconds must still be too early, and another 0.2, making 3.1, must be enough. This
    // brackets the delay without resting on the exact instant, and it also lets the timer of this
    // round fire before the next round clears the log.
    f.env.Advance(2.9);
    EXPECT_EQ(f.log, test.now);
    f.env.Advance(0.2);
    std::vector<std::string> later = test.now;
    if (test.fallbackLater) later.push_back("video fallback 127.0.0.1:8089");
    EXPECT_EQ(f.log, later);
  }

  // Heartbeat lost on the same network: no reconnect; after a move from
  // Wi-Fi to mobile data: one.
  f.client->calls.clear();
  f.Engine().OnBrowserClientLostHeartbeat(c);
  f.env.RunUntilIdle();
  EXPECT_TRUE(f.client->calls.empty());
  // Only the kind of network changes here. The same lost heartbeat, which did nothing a moment
  // ago, now leads to a reconnect.
  f.network.SetFlags(kWwan);
  f.Engine().OnBrowserClientLostHeartbeat(c);
  f.env.RunUntilIdle();
  EXPECT_EQ(f.client->calls, (std::vector<std::string>{"Reconnect"}));
}

// The engine may call its delegate while the client is still being created, when the app has no
// client to speak of and passes none. Such early data changes must be swallowed without a
// notification.
TEST(ZRBrowserClientAppTest, ConfigurationEventsDuringCreationPostNothing) {
  AppFixture f;
  f.duringCreate = [](quorvex::BrowserClientDelegate* delegate) {
    delegate->OnBrowserClientCorvelDataChanged(nullptr);
    delegate->OnBrowserClientCorvelClientTalvoIdChanged(nullptr, "early");
  };
  int early = 0;
  auto token = std::make_shared<int>(0);
  // Registered ahead of f.App(), because afterwards it would be too late to see anything posted
  // during creation.
  platform::NotificationHub::Default()->Observe(token, "", nullptr, [&](const platform::Notification& n) {
    if (n.name == notify::kCorvelDataUpdate || n.name == notify::kTalvoIdChange) ++early;
  });
  f.App();
  EXPECT_EQ(early, 0);
  platform::NotificationHub::Default()->Remove(token);
}

// Two prompts whose answers go back to the engine through the client: whether to go on with an
// untrusted certificate, and who answers an HTTP login request.
TEST(ZRBrowserClientAppTest, InsecureConnectionAndHttpAuthentication) {
  AppFixture f;
  f.App();
  quorvex::BrowserClient* c = f.client.get();
  // "Leave" is the cancel button, so a cancel by the system leaves; only
  // pressing "Proceed" trusts the certificate.
  enum class Answer { kLeave, kProceed, kSystemCancel };
  // Every answer closes its alert, so the next round finds its own alert on top. The engine has to
  // be told in all three cases, here with 0, 1 and 0.
  for (Answer answer : {Answer::kLeave, Answer::kProceed, Answer::kSystemCancel}) {
    f.Engine().OnBrowserClientPromptInsecureConnection(c);
    auto alert = platform::ui::AlertDialog::Topmost();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->Title(), "Certification Error");
    EXPECT_EQ(alert->ButtonTitle(alert->CancelIndex()), "Leave");
    EXPECT_EQ(alert->ButtonTitle(alert->FirstOtherIndex()), "Proceed");
    switch (answer) {
      case Answer::kLeave: alert->PressButton(alert->CancelIndex()); break;
      case Answer::kProceed: alert->PressButton(alert->FirstOtherIndex()); break;
      case Answer::kSystemCancel: alert->CancelBySystem(); break;
    }
  }
  EXPECT_EQ(f.client->calls, (std::vector<std::string>{"ProceedInsecureConnection 0", "ProceedInsecureConnection 1",
                                                       "ProceedInsecureConnection 0"}));

  // Without a page view for the frame the request is refused at once.
  f.client->calls.clear();
  f.Engine().OnBrowserClientNeedShowAuthPrompt(c, nullptr, "h.example", "Realm");
  // A refusal has an empty name and password and a 0, but still carries host and realm so that the
  // engine can match it to its request.
  EXPECT_EQ(f.client->calls, (std::vector<std::string>{"RespondAuthResult [] [] 0 h.example Realm"}));
  std::vector<std::string> routed;
  // Returning true means that the router has taken the request over, and the app then sends no
  // refusal of its own.
  f.App().SetAuthRouter([&](quorvex::BrowserFrame*, const std::string& host, const std::string& realm) {
    routed.push_back(host + " " + realm);
    return true;
  });
  f.Engine().OnBrowserClientNeedShowAuthPrompt(c, nullptr, "h.example", "Realm");
  // The router refers to the local list above, so it is removed while that list still exists.
  f.App().SetAuthRouter(nullptr);
  EXPECT_EQ(routed, (std::vector<std::string>{"h.example Realm"}));
  // Still just the refusal from before the router was set.
  EXPECT_EQ(f.client->calls.size(), 1u);
}

// The system's proxy list for a URL is turned into the engine's settings, with passwords added
// from the secret store. The lists mix protocols, a script and direct entries, because each of
// these is translated differently.
TEST(ZRBrowserClientAppTest, ProxiesWithStoredCredentials) {
  AppFixture f;
  f.App();
  using platform::ProxyEntry;
  using platform::ProxyKind;
  auto proxies = FakeServices::Proxies();
  const ProxyEntry http{ProxyKind::kHttp, "p1.example", 3128, "", "", "", ""};
  const ProxyEntry https{ProxyKind::kHttps, "p2.example", 8443, "", "", "", ""};
  // Brings its own name and password, which are handed on as they are without a stored credential.
  const ProxyEntry withUser{ProxyKind::kHttp, "p3.example", 80, "u", "pw", "", ""};
  const ProxyEntry pac{ProxyKind::kPacUrl, "", 0, "", "", "http://wpad/proxy.pac", ""};
  const ProxyEntry socks{ProxyKind::kOther, "s.example", 1080, "", "", "", "socks5"};
  proxies->SetAnswer("http://a/", std::vector<ProxyEntry>{http, https, withUser, socks});
  proxies->SetAnswer("https://secure/", std::vector<ProxyEntry>{http, withUser});
  proxies->SetAnswer("https://b/", std::vector<ProxyEntry>{pac, https});
  // A default ProxyEntry stands for a direct connection. It sits in the middle so that the walk
  // has something to stop at.
  proxies->SetPacAnswer("http://wpad/proxy.pac", std::vector<ProxyEntry>{http, ProxyEntry{}, https});
  proxies->SetAnswer("https://direct/", std::vector<ProxyEntry>{ProxyEntry{}, http});
  // The system has no answer at all here, which is different from an empty list but has to end in
  // the same empty result.
  proxies->SetAnswer("not a url", std::nullopt);
  ASSERT_TRUE(f.App().WriteProxyAuthInfo("p2.example", 8443, platform::ProxyProtocol::kHttpsProxy, "kept", "secret"));
  ASSERT_TRUE(f.App().WriteProxyAuthInfo("p1.example", 3128, platform::ProxyProtocol::kHttpsProxy, "s", "for-https"));

  // Writes a setting as "kind host:port user/password", so "2 p1.example:3128 /" is a proxy
  // without credentials.
  auto describe = [&](const std::string& url) {
    std::vector<std::string> out;
    for (const auto& s : f.Engine().OnBrowserClientQueryProxySettings(f.client.get(), url)) {
      out.push_back(std::to_string(s.kind) + " " + s.host + ":" + std::to_string(s.port) + " " + s.userName + "/" +
                    s.password);
    }
    return out;
  };
  // Kind 1 is an HTTPS proxy and 2 an HTTP proxy. The SOCKS entry is kept in its place as kind 3,
  // but without host and port.
  EXPECT_EQ(describe("http://a/"), (std::vector<std::string>{"2 p1.example:3128 /", "1 p2.example:8443 kept/secret",
                                                            "2 p3.example:80 u/pw", "3 :0 /"}));
  // The system's proxy for an https URL is the HTTPS proxy, with the
  // credential kept for that protocol.
  EXPECT_EQ(describe("https://secure/"), (std::vector<std::string>{"1 p1.example:3128 s/for-https", "1 p3.example:80 u/pw"}));
  // A script's answer is walked to its first direct entry, then the outer
  // list goes on.
  EXPECT_EQ(describe("https://b/"), (std::vector<std::string>{"2 p1.example:3128 /", "0 :0 /",
                                                             "1 p2.example:8443 kept/secret"}));
  // The list has an HTTP proxy after the direct entry, but the walk stops at the direct one, and a
  // result that holds nothing else is returned as empty.
  EXPECT_TRUE(describe("https://direct/").empty());  // direct alone: no proxy
  EXPECT_TRUE(describe("not a url").empty());
}

// Follows a proxy login from the engine's request to the alert, the secret store and the
// reconnect. The engine reaches it through its callback; UpdateProxyAuthInfo() asks for a single
// proxy and reports to a function instead of reconnecting.
TEST(ZRBrowserClientAppTest, ProxyCredentialPrompt) {
  AppFixture f;
  f.App();
  quorvex::ProxySocketStream::ProxyAuthRequest request;
  request.kind = quorvex::ProxySocketStream::KIND_HTTPS_PROXY;
  request.host = "p.example";
  request.port = 8443;
  f.Engine().OnBrowserClientNeedProxyAuthentication(f.client.get(), {request});
  auto alert = platform::ui::AlertDialog::Topmost();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->Message(), "Authentication for HTTPS Proxy p.example:8443");
  EXPECT_EQ(alert->Style(), platform::ui::AlertStyle::kLoginAndPassword);
  // Field 0 is the account and field 1 the password.
  alert->SetFieldText(0, "user");
  alert->SetFieldText(1, "pass");
  alert->PressButton(alert->FirstOtherIndex());
  // The reconnect is checked only after the loop has run, as it need not happen inside the button
  // press.
  f.env.RunUntilIdle();
  EXPECT_EQ(f.client->calls, (std::vector<std::string>{"Reconnect"}));
  // Kept under the protocol asked for only.
  platform::ProxySecret stored;
  // An ASSERT, since the fields of stored mean something only after a successful lookup.
  ASSERT_EQ(platform::SecretStore::Shared()->FindProxy("p.example", 8443, platform::ProxyProtocol::kHttpsProxy, &stored),
            platform::SecretStatus::kOk);
  EXPECT_EQ(stored.account, "user");
  EXPECT_EQ(stored.data, "pass");
  EXPECT_NE(platform::SecretStore::Shared()->FindProxy("p.example", 8443, platform::ProxyProtocol::kHttpProxy, &stored),
            platform::SecretStatus::kOk);
  quorvex::ProxySocketStream::ProxyAuthRequest plain = request;
  plain.kind = quorvex::ProxySocketStream::KIND_HTTP_PROXY;
  plain.port = 3128;
  // Empty until the function is called, so a missing call can be told from an answer of false.
  std::optional<bool> kept;
  // Asked directly, a plain HTTP proxy does get an alert, unlike the same kind arriving through
  // the engine's callback further down.
  f.App().UpdateProxyAuthInfo(plain, [&](bool answer) { kept = answer; });
  // The first prompt's keyboard is sliding away: the next alert waits for it.
  f.env.Advance(2 * platform::ui::Keyboard::kSlideSeconds);
  ASSERT_NE(platform::ui::AlertDialog::Topmost(), nullptr);
  platform::ui::AlertDialog::Topmost()->SetFieldText(0, "u2");
  platform::ui::AlertDialog::Topmost()->PressButton(platform::ui::AlertDialog::Topmost()->FirstOtherIndex());
  // The loop is not run in between: the answer arrives during the button press.
  EXPECT_EQ(kept, std::optional<bool>(true));
  EXPECT_EQ(platform::SecretStore::Shared()->FindProxy("p.example", 3128, platform::ProxyProtocol::kHttpProxy, &stored),
            platform::SecretStatus::kOk);
  EXPECT_EQ(stored.account, "u2");
  EXPECT_EQ(stored.data, "");  // an empty field is an empty password
  EXPECT_NE(platform::SecretStore::Shared()->FindProxy("p.example", 3128, platform::ProxyProtocol::kHttpsProxy, &stored),
            platform::SecretStatus::kOk);

  // Cancel still reconnects; only plain proxies or none: a reconnect at once.
  f.client->calls.clear();
  f.Engine().OnBrowserClientNeedProxyAuthentication(f.client.get(), {request});
  f.env.Advance(2 * platform::ui::Keyboard::kSlideSeconds);
  ASSERT_NE(platform::ui::AlertDialog::Topmost(), nullptr);
  platform::ui::AlertDialog::Topmost()->PressButton(platform::ui::AlertDialog::Topmost()->CancelIndex());
  request.kind = quorvex::ProxySocketStream::KIND_HTTP_PROXY;
  f.Engine().OnBrowserClientNeedProxyAuthentication(f.client.get(), {request});
  f.Engine().OnBrowserClientNeedProxyAuthentication(f.client.get(), {});
  // Neither a plain HTTP proxy nor an empty list is worth a question, so no alert may be up.
  EXPECT_EQ(platform::ui::AlertDialog::Topmost(), nullptr);
  f.env.RunUntilIdle();
  // One for the cancelled prompt, one for the plain proxy and one for the empty list.
  EXPECT_EQ(f.client->calls, (std::vector<std::string>{"Reconnect", "Reconnect", "Reconnect"}));
}

// Switching the location service on or off goes through the main loop, so its state is read only
// after the loop has run.
TEST(ZRBrowserClientAppTest, LocationFollowsTheServerAndStopsOnALoss) {
  AppFixture f;
  f.App();
  platform::services::Location::SetConsent(true);
  auto location = FakeServices::Location();
  f.Engine().OnBrowserClientDelegateEnableGPS(f.client.get(), true);
  EXPECT_FALSE(location->IsRunning());  // queued
  f.env.RunUntilIdle();
  EXPECT_TRUE(location->IsRunning());
  // The engine sends no request to switch GPS off. The lost connection alone has to stop the
  // service.
  f.Engine().OnBrowserClientLostConnection(f.client.get());
  f.env.RunUntilIdle();
  f.env.RunUntilIdle();
  EXPECT_FALSE(location->IsRunning());
}

// Limits for a position that may be passed on: latitude within 90 and longitude within 180
// degrees, both ends included, a finite accuracy of zero or more, and a time stamp that is recent
// enough. NaN and infinity are refused wherever they are tried.
TEST(ZRBrowserClientAppTest, OnlyPossibleAndFreshFixesAreUsable) {
  // A fixed clock. Whole seconds of this size are exact in a double, so an age of 15 really is 15
  // when the limit is tested.
  const double now = 1.8e9;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // The age is in seconds before now, and a negative one lies in the future. Exactly 15 is
    // already too old, while 14 seconds ahead is accepted.
    double latitude, longitude, accuracy, age;
    bool usable;
  };
  const Case cases[] = {
      {"plain", 48.5, 9.25, 65, 0, true},
      {"poles and date line", -90, 180, 65, 0, true},
      {"other pole and date line", 90, -180, 65, 0, true},
      {"zero accuracy", 48.5, 9.25, 0, 0, true},
      {"latitude above 90", 90.001, 9.25, 65, 0, false},
      {"latitude below -90", -200, 9.25, 65, 0, false},
      {"longitude beyond 180", 48.5, 180.5, 65, 0, false},
      {"longitude below -180", 48.5, -181, 65, 0, false},
      {"latitude NaN", nan, 9.25, 65, 0, false},
      {"longitude infinite", 48.5, -inf, 65, 0, false},
      {"negative accuracy", 48.5, 9.25, -1, 0, false},
      {"accuracy NaN", 48.5, 9.25, nan, 0, false},
      {"accuracy infinite", 48.5, 9.25, inf, 0, false},
      {"time stamp NaN", 48.5, 9.25, 65, nan, false},
      {"fifteen seconds old", 48.5, 9.25, 65, 15, false},
      {"fourteen seconds ahead", 48.5, 9.25, 65, -14, true},
  };
  for (const Case& c : cases) {
    platform::services::LocationFix fix;
    fix.latitude = c.latitude;
    fix.longitude = c.longitude;
    fix.accuracy = c.accuracy;
    // A NaN age makes the time stamp NaN as well, which is how that row gets its broken time.
    fix.timestamp = now - c.age;
    EXPECT_EQ(ZRBrowserClientApp::IsUsableFix(fix, now), c.usable) << c.name;
  }
}

// Save, load and delete go through the engine's callbacks under one key.
TEST(ZRBrowserClientAppTest, CredentialsReachTheSecretStore) {
  AppFixture f;
  f.App();
  quorvex::BrowserClient* c = f.client.get();
  f.Engine().OnBrowserClientSaveCredential(c, "_quorvex_password_x", "pw");
  std::string loaded;
  f.Engine().OnBrowserClientLoadCredential(c, "_quorvex_password_x", loaded);
  EXPECT_EQ(loaded, "pw");
  f.Engine().OnBrowserClientDeleteCredential(c, "_quorvex_password_x");
  // The string still holds "pw" from the first load, so the empty result shows that a missing
  // entry overwrites the output and does not leave it alone.
  f.Engine().OnBrowserClientLoadCredential(c, "_quorvex_password_x", loaded);
  EXPECT_EQ(loaded, "");
}

}  // namespace
}  // namespace talvo
