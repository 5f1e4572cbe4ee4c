// The application object's engine client for real: made through the
// application object against the Python rendering peer over loopback TLS,
// with the service peer as the configuration server. Also the identifier
// report below system version 7, which the service peer records.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "client/browser/BrowserClientImpl.h"
#include "client/session/ZEVManager.h"
#include "clientlib/DeviceHardware.h"
#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/ProxyService.h"
#include "platform/security/SecretStore.h"
#include "platform/services/Location.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "protocol/RepSession.h"
#include "remote/context/RxContext.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/BrowserClientFixtures.h"
#include "testing/fixtures/SessionManagerFixtures.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/peers/ServicePeer.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/servers/Tinyproxy.h"
#include "testing/ui/FakeServices.h"
#include "tests/client/LoopbackUploads.h"
#include "tests/clientlib/AppFixture.h"

namespace talvo {
namespace {

using platform::RunLoop;
using quorvex::BrowserClientImpl;
using quorvex::ServerAddressDefaults;
using quorvex::ServerAddressManager;
using quorvex::SmartPointer;
using testing_support::ui::FakeServices;
using Access = quorvex::SessionManagerTestAccess;

constexpr int kWaitMs = testing_support::RenderPeerProcess::kPeerWaitMs;
constexpr const char* kDomain = "browser.test";

bool Has(const std::string& line, const std::string& fragment) { return line.find(fragment) != std::string::npos; }

const testing_support::TestCertificates& PeerCertificates() {
  static const testing_support::TestCertificates certificates =
      testing_support::IssuePeerCertificate("clientlib-peer", kDomain);
  return certificates;
}

class ProtocolThreadEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { quorvex::RepSession::SetDefaultThreadForTesting(nullptr); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProtocolThreadEnvironment);

void ResetEngine() {
  quorvex::browser_client_test::ResetClientSingletons();
  quorvex::RxContext::Instance()->ResetForTesting();
}

// The application's resources: the client library's bundle holds the test
// CA as the trust anchor of every connection.
bool InstallResources(const std::string& root) {
  setenv("TALVO_RESOURCES", root.c_str(), 1);
  const std::optional<std::string> ca = platform::ReadWholeFile(testing_support::ProcessTestCertificates()->caCertDer);
  return ca && platform::WriteFileAtomically(root + "/halden_pit.bundle/cacert.der", *ca);
}

// Kept for the rest of the process, as an embedder keeps its client: the
// session's objects may report to it until they are gone.
template <typename T>
void KeepForever(SmartPointer<T> old) {
  static auto* kept = new std::vector<SmartPointer<T>>();
  kept->push_back(std::move(old));
}

class ZRBrowserClientAppPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::ProcessTestCertificates());
    ASSERT_FALSE(PeerCertificates().serverChain.empty());
    ResetEngine();
    // The kit's world first: its fake clock dates what the engine keeps.
    m_app.emplace();
    ASSERT_TRUE(InstallResources(m_dir.path() + "/res"));
    for (std::string& domain : ServerAddressDefaults::Get().domains) domain = kDomain;
    quorvex::KeepLogUploadsOnLoopback();
    m_thread = quorvex::RepSession::GetDefaultThread();

    // The configuration server holds one key three times; the dispatch
    // server names the rendering peer's address for every new attempt.
    const std::string script = m_dir.path() + "/service.json";
    ASSERT_TRUE(testing_support::WriteTextFile(
        script, R"({"gd": {"body": "127.0.0.1\n"},
                    "corvel": {"paths": {"/auto_gears.php": {"body": "refresh\t60\nk\tone\nother\tx\nk\ttwo\nk\tthree\n"}}}})"));
    ASSERT_TRUE(m_service.Start({"corvel=127.0.0.1/corvel/tls", "gd=127.0.0.1/dispatch/tls"},
                                PeerCertificates().serverChain, PeerCertificates().serverKey, script));
    auto& roles = ServerAddressDefaults::Get().builtIn[0];
    roles[ServerAddressManager::kCorvel2Server] = {"corvel2.invalid"};
    roles[ServerAddressManager::kCorvelHaServer] = {m_service.HostPort("corvel")};
    roles[ServerAddressManager::kDispatchServer] = {m_service.HostPort("gd")};
    quorvex::KeepDiscoveryOnLoopback();
    roles[ServerAddressManager::kDispatchServer] = {m_service.HostPort("gd")};
    ServerAddressManager::ResetForTesting();

    std::vector<std::string> peerArguments = {"--handshake", "--tls-cert", PeerCertificates().serverChain,
                                              "--tls-key", PeerCertificates().serverKey};
    peerArguments.insert(peerArguments.end(), m_extraPeerArguments.begin(), m_extraPeerArguments.end());
    ASSERT_TRUE(m_peer.Start(peerArguments));
    m_manager = quorvex::browser_client_test::CreateOfflineSessionManager();
    m_manager->SetDirectPort(static_cast<uint16_t>(m_peer.Port()));
    quorvex::ZEVManager::ZEVList list;
    const int64_t now = quorvex::WallClockMillis();
    list.push_back(SmartPointer<quorvex::ZEVManager::ZEVInfo>(
        new quorvex::ZEVManager::ZEVInfo(quorvex::HostAddr("127.0.0.1", quorvex::ZEVManager::kPort), "dc", now, now)));
    quorvex::ZEVManager::Instance()->AddZEV(list);

    // The application object makes the engine's own client, over this
    // test's session manager.
    m_app->UseClientFactory(
        [this](const quorvex::BrowserClientConfig& config, quorvex::BrowserClientDelegate* delegate) {
          m_client = quorvex::browser_client_test::CreateClient(config, delegate, m_manager.get());
          return SmartPointer<quorvex::BrowserClient>(m_client.get());
        });
  }

  void TearDown() override {
    if (m_client) {
      m_client->Shutdown();
      Access::Quiesce(m_manager.get());
      RunLoop::Main().RunUntilIdle();
    }
    m_app.reset();
    m_peer.Stop();
    EXPECT_TRUE(testing_support::RunOnLoop(m_thread, [] {}));
    EXPECT_TRUE(Drain());
    if (m_client) KeepForever(std::move(m_client));
    m_service.Stop();
    ServerAddressDefaults::RestoreForTesting();
    ResetEngine();
    if (m_manager) KeepForever(std::move(m_manager));
    unsetenv("TALVO_RESOURCES");
  }

  bool Drain() {
    for (int i = 0; i < 4; ++i) {
      if (!testing_support::RunOnLoop(m_thread, [] {})) return false;
    }
    RunLoop::Main().RunUntilIdle();
    return true;
  }

  // Runs the main loop until predicate holds, the fake clock moving on
  // meanwhile for the session's batches and time-outs.
  bool Pump(AppFixture& f, const std::function<bool()>& predicate) {
    for (int i = 0; i < kWaitMs / 10; ++i) {
      if (RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(10))) return true;
      f.env.Advance(0.02);
      if (!Drain()) return false;
    }
    return false;
  }

  // The connection notifications in order: "state N" and "result N".
  static std::vector<std::string> Connection(const AppFixture& f) {
    std::vector<std::string> told;
    for (const Posted& p : f.posted) {
      if (p.name == notify::kChangeConnectionState) {
        told.push_back("state " + std::to_string(p.info.Get("state").Get<int64_t>().value_or(-1)));
      } else if (p.name == notify::kIsConnected) {
        told.push_back("result " + std::to_string(p.info.Get("connectResult").Get<int64_t>().value_or(-1)));
      }
    }
    return told;
  }

  std::vector<std::string> m_extraPeerArguments;
  testing_support::TempDir m_dir;
  std::optional<AppFixture> m_app;
  testing_support::RenderPeerProcess m_peer;
  testing_support::ServicePeer m_service;
  SmartPointer<quorvex::SessionManager> m_manager;
  SmartPointer<BrowserClientImpl> m_client;
  quorvex::SocketThread* m_thread = nullptr;
};

TEST_F(ZRBrowserClientAppPeerTest, TheEngineClientConnectsAndAnswersThroughTheFacade) {
  AppFixture& f = *m_app;
  std::shared_ptr<TalvoClient> facade = TalvoClient::SharedInstance();
  f.App();
  ASSERT_NE(m_client.get(), nullptr);
  EXPECT_EQ(m_client->GetConnectionState(), quorvex::BrowserClient::ConnectionNotStarted);
  facade->Start();
  ASSERT_TRUE(Pump(f, [&] { return Connection(f).size() >= 3; })) << ::testing::PrintToString(Connection(f));
  EXPECT_EQ(Connection(f), (std::vector<std::string>{"state 1", "state 2", "result 0"}));
  EXPECT_TRUE(facade->IsConnected());
  // The device identifier reached the session manager.
  EXPECT_EQ(m_manager->GetDeviceId(), f.App().GetDeviceId());

  // The configuration server's settings, as the app reads them.
  ASSERT_TRUE(Pump(f, [&] { return !facade->QueryCorvelDataWithKey("k").empty(); }));
  EXPECT_EQ(facade->QueryCorvelDataWithKey("k"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(facade->QueryFirstCorvelDataWithKey("k"), std::optional<std::string>("one"));
  EXPECT_EQ(facade->QueryCorvelDataWithKey("absent"), std::vector<std::string>{});
  EXPECT_EQ(facade->QueryFirstCorvelDataWithKey("absent"), std::nullopt);

  // A fresh location fix travels through the session's device object; an
  // old one and one with impossible coordinates do not.
  platform::services::Location::SetConsent(true);
  const double now = static_cast<double>(platform::Clock::WallMicros()) / 1e6;
  platform::services::LocationFix old;
  old.latitude = 10.0;
  old.accuracy = 65;
  old.timestamp = now - 20;
  platform::services::LocationFix impossible;
  impossible.latitude = 123.0;
  impossible.longitude = 9.25;
  impossible.accuracy = 65;
  impossible.timestamp = now;
  platform::services::LocationFix fresh;
  fresh.latitude = 48.5;
  fresh.longitude = 9.25;
  fresh.accuracy = 65;
  fresh.timestamp = now;
  FakeServices::Location()->Script({{0, old, ""}, {0, impossible, ""}, {0, fresh, ""}});
  f.App().ClientBridge().OnBrowserClientDelegateEnableGPS(m_client.get(), true);
  const std::vector<std::string> position = {"\"event\":\"device_package\"", "\"name\":\"position\""};
  ASSERT_TRUE(Pump(f, [&] { return m_peer.WaitForCount(position, 1, 10); }));
  const std::vector<std::string> sent = m_peer.LinesWith(position);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(Has(sent[0], "48.5")) << sent[0];
  EXPECT_TRUE(Has(sent[0], "9.25")) << sent[0];
  EXPECT_TRUE(Has(sent[0], "1000")) << sent[0];  // the accuracy asked for
  facade.reset();
}

// Clearing without an engine client: the facade empties the cookie and
// saved-login files and removes the image cache's files itself; the next
// start's engine client (a new application object here) connects, and its
// first session's device carries the server's two clears, each once.
TEST_F(ZRBrowserClientAppPeerTest, ClearsWithoutAnEngineClientReachTheNextSession) {
  m_app->UseClientFactory([](const quorvex::BrowserClientConfig&, quorvex::BrowserClientDelegate*) { return nullptr; });
  {
    std::shared_ptr<TalvoClient> facade = TalvoClient::SharedInstance();
    ASSERT_EQ(m_app->App().GetBrowserClient(), nullptr);
    const quorvex::BrowserClientConfig& config = m_app->App().InitialConfig();
    const std::string images = config.imageCacheDirectory.GetString();
    ASSERT_TRUE(platform::MakeDirectories(images));
    for (const std::string& path :
         {config.cookieFile.GetString(), config.passwordFormFile.GetString(), images + "/c3_1024.dat"}) {
      ASSERT_TRUE(platform::WriteFileAtomically(path, "filled")) << path;
    }
    facade->ClearCookies();
    facade->ClearCache();
    facade->ClearPasswords();
    EXPECT_EQ(platform::ReadWholeFile(config.cookieFile.GetString()), std::string("cookiesV3\0\0\0\0\0", 14));
    EXPECT_EQ(platform::ReadWholeFile(config.passwordFormFile.GetString()),
              std::string("passwordformV1\0\0\0\0\0", 19));
    EXPECT_FALSE(platform::ReadWholeFile(images + "/c3_1024.dat").has_value());
  }

  // The next start: a new kit world and application object.
  m_app.reset();
  m_app.emplace();
  m_app->UseClientFactory([this](const quorvex::BrowserClientConfig& config, quorvex::BrowserClientDelegate* delegate) {
    m_client = quorvex::browser_client_test::CreateClient(config, delegate, m_manager.get());
    return SmartPointer<quorvex::BrowserClient>(m_client.get());
  });
  AppFixture& f = *m_app;
  std::shared_ptr<TalvoClient> facade = TalvoClient::SharedInstance();
  f.App();
  ASSERT_NE(m_client.get(), nullptr);
  facade->Start();
  ASSERT_TRUE(Pump(f, [&] { return Connection(f).size() >= 3; })) << ::testing::PrintToString(Connection(f));
  const std::vector<std::string> cookies = {"\"event\":\"device_package\"", "\"kind\":4,", "\"name\":\"clear_cookies\""};
  const std::vector<std::string> cache = {"\"event\":\"device_package\"", "\"kind\":56,",
                                          "\"name\":\"clear_resource_cache\""};
  ASSERT_TRUE(Pump(f, [&] { return m_peer.WaitForCount(cookies, 1, 10) && m_peer.WaitForCount(cache, 1, 10); }));
  ASSERT_TRUE(Drain());
  EXPECT_EQ(m_peer.LinesWith(cookies).size(), 1u);
  EXPECT_EQ(m_peer.LinesWith(cache).size(), 1u);
  facade.reset();
}

// Behind tinyproxy with Basic authentication, named in https_proxy: the
// engine is given the HTTPS proxy, its challenge becomes the prompt, and
// the credential typed there (kept for HTTPS proxies only) carries the
// session; a cancelled prompt reconnects too, and a later reconnection
// asks nothing.
TEST_F(ZRBrowserClientAppPeerTest, AnAuthenticatingProxyIsAskedForOnceThenCarriesTheSession) {
  AppFixture& f = *m_app;
  testing_support::Tinyproxy tinyproxy;
  ASSERT_TRUE(tinyproxy.Start(static_cast<unsigned short>(m_peer.Port()), "proxy-user", "proxy-secret"));
  const std::string proxyHost = "127.0.0.1";
  const int proxyPort = tinyproxy.Port();
  setenv("https_proxy", ("http://" + proxyHost + ":" + std::to_string(proxyPort)).c_str(), 1);
  platform::ProxyService::SetShared(std::make_shared<platform::SystemProxyService>());
  unsetenv("https_proxy");
  std::shared_ptr<TalvoClient> facade = TalvoClient::SharedInstance();

  // What the engine is given for the rendering server: the HTTPS proxy,
  // without a credential yet.
  std::vector<quorvex::ProxySocketStream::ProxySetting> settings;
  f.App().QueryProxySettingsForTargetUrl("https://127.0.0.1:" + std::to_string(m_peer.Port()) + "/", settings);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].kind, quorvex::ProxySocketStream::KIND_HTTPS_PROXY);
  EXPECT_EQ(settings[0].host, proxyHost);
  EXPECT_EQ(settings[0].port, proxyPort);
  EXPECT_EQ(settings[0].userName, "");

  using platform::ui::AlertDialog;
  const std::string prompt = "Authentication for HTTPS Proxy " + proxyHost + ":" + std::to_string(proxyPort);
  facade->Start();
  ASSERT_TRUE(Pump(f, [] { return AlertDialog::Topmost() != nullptr; }));
  EXPECT_EQ(AlertDialog::Topmost()->Message(), prompt);
  AlertDialog::Topmost()->PressButton(AlertDialog::Topmost()->CancelIndex());
  // Cancelled: the session tries again and is challenged again.
  ASSERT_TRUE(Pump(f, [] { return AlertDialog::Topmost() != nullptr; }));
  std::shared_ptr<AlertDialog> alert = AlertDialog::Topmost();
  EXPECT_EQ(alert->Message(), prompt);
  alert->SetFieldText(0, "proxy-user");
  alert->SetFieldText(1, "proxy-secret");
  alert->PressButton(alert->FirstOtherIndex());
  alert.reset();

  platform::ProxySecret stored;
  ASSERT_EQ(platform::SecretStore::Shared()->FindProxy(proxyHost, proxyPort, platform::ProxyProtocol::kHttpsProxy, &stored),
            platform::SecretStatus::kOk);
  EXPECT_EQ(stored.account, "proxy-user");
  EXPECT_NE(platform::SecretStore::Shared()->FindProxy(proxyHost, proxyPort, platform::ProxyProtocol::kHttpProxy, &stored),
            platform::SecretStatus::kOk);

  auto connected = [&] {
    const std::vector<std::string> told = Connection(f);
    return std::count(told.begin(), told.end(), "state 2");
  };
  ASSERT_TRUE(Pump(f, [&] { return connected() == 1; })) << ::testing::PrintToString(Connection(f));
  auto throughProxy = [&] {
    const std::vector<quorvex::ProxySocketStream::ProxySetting> used = m_manager->GetConnectedZEVProxySettings();
    return used.size() == 1 && used[0].kind == quorvex::ProxySocketStream::KIND_HTTPS_PROXY &&
           used[0].port == proxyPort && used[0].userName == "proxy-user";
  };
  EXPECT_TRUE(throughProxy());

  // Connecting again uses the stored credential without asking.
  m_client->Reconnect();
  ASSERT_TRUE(Pump(f, [&] { return connected() == 2; })) << ::testing::PrintToString(Connection(f));
  EXPECT_EQ(AlertDialog::Topmost(), nullptr);
  EXPECT_TRUE(throughProxy());
  facade.reset();
}

// Below system version 7 the identifier goes with the Wi-Fi address to the
// configuration server's operation log; from 7 on nothing is sent.
TEST(ZRBrowserClientAppIdentityReportTest, OnlyBelowVersionSevenAndOncePerQuery) {
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::ProcessTestCertificates());
  ASSERT_FALSE(PeerCertificates().serverChain.empty());
  ASSERT_TRUE(InstallResources(dir.path() + "/res"));
  testing_support::ServicePeer service;
  ASSERT_TRUE(service.Start({"oplog=127.0.0.1/oplog/tls"}, PeerCertificates().serverChain,
                            PeerCertificates().serverKey));
  ServerAddressDefaults::Get().builtIn[0][ServerAddressManager::kCorvel2Server] = {service.HostPort("oplog")};
  ServerAddressManager::ResetForTesting();
  auto reports = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : service.Requests()) {
      if (Has(line, "\"role\": \"oplog\"")) lines.push_back(line);
    }
    return lines;
  };

  std::string modernId;
  {
    platform::DeviceProfile profile = platform::DeviceProfile::Phone2x();
    profile.systemVersion = "16.0";
    AppFixture f(profile);
    ZRPlatformUtils::ResetForTesting();
    modernId = f.App().GetDeviceId();
    f.App().GetDeviceId();
  }
  platform::DeviceProfile profile = platform::DeviceProfile::Phone2x();
  profile.systemVersion = "6.1";
  AppFixture f(profile);
  ZRPlatformUtils::ResetForTesting();
  FakeServices::DeviceFacts()->wifiMac = "A45E600BCC0D";
  const std::string id = f.App().GetDeviceId();  // start-up reported once, this call once more
  ASSERT_NE(id, modernId);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return reports().size() >= 2; }, std::chrono::milliseconds(kWaitMs)));
  for (const std::string& line : reports()) {
    EXPECT_TRUE(Has(line, "\"method\": \"POST\"")) << line;
    EXPECT_TRUE(Has(line, "\"path\": \"/api/log_op.php\"")) << line;
    EXPECT_TRUE(Has(line, "\"act\": \"add\", \"id\": \"did_mapping\", \"level\": \"info\", \"msg\": \"A45E600BCC0D->" +
                              id + "\"")) << line;
  }
  EXPECT_EQ(reports().size(), 2u);
  ZRPlatformUtils::ResetForTesting();
  service.Stop();
  ServerAddressDefaults::RestoreForTesting();
  ServerAddressManager::ResetForTesting();
  unsetenv("TALVO_RESOURCES");
}

// A TalvoView in a window, made before the session exists: it starts the
// client, asks for its page on the connected notice and loads the peer's
// demo page, whose load the peer reports as a page does.
// How the view opens its page: a load, or a restored history whose current
// entry is the demo page.
struct PeerLoad {
  const char* name;
  std::vector<std::string> history;  // empty: load the URL
  uint32_t index;
  const char* historySeen;
};

class TalvoViewPeerTest : public ZRBrowserClientAppPeerTest, public ::testing::WithParamInterface<PeerLoad> {
 protected:
  TalvoViewPeerTest() { m_extraPeerArguments = {"--pages", "--page-events"}; }
};

class LoadRecorder final : public TalvoViewDelegate {
 public:
  std::vector<std::string> seen;
  platform::Answer<void> TalvoViewDidCreateWithID(TalvoView&, int32_t) override { return Saw("created"); }
  platform::Answer<void> TalvoViewDidStartLoad(TalvoView&) override { return Saw("start"); }
  platform::Answer<void> TalvoViewDidChangeTitle(TalvoView&, const std::string& title) override {
    return Saw("title " + title);
  }
  platform::Answer<void> TalvoViewDidChangeRequest(TalvoView&, const std::string& url) override {
    return Saw("request " + url);
  }
  platform::Answer<void> TalvoViewDidChangeLoadingProgress(TalvoView&, float progress) override {
    return Saw("progress " + std::to_string(static_cast<int>(progress * 100)));
  }
  platform::Answer<void> TalvoViewDidChangeHistory(TalvoView&, const std::vector<std::shared_ptr<ZRNavigationItem>>& h,
                                                   uint32_t index) override {
    return Saw("history " + std::to_string(h.size()) + " @" + std::to_string(index));
  }
  platform::Answer<void> TalvoViewDidFinishLoad(TalvoView&) override { return Saw("finish"); }

 private:
  // Each kind of event once, in the order first seen.
  platform::Answer<void> Saw(const std::string& line) {
    if (std::find(seen.begin(), seen.end(), line) == seen.end()) seen.push_back(line);
    return platform::AnswerFlag::Answered();
  }
};

TEST_P(TalvoViewPeerTest, ATalvoViewInAWindowLoadsTheDemoPage) {
  AppFixture& f = *m_app;
  constexpr const char* kUrl = "https://demo.talvo.test/";
  f.App();
  auto window = platform::ui::Window::Create();
  auto controller = platform::ui::ViewController::Create();
  window->SetRootController(controller);
  window->Show();
  auto recorder = std::make_shared<LoadRecorder>();
  std::shared_ptr<TalvoView> view = TalvoView::Create(controller->GetView()->Bounds());
  view->SetDelegate(recorder);
  controller->GetView()->AddChild(view);
  if (GetParam().history.empty()) {
    view->LoadRequest(kUrl);
    EXPECT_EQ(view->Url(), kUrl);
  } else {
    std::vector<std::shared_ptr<ZRNavigationItem>> items;
    for (const std::string& url : GetParam().history) items.push_back(ZRNavigationItem::ItemWithURL(url, url));
    view->RestoreNavigationHistory(std::move(items), GetParam().index);
  }
  ASSERT_TRUE(Pump(f, [&] { return m_peer.WaitForCount({"\"event\":\"page_load\"", "\"answered\":true"}, 1, 5); }))
      << ::testing::PrintToString(m_peer.LinesWith({"error"}));
  ASSERT_TRUE(Pump(f, [&] { return recorder->seen.size() >= 7; })) << ::testing::PrintToString(recorder->seen);
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"created", "start", "title Talvo demo page",
                                                      "request https://demo.talvo.test/", "progress 100",
                                                      GetParam().historySeen, "finish"}));
  EXPECT_TRUE(view->IsLoaded());
  EXPECT_EQ(view->Title(), "Talvo demo page");
  ASSERT_TRUE(Pump(f, [&] { return view->FrameView() != nullptr; }));
  EXPECT_EQ(view->FrameView()->Parent(), view->BrowserPageView());
  window->Hide();
  window = nullptr;
  view->RemoveFromParent();
  controller = nullptr;
  view.reset();
  // The session ends without deleting the page's objects: the engine lets
  // go of its frames, elements and graphics contexts when it is torn down,
  // and their views follow (frame views a second later; a media player's
  // end comes through the remote objects' runner).
  m_client->Shutdown();
  Access::Quiesce(m_manager.get());
  EXPECT_TRUE(Drain());
  quorvex::RxContext::Instance()->ResetForTesting();
  auto pageViewsAlive = [] {
    const std::map<std::string, int64_t> alive = platform::ObjectCensus::Snapshot();
    int64_t count = 0;
    for (const char* name : {"talvo::ZRBrowserMainFrameView", "talvo::ZRBrowserFrameView",
                             "talvo::ZRRemoteGraphicsView", "talvo::ZRBrowserMediaPlayerView"}) {
      const auto it = alive.find(name);
      if (it != alive.end()) count += it->second;
    }
    return count;
  };
  EXPECT_TRUE(Pump(f, [&] { return pageViewsAlive() == 0; })) << pageViewsAlive();
}

// What the page asks of its user, put by the peer and answered through the
// kit's alerts and the public view: a confirm, an HTTP authentication for
// the page's main frame and an upload into the peer's upload-stream store;
// the peer decodes each answer.
class PageAsksPeerTest : public ZRBrowserClientAppPeerTest {
 protected:
  PageAsksPeerTest() { m_extraPeerArguments = {"--pages", "--page-events"}; }
};

// The app picks a file whenever the page asks for one.
class FilePicker final : public TalvoViewDelegate {
 public:
  std::vector<uint8_t> file;
  std::vector<std::string> completions;
  platform::Answer<void> TalvoViewShowUploadFileChooser(TalvoView& view, const std::string&, bool) override {
    platform::Executor::Main().Post([this, weak = view.WeakSelf<TalvoView>()] {
      if (auto shown = weak.Lock()) {
        shown->FinishUploadFileChooserWithData(file, "notes.txt", "text/plain", nullptr,
                                               [this](bool ok, const std::string&) {
                                                 completions.push_back(ok ? "YES" : "NO");
                                               });
      }
    });
    return platform::AnswerFlag::Answered();
  }
};

TEST_F(PageAsksPeerTest, TheDialogTheAuthenticationAndTheUploadReachThePeerDecoded) {
  AppFixture& f = *m_app;
  f.App();
  auto window = platform::ui::Window::Create();
  auto controller = platform::ui::ViewController::Create();
  window->SetRootController(controller);
  window->Show();
  auto picker = std::make_shared<FilePicker>();
  for (size_t i = 0; i < 150000; ++i) picker->file.push_back(static_cast<uint8_t>(i * 7));
  std::shared_ptr<TalvoView> view = TalvoView::Create(controller->GetView()->Bounds());
  view->SetDelegate(picker);
  controller->GetView()->AddChild(view);
  view->LoadRequest("https://demo.talvo.test/");
  ASSERT_TRUE(Pump(f, [&] { return m_peer.WaitForCount({"\"event\":\"page_load\"", "\"answered\":true"}, 1, 5); }));
  ASSERT_TRUE(Pump(f, [&] { return view->FrameView() && view->FrameView()->GetBrowserFrame(); }));
  const std::string viewId = std::to_string(view->GetBrowserPage()->GetRepView()->GetRepObject()->GetObjectId());
  auto topmost = [] {
    auto alert = platform::ui::AlertDialog::Topmost();
    return alert && alert->Visible() ? alert : nullptr;
  };

  // A confirm, answered "OK".
  ASSERT_TRUE(m_peer.Send("{\"cmd\":\"view\",\"id\":" + viewId +
                          ",\"kind\":\"confirm\",\"priority\":16,\"fields\":{\"message\":\"Go on?\"}}"));
  ASSERT_TRUE(Pump(f, [&] { return topmost() != nullptr; }));
  EXPECT_EQ(topmost()->Title(), "Go on?");
  topmost()->PressButton(topmost()->FirstOtherIndex());
  EXPECT_TRUE(Pump(f, [&] {
    return m_peer.WaitForCount({"\"event\":\"view_package\"", "\"name\":\"script_dialog_answer\"", "\"ok\":true"},
                               1, 5);
  }));

  // The server asks for credentials for the page's main frame.
  const uint32_t frameId = view->FrameView()->GetBrowserFrame()->GetRepFrame()->GetObjectId();
  const std::string deviceId = std::to_string(m_client->GetDevice()->GetRepObject()->GetObjectId());
  ASSERT_TRUE(m_peer.Send("{\"cmd\":\"device\",\"id\":" + deviceId +
                          ",\"kind\":\"auth_prompt\",\"fields\":{\"host\":\"intranet.test\",\"realm\":\"Staff\","
                          "\"frame\":" + std::to_string(static_cast<int32_t>(frameId)) + "}}"));
  ASSERT_TRUE(Pump(f, [&] { return topmost() && topmost()->Title() == "Authorization for intranet.test"; }));
  auto prompt = topmost();
  ASSERT_EQ(prompt->FieldCount(), 2);
  prompt->SetFieldText(0, "ada");
  prompt->SetFieldText(1, "s3cret");
  prompt->PressButton(prompt->FirstOtherIndex());
  EXPECT_TRUE(Pump(f, [&] {
    return m_peer.WaitForCount({"\"event\":\"device_package\"", "\"name\":\"auth_answer\"", "\"accepted\":true",
                                "\"user\":\"ada\"", "\"password\":\"s3cret\"", "\"host\":\"intranet.test\"",
                                "\"realm\":\"Staff\""},
                               1, 5);
  })) << ::testing::PrintToString(m_peer.LinesWith({"auth_answer"}));

  // The page's file input: the bytes go into the peer's upload store.
  ASSERT_TRUE(m_peer.Send("{\"cmd\":\"upload_store\"}"));
  ASSERT_TRUE(m_peer.Send("{\"cmd\":\"view\",\"id\":" + viewId +
                          ",\"kind\":\"file_chooser\",\"priority\":16,\"fields\":{\"types\":\"text/plain\"}}"));
  EXPECT_TRUE(Pump(f, [&] {
    return m_peer.WaitForCount({"\"event\":\"view_package\"", "\"name\":\"file_chooser_answer\"", "\"ok\":true",
                                "\"notes.txt\""},
                               1, 5);
  }));
  EXPECT_EQ(picker->completions, std::vector<std::string>{"YES"});
  const auto received = m_peer.LinesWith({"\"event\":\"upload_received\""});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(Has(received[0], "\"size\":150000") && Has(received[0], "\"chunks\":2") &&
              Has(received[0], "\"mime_type\":\"text/plain\""))
      << received[0];
  EXPECT_EQ(m_peer.LinesWith({"\"event\":\"upload_chunk\""}).size(), 2u);

  window->Hide();
  window = nullptr;
  view->RemoveFromParent();
  controller = nullptr;
  view.reset();
  m_client->Shutdown();
  Access::Quiesce(m_manager.get());
  EXPECT_TRUE(Drain());
  quorvex::RxContext::Instance()->ResetForTesting();
  // The frames' views go a second after the engine lets go of the frames.
  EXPECT_TRUE(Pump(f, [] {
    const std::map<std::string, int64_t> alive = platform::ObjectCensus::Snapshot();
    const auto it = alive.find("talvo::ZRBrowserFrameView");
    return it == alive.end() || it->second == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(Loads, TalvoViewPeerTest,
                         ::testing::Values(PeerLoad{"Load", {}, 0, "history 1 @0"},
                                           PeerLoad{"RestoredHistory",
                                                    {"https://one.test/", "https://demo.talvo.test/"},
                                                    1,
                                                    "history 2 @1"}),
                         [](const ::testing::TestParamInfo<PeerLoad>& info) { return info.param.name; });

}  // namespace
}  // namespace talvo
