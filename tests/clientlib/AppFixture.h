/*
 * Sets up global factories and hooks so that the application object, once asked for, talks to
 * recorders instead of its real neighbours. The constructor installs them, App() fetches the
 * shared object on first use and starts collecting its notifications, and Engine() hands out the
 * delegate through which a test plays the engine. Whatever shapes the creation, such as
 * duringCreate, draw, the network flags or another client factory, therefore has to be set before
 * the first App() or Engine(). The destructor lets go of the fixture's references before the
 * environment is taken down and checked.
 */
#pragma once

// A kit world with the application object over a recording browser client
// and recording neighbours, for the client library's tests.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/session/LogManager.h"
#include "clientlib/BackgroundDrawThread.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/net/ReachabilitySource.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "testing/clientlib/RecordingBrowserClient.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/ui/TestEnvironment.h"

namespace talvo {

using testing_support::RecordingBrowserClient;
using testing_support::ui::TestEnvironment;

inline constexpr uint32_t kWifi = platform::kReachabilityReachable;
inline constexpr uint32_t kWwan = platform::kReachabilityReachable | platform::kReachabilityIsWWAN;

// The neighbours write into one log so that their order shows.
inline std::vector<std::string>* s_log = nullptr;

// Like the other recorders it writes through s_log without a check, so it may only be called while
// an AppFixture is alive.
class RecordingDownloads final : public ZRDownloadManager {
 public:
  void ResumeDownloadToLocal() override { s_log->push_back("downloads resume"); }
  void EnterBackground() override { s_log->push_back("downloads background"); }
  void EnterForeground() override { s_log->push_back("downloads foreground"); }
  void UpdateAllDownloadToCloudRecordsAsUnknown() override { s_log->push_back("downloads unknown"); }
  void AutoRespondToCloud(const std::string& url, int32_t provider) override {
    s_log->push_back("downloads auto " + url + " " + std::to_string(provider));
  }
  void SetDownloadState(int32_t state, std::shared_ptr<ZRDownloadID> id, int32_t reason) override {
    // Only the first two characters of the uuid are logged, so an expected line needs just that
    // prefix.
    s_log->push_back("downloads state " + std::to_string(state) + " " + id->uuid.substr(0, 2) + " " +
                     std::to_string(reason));
  }
  void DownloadWithRequest(std::shared_ptr<ZRDownloadRequest> r) override {
    s_log->push_back("downloads request " + r->url + " " + r->serverIp + ":" + r->serverPort);
  }
};

class RecordingPasteboard final : public ZRPasteboard {
 public:
  void SyncFromSystemToRemote() override { s_log->push_back("pasteboard sync"); }
  void SetString(const std::string& text, bool sync) override {
    s_log->push_back("pasteboard set " + text + (sync ? " sync" : ""));
  }
};

class RecordingVideoProxy final : public ZRVideoProxy {
 public:
  void SetStoragePath(const std::string& path) override {
    // Logs the last path component only, which keeps the device's directory out of the expected
    // text. Without a slash rfind gives npos, adding 1 wraps it to 0 and the whole path is logged.
    s_log->push_back("video storage " + path.substr(path.rfind('/') + 1));
  }
  void SetFallbackServerHost(const std::string& host, int port) override {
    s_log->push_back("video fallback " + host + ":" + std::to_string(port));
  }
};

// A shown main window and its root view covering it.
struct ShownWindow {
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
};
inline ShownWindow ShowMainWindow() {
  ShownWindow shown;
  shown.window = platform::ui::Window::Create();
  shown.root = platform::ui::View::Create(shown.window->Bounds());
  shown.window->SetRootView(shown.root);
  shown.window->Show();
  shown.window->MakeMain();
  return shown;
}

// Notifications the application object posted: name and info.
struct Posted {
  std::string name;
  platform::Dictionary info;
};

// One at a time: s_log and the factories are global, so a second fixture would take over the first
// one's log and clear it on leaving.
class AppFixture {
 public:
  explicit AppFixture(const platform::DeviceProfile& profile = platform::DeviceProfile::Phone2x())
      : env(profile) {
    s_log = &log;
    ZRDownloadManager::SetFactory([](const std::string&) { return std::make_unique<RecordingDownloads>(); });
    platform::Singleton<ZRPasteboard>::SetFactory([] { return new RecordingPasteboard; });
    platform::Singleton<ZRVideoProxy>::SetFactory([] { return new RecordingVideoProxy; });
    UseClientFactory([this](const quorvex::BrowserClientConfig& config, quorvex::BrowserClientDelegate* delegate) {
      // Runs while the client is being made, before the member client is set, so a test can call
      // the delegate at a moment when the application object has no client yet.
      if (duringCreate) duringCreate(delegate);
      client = quorvex::SmartPointer<RecordingBrowserClient>(new RecordingBrowserClient(config, delegate));
      return quorvex::SmartPointer<quorvex::BrowserClient>(client.get());
    });
    network.SetFlags(kWifi);
  }
  ~AppFixture() {
    // Recorded infos and the answer callback may hold references to kit objects, so they are
    // released before the environment looks for what is still alive.
    posted.clear();
    answer = nullptr;
    app.reset();
    platform::NotificationHub::Default()->Remove(m_token);
    // A tile the drawing thread still paints (or whose image waits for the
    // main thread) holds its layer: the census must not race that thread.
    BackgroundDrawThread::ResetForTesting();
    // An empty string means there is nothing to report. A failed EXPECT does not leave the
    // destructor, so the global state below is reset either way.
    EXPECT_EQ(env.TearDown(), "");
    client = nullptr;
    ZRDownloadManager::SetFactory(nullptr);
    quorvex::LogManager::ResetForTesting();
    // Cleared last, as a recorder called during the steps above still needs the log.
    s_log = nullptr;
  }
  // The application object, when first asked for, is made with this
  // engine-client maker and the fixture's draw.
  void UseClientFactory(ZRBrowserClientApp::ClientFactory factory) {
    ZRBrowserClientApp::Hooks hooks;
    hooks.clientFactory = std::move(factory);
    // Reads draw at each call and ignores the argument, so a test can change the outcome even
    // after the object exists.
    hooks.randomSource = [this](uint32_t) { return draw; };
    ZRBrowserClientApp::UseHooks(std::move(hooks));
  }
  ZRBrowserClientApp& App() {
    if (!app) {
      app = ZRBrowserClientApp::SharedInstance();
      platform::NotificationHub::Default()->Observe(m_token, "", app, [this](const platform::Notification& n) {
        // Recorded before answer is called, so a callback already finds its own notification at
        // the end of posted.
        posted.push_back({n.name, n.info});
        if (answer) answer(n);
      });
    }
    return *app;
  }
  quorvex::BrowserClientDelegate& Engine() { return App().ClientBridge(); }

  std::vector<std::string> log;
  std::vector<Posted> posted;
  std::function<void(const platform::Notification&)> answer;
  std::function<void(quorvex::BrowserClientDelegate*)> duringCreate;
  uint32_t draw = 50;
  testing_support::FakeReachabilityNetwork network;
  TestEnvironment env;
  quorvex::SmartPointer<RecordingBrowserClient> client;
  std::shared_ptr<ZRBrowserClientApp> app;

 private:
  // Serves only as the observer's identity for Observe and Remove; the value is not read.
  std::shared_ptr<int> m_token = std::make_shared<int>(0);
};

}  // namespace talvo
