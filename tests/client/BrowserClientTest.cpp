// The browser client: the configuration record and its SetConfig rules, page
// ids, the background count, and Start through a real session manager to the
// Python rendering peer over loopback TLS (the configuration server played by
// the service peer): the connection states, the device settings in order, a
// resumed session, the objects the server makes and the reload rules.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "client/BrowserClientImpl.h"
#include "client/CorvelClient.h"
#include "client/GDManager.h"
#include "client/InternetConnectivityTest.h"
#include "client/LogManager.h"
#include "client/NetworkDetector.h"
#include "client/TalvoAccount.h"
#include "client/ZEVManager.h"
#include "app/RepFrame.h"
#include "client/public/BrowserClientDelegate.h"
#include "platform/foundation/RunLoop.h"
#include "protocol/RepSession.h"
#include "remote/RxContext.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/SessionManagerFixtures.h"
#include "testing/fixtures/SessionPeerFixtures.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/peers/ServicePeer.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/ProcessCertificates.h"
#include "tests/client/LoopbackUploads.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using Access = SessionManagerTestAccess;

constexpr uint32_t kWiFi = 0x2, kData = 0x2 | 0x40000;
constexpr int kWaitMs = testing_support::RenderPeerProcess::kPeerWaitMs;
constexpr const char* kDomain = "browser.test";
constexpr const char* kPeerId = "talvo-test-id-1";

using session_peer_test::Has;

// The embedder: an in-memory credential store and every other call written
// down in order.
class ClientRecorder : public BrowserClientDelegate, public BrowserPageDelegateFactory {
 public:
  std::vector<std::string> calls;
  std::vector<SmartPointer<BrowserPageInfo>> openedPages;
  std::vector<PageCreateInfo> pageInfos;
  testing_support::RecordingBrowserClientDelegate store;

  size_t Count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

  BrowserPageDelegateFactory* GetBrowserPageDelegateFactory() override { return this; }
  BrowserPageDelegate* CreateBrowserPageDelegate(const PageCreateInfo& info) override {
    pageInfos.push_back(info);
    return nullptr;
  }
  void OnBrowserClientDidChangeConnectionState(BrowserClient*, BrowserClient::ConnectionState state) override {
    calls.push_back("state " + std::to_string(state));
  }
  void OnBrowserClientDidConnect(BrowserClient*, ConnectResult result) override {
    calls.push_back("connect " + std::to_string(result));
  }
  void OnBrowserClientLostConnection(BrowserClient*) override { calls.push_back("lost"); }
  void OnBrowserClientDidRemovePage(BrowserClient*, BrowserPage* page) override {
    calls.push_back("removed " + std::to_string(page->GetPageID()));
  }
  void OnBrowserClientCorvelClientTalvoIdChanged(BrowserClient*, const std::string& id) override {
    calls.push_back("id " + id);
  }
  std::vector<SmartPointer<BrowserPageInfo>> GetOpenedPages(BrowserClient*) override {
    calls.push_back("opened pages");
    return openedPages;
  }
  void OnBrowserClientSaveCredential(BrowserClient* client, const std::string& key, const std::string& value) override {
    store.OnBrowserClientSaveCredential(client, key, value);
  }
  void OnBrowserClientLoadCredential(BrowserClient* client, const std::string& key, std::string& value) override {
    store.OnBrowserClientLoadCredential(client, key, value);
  }
  void OnBrowserClientDeleteCredential(BrowserClient* client, const std::string& key) override {
    store.OnBrowserClientDeleteCredential(client, key);
  }
  void OnBrowserClientBeforeUploadCookies(BrowserClient* client, Cookies& cookies) override {
    store.OnBrowserClientBeforeUploadCookies(client, cookies);
  }
};

const testing_support::TestCertificates& PeerCertificates() {
  static const testing_support::TestCertificates certificates = [] {
    testing_support::TestCertificates made;
    const testing_support::TestCertificates* ca = testing_support::ProcessTestCertificates();
    if (ca) {
      testing_support::IssueServerCertificate(*ca, "browser-zev", {std::string("*.") + kDomain, "localhost"},
                                              {"127.0.0.1"}, made);
    }
    return made;
  }();
  return certificates;
}

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new session_peer_test::ProtocolThreadEnvironment);

// Without a session: what the client does on its own.
class BrowserClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    SessionManager::Dependencies deps;
    deps.connectivityTest = InternetConnectivityTest::Create({}, true);
    manager = SessionManager::Create(std::move(deps));
    BrowserClientImpl::Dependencies services;
    services.sessionManager = manager.get();
    config.cookieFile = dir.path() + "/cookies.dat";
    config.passwordFormFile = dir.path() + "/passwordForm.dat";
    config.fontCacheFile = dir.path() + "/font_cache.dat";
    config.fontDirectory = dir.path() + "/fonts";
    config.imageCacheDirectory = dir.path() + "/image_cache";
    config.deviceId = "browser-device";
    client = BrowserClientImpl::Create(config, &recorder, services);
  }
  void TearDown() override {
    client->Shutdown();
    KeepClient(std::move(client));
    Access::Quiesce(manager.get());
    RunLoop::Main().RunUntilIdle();
    ResetAll();
  }
  // As in the process, a client outlives the session objects that report to
  // it (a device deleted with its context later still reports).
  static void KeepClient(SmartPointer<BrowserClientImpl> old) {
    // Never destroyed: nothing is released at the process's end.
    static auto* kept = new std::vector<SmartPointer<BrowserClientImpl>>();
    kept->push_back(std::move(old));
  }
  static void ResetAll() {
    NetworkDetector::ResetForTesting();
    ZEVManager::ResetForTesting();
    GDManager::ResetForTesting();
    LogManager::ResetForTesting();
    CorvelClient::ResetForTesting();
    TalvoAccount::ResetForTesting();
    ServerAddressManager::ResetForTesting();
    RxContext::Instance()->ResetForTesting();
    RepContext::ResetFactoryForTesting();
  }

  testing_support::TempDir dir;
  testing_support::LogCapture capture;
  ClientRecorder recorder;
  BrowserClientConfig config;
  SmartPointer<SessionManager> manager;
  SmartPointer<BrowserClientImpl> client;
};

TEST_F(BrowserClientTest, ConfigDefaultsAndSetConfigBeforeASessionOnlyStores) {
  const BrowserClientConfig defaults;
  EXPECT_EQ(defaults.option2, 1024);
  EXPECT_EQ(defaults.option3, 600);
  EXPECT_EQ(defaults.clientType, -1);
  EXPECT_TRUE(defaults.fallbackOnProxyError);
  EXPECT_EQ(defaults.cookieFile, "cookies.dat");
  EXPECT_EQ(defaults.fontEngineLimit, 33554432u);
  EXPECT_EQ(defaults.flashQuality, 4);
  EXPECT_EQ(defaults.imageCompressionLevel, 60);
  EXPECT_TRUE(defaults.enableFixedPosition);

  EXPECT_EQ(client->GetConnectionState(), BrowserClient::ConnectionNotStarted);
  EXPECT_EQ(client->GetDelegate(), &recorder);
  EXPECT_EQ(client->GetRepContext(), nullptr);
  BrowserClientConfig changed = client->GetConfig();
  changed.enableTextReflow = true;
  changed.searchEngineURL = "https://search.test/?q=%s";
  changed.option10 = "carried";
  client->SetConfig(changed);
  EXPECT_EQ(client->GetConfig().searchEngineURL, "https://search.test/?q=%s");
  EXPECT_TRUE(client->GetConfig().enableTextReflow);
  EXPECT_EQ(client->GetConfig().option10, "carried");
  EXPECT_EQ(client->GetDevice(), nullptr);
  // Operations that need a device do nothing without one.
  client->SetLandscapeMode(true);
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(BrowserClientTest, PageIdsSkipOpenedPagesAndGoOnPastTheRange) {
  for (int id : {101, 102, 104}) {
    SmartPointer<BrowserPageInfo> info(new BrowserPageInfo);
    info->pageId = id;
    recorder.openedPages.push_back(info);
  }
  EXPECT_EQ(client->GetAvailablePageID(), 103);
  EXPECT_EQ(client->GetAvailablePageID(), 105);
  EXPECT_EQ(recorder.Count("opened pages"), 1u);
  for (int i = 106; i <= 1000; ++i) ASSERT_EQ(client->GetAvailablePageID(), i);
  // Every id of the range is in use: ids go on past it, none repeated.
  EXPECT_EQ(client->GetAvailablePageID(), 1001);
  EXPECT_EQ(client->GetAvailablePageID(), 1002);
  EXPECT_EQ(client->GetAvailablePageID(), 1003);
}

TEST_F(BrowserClientTest, BackgroundNoticesNestAndForegroundResumesAtZero) {
  auto told = [&](const std::string& text) {
    const std::vector<std::string> lines = capture.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return Has(l, text); });
  };
  // A foreground notice without a background one is ignored.
  client->OnApplicationEnterForeground();
  EXPECT_EQ(client->GetBackgroundCount(), 0);
  EXPECT_EQ(told("App becomes foreground"), 0);

  client->OnApplicationEnterBackground();
  client->OnApplicationEnterBackground();
  EXPECT_EQ(client->GetBackgroundCount(), 2);
  EXPECT_EQ(told("App becomes background"), 1);
  client->OnApplicationEnterForeground();
  EXPECT_EQ(told("App becomes foreground"), 0);
  client->OnApplicationEnterForeground();
  EXPECT_EQ(told("App becomes foreground"), 1);
  EXPECT_EQ(client->GetBackgroundCount(), 0);
}

// Against the peers.
class BrowserClientPeerTest : public BrowserClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::ProcessTestCertificates());
    ASSERT_FALSE(PeerCertificates().serverChain.empty());
    ResetAll();
    for (std::string& domain : ServerAddressDefaults::Get().domains) domain = kDomain;
    KeepLogUploadsOnLoopback();
    network.SetFlags(kWiFi);
    thread = RepSession::GetDefaultThread();

    // The configuration server.
    const std::string script = dir.path() + "/service.json";
    ASSERT_TRUE(testing_support::WriteTextFile(script, "{}"));
    ASSERT_TRUE(service.Start({"corvel=127.0.0.1/corvel/tls"}, PeerCertificates().serverChain,
                              PeerCertificates().serverKey, script));
    ServerAddressDefaults::Get().builtIn[0][ServerAddressManager::kCorvel2Server] = {"corvel2.invalid"};
    ServerAddressDefaults::Get().builtIn[0][ServerAddressManager::kCorvelHaServer] = {service.HostPort("corvel")};
    ServerAddressManager::ResetForTesting();

    ASSERT_TRUE(peer.Start({"--handshake", "--tls-cert", PeerCertificates().serverChain, "--tls-key",
                            PeerCertificates().serverKey}));
    SessionManager::Dependencies deps;
    deps.connectivityTest = InternetConnectivityTest::Create({}, true);
    manager = SessionManager::Create(std::move(deps));
    manager->SetDirectPort(static_cast<uint16_t>(peer.Port()));
    AddCandidate();

    config.cookieFile = dir.path() + "/cookies.dat";
    config.passwordFormFile = dir.path() + "/passwordForm.dat";
    config.fontCacheFile = dir.path() + "/font_cache.dat";
    config.fontDirectory = dir.path() + "/fonts";
    config.imageCacheDirectory = dir.path() + "/image_cache";
    config.deviceId = "browser-device";
    config.caCertFile = testing_support::ProcessTestCertificates()->caCertDer;
    config.clientType = 0;
    config.clientVersion = "1.2.3";
    config.osName = "Linux";
    config.clientInfo.manufacturer = "Maker";
    config.clientInfo.hardwareModel = "Model";
    config.enableFuzzySpot = true;
    config.parseVideoInClient = true;
    config.mobileBrowserMode = true;
    config.flashSupportMode = 1;
    BrowserClientImpl::Dependencies services;
    services.sessionManager = manager.get();
    client = BrowserClientImpl::Create(config, &recorder, services);
  }

  void TearDown() override {
    client->Shutdown();
    Access::Quiesce(manager.get());
    RunLoop::Main().RunUntilIdle();
    peer.Stop();
    EXPECT_TRUE(testing_support::RunOnLoop(thread, [] {}));
    EXPECT_TRUE(Drain());
    KeepClient(std::move(client));
    service.Stop();
    ServerAddressDefaults::RestoreForTesting();
    ResetAll();
    Keep(std::move(manager));
  }

  static void Keep(SmartPointer<SessionManager> old) { session_peer_test::Keep(std::move(old)); }

  void AddCandidate() {
    ZEVManager::ZEVList list;
    int64_t now = WallClockMillis();
    list.push_back(SmartPointer<ZEVManager::ZEVInfo>(
        new ZEVManager::ZEVInfo(HostAddr("127.0.0.1", ZEVManager::kPort), "dc", now, now)));
    ZEVManager::Instance()->AddZEV(list);
  }

  bool Drain() { return session_peer_test::Drain(thread); }

  bool Pump(const std::function<bool()>& predicate) {
    return RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(kWaitMs));
  }

  // Pump with the fake clock moving on, for steps that wait on the
  // session's batches and time-outs.
  bool PumpWithClock(const std::function<bool()>& predicate) {
    for (int i = 0; i < 3000; ++i) {
      if (RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(10))) return true;
      clock.AdvanceMillis(20);
      if (!Drain()) return false;
    }
    return false;
  }

  bool Command(const std::string& json) { return session_peer_test::Command(peer, requests, json); }

  // Waits for count peer events holding every fragment. The client's
  // batches go out on the fake clock, which moves on meanwhile.
  bool WaitPeer(const std::vector<std::string>& fragments, size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (peer.WaitForCount(fragments, count, 10)) return true;
      clock.AdvanceMillis(20);
      if (!Drain()) return false;
    }
    return false;
  }

  void ConnectFirst() {
    client->Start();
    ASSERT_TRUE(Pump([&] { return recorder.Count("connect 0") == 1; }));
    ASSERT_TRUE(Drain());
    AddCandidate();
  }

  // The names of the device packages the peer received on a connection, in
  // order.
  std::vector<std::string> DevicePackages(int conn) const {
    std::vector<std::string> names;
    for (const std::string& line : peer.LinesWith({"\"event\":\"device_package\"", "\"conn\":" + std::to_string(conn) + ","})) {
      const size_t at = line.find("\"name\":\"");
      if (at == std::string::npos) continue;
      names.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
    }
    return names;
  }

  size_t Created(int conn, const std::string& type) const {
    return peer.LinesWith({"\"event\":\"message\"", "\"conn\":" + std::to_string(conn) + ",", "\"kind\":3,",
                           "{\"t\":\"str\",\"v\":\"" + type + "\"}"})
        .size();
  }

  testing_support::FakeClock clock;
  testing_support::FakeReachabilityNetwork network;
  testing_support::RenderPeerProcess peer;
  testing_support::ServicePeer service;
  SocketThread* thread = nullptr;
  int requests = 0;
};

TEST_F(BrowserClientPeerTest, StartConnectsAndSetsUpTheSession) {
  recorder.store.SetCredential("_quorvex_auth_provider_unknown", "token-1");
  client->Start();
  ASSERT_EQ(recorder.calls, std::vector<std::string>{"state 1"});
  EXPECT_EQ(client->GetConnectionState(), BrowserClient::ConnectionConnecting);
  ASSERT_TRUE(Pump([&] { return recorder.Count("connect 0") == 1; }));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"state 1", "state 2", "connect 0"}));
  EXPECT_EQ(client->GetConnectionState(), BrowserClient::ConnectionConnected);
  ASSERT_NE(client->GetRepContext(), nullptr);
  ASSERT_TRUE(client->GetDevice());
  EXPECT_EQ(manager->GetDeviceId(), "browser-device");
  EXPECT_EQ(RxContext::Instance()->GetBindingState(), RxContext::kBound);

  // The session's objects: the device, the cookie and saved-login stores.
  ASSERT_TRUE(WaitPeer({"\"event\":\"store_package\"", "\"type\":\"password_store\""}, 1));
  EXPECT_EQ(Created(1, "device"), 1u);
  EXPECT_EQ(Created(1, "cookie_store"), 1u);
  EXPECT_EQ(Created(1, "password_store"), 1u);
  // Settings that are attributes reach the device object too.
  EXPECT_FALSE(peer.LinesWith({"\"event\":\"message\"", "\"conn\":1,", RepDevice::kParseVideoInClient}).empty());

  // The device's packages in order: the settings of the new session, the
  // client information, the whole configuration once more, the stored token.
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"auth_provider_token\""}, 1));
  const std::vector<std::string> packages = DevicePackages(1);
  const std::vector<std::string> expected = {"user_agent_mode", "plugin_support_mode", "client_info",
                                             "user_agent_mode", "plugin_support_mode", "auth_provider_token"};
  std::vector<std::string> tail(packages.end() - std::min(packages.size(), expected.size()), packages.end());
  EXPECT_EQ(tail, expected);
  for (const std::string& line : peer.LinesWith({"\"event\":\"device_package\"", "\"name\":\"user_agent_mode\""})) {
    EXPECT_TRUE(Has(line, "\"mode\":1")) << line;
  }
  const std::vector<std::string> info = peer.LinesWith({"\"event\":\"device_package\"", "\"name\":\"client_info\""});
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(Has(info[0], "browser-device")) << info[0];
  EXPECT_TRUE(Has(info[0], "1.2.3")) << info[0];
  const std::vector<std::string> token =
      peer.LinesWith({"\"event\":\"device_package\"", "\"name\":\"auth_provider_token\""});
  EXPECT_TRUE(Has(token[0], "token-1")) << token[0];

  // The client id the configuration server issues reaches the delegate and
  // the device.
  ASSERT_TRUE(Pump([&] { return recorder.Count(std::string("id ") + kPeerId) == 1; }));
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"client_info\"", kPeerId}, 1));
}

// After a loss: a resumed session keeps the device, the stores and the
// page's view; a new session (the orderly disconnect of a network change
// ends the server's session) gets all of them afresh, and the open page a new
// view.
TEST_F(BrowserClientPeerTest, ResumedSessionKeepsTheObjectsANewOneMakesThemAgain) {
  struct {
    const char* name;
    bool resumed;
  } cases[] = {{"resumed", true}, {"new", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(ConnectFirst());
    SmartPointer<RepDevice> device = client->GetDevice();
    ASSERT_TRUE(device);
    SmartPointer<BrowserPage> page = client->NewPage("http://one.test/", RxIntSize(320, 480),
                                                     BrowserPage::kBrowserModeDesktop, nullptr, 0, false, nullptr);
    ASSERT_TRUE(page && page->GetRepView());
    const SmartPointer<RepView> view(page->GetRepView());
    ASSERT_TRUE(WaitPeer({"\"event\":\"store_package\"", "\"type\":\"password_store\""}, 1));
    recorder.calls.clear();

    if (c.resumed) {
      ASSERT_TRUE(Command("{\"cmd\":\"close\"}"));
    } else {
      network.SetFlags(kData);
      network.Notify();
    }
    const std::string connect = c.resumed ? "connect 1" : "connect 2";
    ASSERT_TRUE(PumpWithClock([&] { return recorder.Count(connect) == 1; })) << ::testing::PrintToString(recorder.calls);
    // The configuration server's id may be told in between.
    std::vector<std::string> calls = recorder.calls;
    calls.erase(std::remove_if(calls.begin(), calls.end(), [](const std::string& call) { return Has(call, "id "); }),
                calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"lost", "state 1", "state 2", connect}));
    EXPECT_EQ(client->GetDevice() == device, c.resumed);
    EXPECT_EQ(page->GetRepView() == view.get(), c.resumed);
    if (!c.resumed) {
      ASSERT_TRUE(WaitPeer({"\"event\":\"store_package\"", "\"type\":\"password_store\""}, 2));
      // The page's view may be made again after the stores.
      ASSERT_TRUE(WaitPeer({"\"event\":\"message\"", "\"conn\":2,", "\"kind\":3,", "{\"t\":\"str\",\"v\":\"view\"}"}, 1));
    }
    ASSERT_TRUE(Drain());
    const size_t made = c.resumed ? 0 : 1;
    EXPECT_EQ(Created(2, "device"), made);
    EXPECT_EQ(Created(2, "cookie_store"), made);
    EXPECT_EQ(Created(2, "password_store"), made);
    EXPECT_EQ(Created(2, "view"), made);
  }
}

TEST_F(BrowserClientPeerTest, TextReflowReloadsActivePagesFirstAndSearchUrlReloadsNone) {
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  SmartPointer<BrowserPage> first = client->NewPage("http://one.test/", RxIntSize(320, 480),
                                                    BrowserPage::kBrowserModeDesktop, nullptr, 0, false, nullptr);
  SmartPointer<BrowserPage> second = client->NewPage("http://two.test/", RxIntSize(320, 480),
                                                     BrowserPage::kBrowserModeDesktop, nullptr, 0, false, nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->GetPageID(), 101);
  EXPECT_EQ(second->GetPageID(), 102);
  first->SetActivation(false);
  ASSERT_EQ(client->GetPages().size(), 2u);
  const std::string firstId = std::to_string(first->GetRepView()->GetRepObject()->GetObjectId());
  const std::string secondId = std::to_string(second->GetRepView()->GetRepObject()->GetObjectId());

  BrowserClientConfig changed = client->GetConfig();
  changed.searchEngineURL = "https://search.test/?q=%s";
  client->SetConfig(changed);
  changed.enableTextReflow = !changed.enableTextReflow;
  client->SetConfig(changed);
  ASSERT_TRUE(WaitPeer({"\"event\":\"view_package\"", "\"name\":\"reload\""}, 2));
  ASSERT_TRUE(Drain());
  const std::vector<std::string> reloads = peer.LinesWith({"\"event\":\"view_package\"", "\"name\":\"reload\""});
  ASSERT_EQ(reloads.size(), 2u);
  EXPECT_TRUE(Has(reloads[0], "\"id\":" + secondId + ",")) << reloads[0];
  EXPECT_TRUE(Has(reloads[1], "\"id\":" + firstId + ",")) << reloads[1];
  EXPECT_EQ(client->GetDevice()->GetSearchEngineURL(), "https://search.test/?q=%s");

  // A closed page leaves the list and frees its id.
  first->Close();
  EXPECT_EQ(recorder.Count("removed 101"), 1u);
  EXPECT_EQ(client->GetPages().size(), 1u);
  EXPECT_EQ(client->GetAvailablePageID(), 101);
}

TEST_F(BrowserClientPeerTest, ServerViewsBecomePagesExceptRenderModeTwo) {
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483905,\"priority\":16,\"type\":\"view\","
                      "\"attributes\":{\"6\":1,\"25\":2}}"));
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483906,\"priority\":16,\"type\":\"view\","
                      "\"attributes\":{\"6\":1}}"));
  ASSERT_TRUE(Pump([&] { return client->GetPages().size() == 1; }));
  ASSERT_TRUE(Drain());
  ASSERT_EQ(client->GetPages().size(), 1u);
  SmartPointer<BrowserPage> page = client->GetPages()[0];
  EXPECT_EQ(page->GetPageID(), 101);
  EXPECT_EQ(page->GetRepView()->GetRepObject()->GetObjectId(), 2147483906u);
  ASSERT_EQ(recorder.pageInfos.size(), 1u);
  EXPECT_TRUE(recorder.pageInfos[0].fromServer);
  EXPECT_TRUE(recorder.pageInfos[0].initiallyActivated);
  EXPECT_TRUE(recorder.pageInfos[0].url.empty());

  // A frame of that view is built on the main thread and registered.
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483907,\"priority\":16,\"type\":\"frame\","
                      "\"attributes\":{\"0\":0,\"2\":-2147483390}}"));
  ASSERT_TRUE(Pump([&] { return RepFrame::GetFrameByObject(client->GetRepContext(), 2147483907u) != nullptr; }));

  // Nested background notices save the cookies once.
  const FileSystem::PathString cookies = client->GetConfig().cookieFile;
  client->OnApplicationEnterBackground();
  ASSERT_TRUE(FileSystem::Instance()->IsFileExist(cookies));
  ASSERT_TRUE(FileSystem::Instance()->RemoveFile(cookies));
  client->OnApplicationEnterBackground();
  EXPECT_FALSE(FileSystem::Instance()->IsFileExist(cookies));
  client->OnApplicationEnterForeground();
  client->OnApplicationEnterForeground();
  EXPECT_EQ(client->GetBackgroundCount(), 0);
}

}  // namespace
}  // namespace quorvex
