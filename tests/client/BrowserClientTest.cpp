// The browser client: the configuration record and its SetConfig rules, page
// ids, the background count, and Start through a real session manager to the
// Python rendering peer over loopback TLS (the configuration server played by
// the service peer): the connection states, the device settings in order, a
// resumed session, the objects the server makes and the reload rules.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "client/browser/BrowserClientImpl.h"
#include "client/session/ZEVManager.h"
#include "app/RepFrame.h"
#include "client/public/BrowserClientDelegate.h"
#include "platform/foundation/RunLoop.h"
#include "protocol/RepSession.h"
#include "pepper/PrSessionDisplay.h"
#include "pepper/RxPepperObjectRemote.h"
#include "remote/context/RxContext.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/process/ThreadTestSupport.h"
#include "testing/fixtures/BrowserClientFixtures.h"
#include "testing/fixtures/SessionManagerFixtures.h"
#include "testing/fixtures/SessionPeerFixtures.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/peers/ServicePeer.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/LoopbackServer.h"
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
class ClientRecorder : public testing_support::StoreBackedBrowserClientDelegate, public BrowserPageDelegateFactory {
 public:
  std::vector<std::string> calls;
  std::vector<SmartPointer<BrowserPageInfo>> openedPages;
  std::vector<PageCreateInfo> pageInfos;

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

  // The device's conversation, on whichever thread it comes: written down by
  // the store's log.
  void OnBrowserClientPingTimeout(BrowserClient* client, uint32_t ms) override {
    store.OnBrowserClientPingTimeout(client, ms);
  }
  void OnBrowserClientAckPing(BrowserClient* client, uint32_t ms) override { store.OnBrowserClientAckPing(client, ms); }
  void OnBrowserClientWriteLocalClipboard(BrowserClient* client, BrowserInputEvent::ClipboardDataType type,
                                          const std::string& data) override {
    store.OnBrowserClientWriteLocalClipboard(client, type, data);
  }
  void OnBrowserClientNeedShowDownloadPrompt(BrowserClient* client, DownloadID id, const std::string& url,
                                             const std::string& referrer, const std::string& fileName,
                                             const std::string& mimeType, const std::string& cookie,
                                             int64_t length) override {
    store.OnBrowserClientNeedShowDownloadPrompt(client, id, url, referrer, fileName, mimeType, cookie, length);
  }
  void OnBrowserClientSetDownloadState(BrowserClient* client, DownloadID id, const std::string& text,
                                       DownloadState state, DownloadFailReason reason) override {
    store.OnBrowserClientSetDownloadState(client, id, text, state, reason);
  }
  void OnBrowserClientSetDownloadProgress(BrowserClient* client, DownloadID id, int64_t bytes) override {
    store.OnBrowserClientSetDownloadProgress(client, id, bytes);
  }
  void OnBrowserClientReceiveD2CToken(CloudStorageProvider provider, const std::string& token) override {
    store.OnBrowserClientReceiveD2CToken(provider, token);
  }
  void OnBrowserClientReceiveWebMessage(BrowserClient* client, const std::string& message,
                                        SetMessageReply* reply) override {
    store.OnBrowserClientReceiveWebMessage(client, message, reply);
  }

  // The store's log lines that begin with prefix, in order.
  std::vector<std::string> Logged(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : store.Calls()) {
      if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    }
    return lines;
  }
};

const testing_support::TestCertificates& PeerCertificates() {
  static const testing_support::TestCertificates certificates =
      testing_support::IssuePeerCertificate("browser-zev", kDomain);
  return certificates;
}

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new session_peer_test::ProtocolThreadEnvironment);

// Without a session: what the client does on its own.
class BrowserClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    manager = browser_client_test::CreateOfflineSessionManager();
    config = browser_client_test::ConfigWithFilesIn(dir.path(), "browser-device");
    client = browser_client_test::CreateClient(config, &recorder, manager.get());
  }
  void TearDown() override {
    client->Shutdown();
    // A device deleted with its context later still reports to its client.
    browser_client_test::KeepToTheEnd(std::move(client));
    Access::Quiesce(manager.get());
    RunLoop::Main().RunUntilIdle();
    ResetAll();
  }
  static void ResetAll() {
    browser_client_test::ResetClientSingletons();
    RxContext::Instance()->ResetForTesting();
    // Each client registers the full plug-in element again.
    RxPepperObject::SetRemoteCreator(nullptr);
  }

  testing_support::TempDir dir;
  testing_support::LogCapture capture;
  ClientRecorder recorder;
  BrowserClientConfig config;
  SmartPointer<SessionManager> manager;
  SmartPointer<BrowserClientImpl> client;
};

// Started, connected, connecting again after a loss; never back to not
// started, never connected before it started.
TEST(BrowserClientStateTest, LegalSteps) {
  using C = BrowserClient;
  struct {
    C::ConnectionState from;
    C::ConnectionState to;
    bool legal;
  } cases[] = {
      {C::ConnectionNotStarted, C::ConnectionConnecting, true},
      {C::ConnectionNotStarted, C::ConnectionConnected, false},
      {C::ConnectionConnecting, C::ConnectionConnected, true},
      {C::ConnectionConnected, C::ConnectionConnecting, true},
      {C::ConnectionConnecting, C::ConnectionConnecting, true},
      {C::ConnectionConnected, C::ConnectionNotStarted, false},
      {C::ConnectionConnecting, C::ConnectionNotStarted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(BrowserClientImpl::ConnectionStateName(c.from)) + " -> " +
                 BrowserClientImpl::ConnectionStateName(c.to));
    EXPECT_EQ(c.legal, BrowserClientImpl::IsLegalTransition(c.from, c.to));
  }
}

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

TEST_F(BrowserClientTest, APlugInObjectGetsTheElementThatOpensItsDisplay) {
  auto rep = testing_support::FakeRepContext::Create();
  RxContext* rx = RxContext::Instance();
  ASSERT_TRUE(rx->InitRemote(rep.get(), HostAddr(), {}, FileSystem::PathString(), 0));
  // A host nobody answers on: the session only tries.
  ASSERT_TRUE(rep->Announce(7, PackValue(1016), {{0, PackValue("127.0.0.1:9")}, {1, PackValue("s")}}));
  SmartPointer<RxPepperObject> object = rx->GetObject<RxPepperObject>(7);
  ASSERT_TRUE(object);
  auto* element = dynamic_cast<RxPepperObjectRemote*>(object.get());
  ASSERT_NE(element, nullptr);
  EXPECT_TRUE(element->GetDisplay());
  EXPECT_EQ(element->GetSessionId(), "s");
  object = nullptr;
  ASSERT_TRUE(rep->DeleteRemote(7));
  rx->ResetForTesting();
  rep->Shutdown();
  auto drained = std::make_shared<testing_support::Event>();
  RxContext::PostClosure(FROM_HERE, [drained] { drained->Signal(); });
  ASSERT_TRUE(drained->Wait());
  RunLoop::Main().RunUntilIdle();
  PrSessionDisplay::ResetForTesting();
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

// Sign-out through the client: the sync credentials and the cached bookmarks
// of the account leave the device.
TEST_F(BrowserClientTest, SignOutDeletesTheSyncCredentialsAndTheBookmarkCache) {
  EXPECT_FALSE(client->IsSignedInTalvoSync());
  EXPECT_EQ(client->GetChromeBookmarks(), kEmptySnapshotInGraphFormat);
  recorder.store.SetCredential("_quorvex_talvo_sync_auth_token", "sync-token");
  recorder.store.SetCredential("_quorvex_talvo_sync_user_id", "sync-user");
  const std::string cache = client->GetSyncGlue()->GetCacheFile();
  ASSERT_TRUE(testing_support::WriteTextFile(cache, "cached bookmarks"));

  EXPECT_TRUE(client->IsSignedInTalvoSync());
  EXPECT_FALSE(client->IsTalvoSyncError());
  EXPECT_EQ(client->GetChromeBookmarks(), "cached bookmarks");
  client->SignOutTalvoSync();
  EXPECT_FALSE(client->IsSignedInTalvoSync());
  EXPECT_EQ(recorder.store.Credentials().count("_quorvex_talvo_sync_auth_token"), 0u);
  EXPECT_EQ(recorder.store.Credentials().count("_quorvex_talvo_sync_user_id"), 0u);
  EXPECT_FALSE(FileSystem::Instance()->IsFileExist(cache));
  EXPECT_EQ(client->GetChromeBookmarks(), kEmptySnapshotInGraphFormat);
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
    manager = browser_client_test::CreateOfflineSessionManager();
    manager->SetDirectPort(static_cast<uint16_t>(peer.Port()));
    AddCandidate();

    config = browser_client_test::ConfigWithFilesIn(dir.path(), "browser-device");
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
    services.fetcher.allowLoopback = fetcherReachesLoopback;
    client = BrowserClientImpl::Create(config, &recorder, services);
  }

  void TearDown() override {
    client->Shutdown();
    Access::Quiesce(manager.get());
    RunLoop::Main().RunUntilIdle();
    peer.Stop();
    EXPECT_TRUE(testing_support::RunOnLoop(thread, [] {}));
    EXPECT_TRUE(Drain());
    browser_client_test::KeepToTheEnd(std::move(client));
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
  // Whether the device-side fetcher may reach loopback addresses (the page
  // servers of the tests).
  bool fetcherReachesLoopback = true;
};

TEST_F(BrowserClientPeerTest, StartConnectsAndSetsUpTheSession) {
  recorder.store.SetCredential("_quorvex_auth_provider_unknown", "token-1");
  recorder.store.SetCredential("_quorvex_download_dropbox", "cloud-1");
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
  // client information, the whole configuration once more, the stored
  // download-to-cloud and sign-in tokens, the extension list.
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"extension_list\""}, 1));
  const std::vector<std::string> packages = DevicePackages(1);
  const std::vector<std::string> expected = {"user_agent_mode",     "plugin_support_mode", "client_info",
                                             "user_agent_mode",     "plugin_support_mode", "cloud_storage_token",
                                             "auth_provider_token", "extension_list"};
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
  const std::vector<std::string> cloud =
      peer.LinesWith({"\"event\":\"device_package\"", "\"name\":\"cloud_storage_token\""});
  EXPECT_TRUE(Has(cloud[0], "cloud-1") && Has(cloud[0], "\"provider\":1")) << cloud[0];
  EXPECT_EQ(client->GetDeviceEvents()->GetD2CTokenState(kCloudStorageDropbox), BrowserDeviceEvents::kD2CTokenLoaded);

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

// Lossy image compression follows the occasion set and the network the
// session was made on: 1 on Wi-Fi only, 2 off Wi-Fi only, 3 always, any other
// value never; where it does not apply the method is none. The session is
// made on Wi-Fi; the manager's record of its network is switched to tell a
// cellular one.
TEST_F(BrowserClientPeerTest, ImageCompressionFollowsTheOccasionAndTheNetworkType) {
  constexpr auto kNone = RxContext::kImageCompressionNone;
  constexpr auto kQuality = RxContext::kImageCompressionQuality;
  struct Network {
    const char* name;
    bool wifi;
    // The method for occasions 0 to 4.
    RxContext::ImageCompressionMethod methods[5];
  } networks[] = {
      {"Wi-Fi", true, {kNone, kQuality, kNone, kQuality, kNone}},
      {"cellular", false, {kNone, kNone, kQuality, kQuality, kNone}},
  };
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  ASSERT_EQ(manager->GetState(), SessionManager::StateReady);
  EXPECT_TRUE(manager->UsingWiFiNetwork());
  for (const Network& n : networks) {
    SCOPED_TRACE(n.name);
    Access::SetUsingWiFi(manager.get(), n.wifi);
    for (int occasion : {3, 0, 1, 2, 4}) {
      SCOPED_TRACE(occasion);
      BrowserClientConfig changed = client->GetConfig();
      changed.imageCompressionOccasion = occasion;
      changed.imageCompressionLevel = 40 + occasion;
      client->SetConfig(changed);
      EXPECT_EQ(RxContext::Instance()->GetImageCompressionMethod(), n.methods[occasion]);
    }
  }
}

// Between the session manager's notice that the connection will be lost and
// the loss itself the client already reads "connecting", and tells its
// delegate nothing yet; the loss tells it, and the next session reads
// "connected" again. The peer holds its answer to the next handshake until
// the state after the loss was read: pumping the loop past the loss could
// otherwise run the whole reconnection.
TEST_F(BrowserClientPeerTest, TheStateReadsConnectingFromTheNoticeOfALossOn) {
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  ASSERT_EQ(client->GetConnectionState(), BrowserClient::ConnectionConnected);
  recorder.calls.clear();
  client->OnSessionManagerConnectionWillBeLost();
  EXPECT_EQ(client->GetConnectionState(), BrowserClient::ConnectionConnecting);
  EXPECT_TRUE(recorder.calls.empty()) << ::testing::PrintToString(recorder.calls);

  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_auto\":false}"));
  ASSERT_TRUE(Command("{\"cmd\":\"close\"}"));
  // The loss needs no clock; with the clock held the next session's start
  // waits, however slowly the loss arrives.
  ASSERT_TRUE(Pump([&] { return recorder.Count("lost") == 1; })) << ::testing::PrintToString(recorder.calls);
  EXPECT_EQ(client->GetConnectionState(), BrowserClient::ConnectionConnecting);
  // Still so while the next session's handshake waits for its answer.
  ASSERT_TRUE(WaitPeer({"\"event\":\"handshake_request\"", "\"conn\":2,"}, 1));
  ASSERT_TRUE(Drain());
  EXPECT_EQ(client->GetConnectionState(), BrowserClient::ConnectionConnecting);
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_auto\":true}"));
  ASSERT_TRUE(Command("{\"cmd\":\"handshake_reply\"}"));
  ASSERT_TRUE(PumpWithClock([&] { return recorder.Count("connect 1") == 1; })) << ::testing::PrintToString(recorder.calls);
  EXPECT_EQ(client->GetConnectionState(), BrowserClient::ConnectionConnected);
  std::vector<std::string> calls = recorder.calls;
  calls.erase(std::remove_if(calls.begin(), calls.end(), [](const std::string& call) { return Has(call, "id "); }),
              calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"lost", "state 1", "state 2", "connect 1"}));
}

// A ping the server leaves unanswered times out after the time given; an
// answer that comes later still reports the time since the ping, and one in
// time cancels the time-out.
TEST_F(BrowserClientPeerTest, PingRoundTripsReachTheDelegateWithTheirElapsedTime) {
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  const std::string device = std::to_string(client->GetDevice()->GetRepObject()->GetObjectId());
  auto now = [&] { return clock.NowMicros() / 1000; };

  const int64_t pingedAt = now();
  client->Ping(2000);
  clock.AdvanceMillis(2000);
  ASSERT_TRUE(Pump([&] { return recorder.Logged("PingTimeout").size() == 1; }));
  EXPECT_EQ(recorder.Logged("PingTimeout")[0], "PingTimeout(2000)");
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"ping\""}, 1));
  const int64_t answeredAt = now();
  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + device + ",\"kind\":\"ping_answer\"}"));
  ASSERT_TRUE(Pump([&] { return recorder.Logged("AckPing").size() == 1; }));
  EXPECT_EQ(recorder.Logged("AckPing")[0], "AckPing(" + std::to_string(answeredAt - pingedAt) + ")");

  // A negative time-out sends nothing.
  client->Ping(-1);
  // The server answers at once now.
  ASSERT_TRUE(Command("{\"cmd\":\"device_server\",\"answer_pings\":true}"));
  client->Ping(60000);
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_server\"", "\"answer\":\"ping_answer\""}, 1));
  ASSERT_TRUE(Pump([&] { return recorder.Logged("AckPing").size() == 2; }));
  clock.AdvanceMillis(60000);
  ASSERT_TRUE(Drain());
  EXPECT_EQ(recorder.Logged("PingTimeout").size(), 1u);
  EXPECT_EQ(peer.LinesWith({"\"event\":\"device_package\"", "\"name\":\"ping\""}).size(), 2u);
}

// A download prompt the delegate answers "to cloud storage" without a token:
// the device asks the server for one, answers the prompt once it came, and
// simulates the transfer's progress on the clock until the server reports it
// complete, which reports the whole length.
TEST_F(BrowserClientPeerTest, DownloadPromptAnsweredToCloudShowsSimulatedProgressUntilComplete) {
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  const std::string device = std::to_string(client->GetDevice()->GetRepObject()->GetObjectId());
  ASSERT_TRUE(Command("{\"cmd\":\"device_server\",\"cloud_token\":\"cloud-2\",\"cloud_downloads\":true}"));
  const std::string download = "{\"request\":7,\"uuid\":\"00112233445566778899aabbccddeeff\"}";
  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + device + ",\"kind\":\"download_prompt\",\"fields\":{"
                      "\"download\":" + download + ",\"url\":\"https://files.test/big.iso\","
                      "\"referrer\":\"https://files.test/\",\"file_name\":\"big.iso\","
                      "\"mime_type\":\"application/octet-stream\",\"length\":100000000}}"));
  ASSERT_TRUE(Pump([&] { return recorder.Logged("DownloadPrompt").size() == 1; }));
  EXPECT_EQ(recorder.Logged("DownloadPrompt")[0],
            "DownloadPrompt(7|https://files.test/big.iso|https://files.test/|big.iso|application/octet-stream||"
            "100000000)");

  DownloadID id;
  id.requestId = 7;
  for (int i = 0; i < 16; ++i) id.uuid[i] = static_cast<uint8_t>(i * 0x11);
  client->RespondDownloadPrompt(id, BrowserDeviceEvents::kResponseToCloud, kCloudStorageDropbox);
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"download_prompt_answer\""}, 1));
  EXPECT_EQ(peer.LinesWith({"\"event\":\"device_package\"", "\"name\":\"request_d2c_token\""}).size(), 1u);
  const std::vector<std::string> answers =
      peer.LinesWith({"\"event\":\"device_package\"", "\"name\":\"download_prompt_answer\""});
  EXPECT_TRUE(Has(answers[0], "\"response\":3") && Has(answers[0], "\"provider\":1") &&
              Has(answers[0], "00112233445566778899aabbccddeeff"))
      << answers[0];
  ASSERT_TRUE(Pump([&] { return recorder.Logged("ReceiveD2CToken").size() == 1; }));
  EXPECT_EQ(recorder.store.Credentials()["_quorvex_download_dropbox"], "cloud-2");
  EXPECT_EQ(client->GetDeviceEvents()->GetD2CTokenState(kCloudStorageDropbox), BrowserDeviceEvents::kD2CTokenValid);

  // The server reports the transfer under way; the device sees no bytes of
  // it, so the progress is simulated, a step a second.
  ASSERT_TRUE(PumpWithClock([&] { return recorder.Logged("DownloadProgress").size() >= 3; }));
  EXPECT_EQ(recorder.Logged("DownloadState"), std::vector<std::string>{"DownloadState(7||2|0)"});
  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + device + ",\"kind\":\"download_state\",\"fields\":{"
                      "\"download\":" + download + ",\"state\":5}}"));
  ASSERT_TRUE(Pump([&] { return recorder.Logged("DownloadState").size() == 2; }));
  std::vector<int64_t> sizes;
  for (const std::string& line : recorder.Logged("DownloadProgress")) {
    ASSERT_EQ(line.compare(0, 19, "DownloadProgress(7|"), 0) << line;
    sizes.push_back(std::stoll(line.substr(19)));
  }
  ASSERT_GE(sizes.size(), 4u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], 0);
    EXPECT_LE(sizes[i], 90000000);
    if (i > 0) {
      EXPECT_LT(sizes[i] - sizes[i - 1], 2097152);
    }
  }
  // Completion: the whole length, then the state.
  EXPECT_EQ(sizes.back(), 100000000);
  EXPECT_EQ(recorder.Logged("DownloadState")[1], "DownloadState(7||5|0)");
  const std::vector<std::string> log = recorder.store.Calls();
  EXPECT_LT(std::find(log.begin(), log.end(), "DownloadProgress(7|100000000)"),
            std::find(log.begin(), log.end(), "DownloadState(7||5|0)"));
  EXPECT_EQ(client->GetDeviceEvents()->GetDownloadProgressPretender()->GetRecord(id), nullptr);
}

// The clipboard both ways, and web messages: one the client answers itself,
// one the delegate answers through its reply object.
TEST_F(BrowserClientPeerTest, ClipboardWritesAndWebMessagesAreRelayed) {
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  const std::string device = std::to_string(client->GetDevice()->GetRepObject()->GetObjectId());
  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + device + ",\"kind\":\"write_device_clipboard\","
                      "\"fields\":{\"data_type\":0,\"text\":\"copied on the page\"}}"));
  ASSERT_TRUE(Pump([&] { return recorder.Logged("LocalClipboard").size() == 1; }));
  EXPECT_EQ(recorder.Logged("LocalClipboard")[0], "LocalClipboard(0|copied on the page)");
  client->WriteRemoteClipboard(BrowserInputEvent::kClipboardPlainText, "pasted by the user");
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"write_server_clipboard\"",
                        "pasted by the user"},
                       1));

  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + device +
                      ",\"kind\":\"web_message\",\"fields\":{\"text\":\"Echo,a,b\"}}"));
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"web_message_reply\"", "\"a,b\""}, 1));
  ASSERT_TRUE(Command("{\"cmd\":\"device\",\"id\":" + device +
                      ",\"kind\":\"web_message\",\"fields\":{\"text\":\"page asks\"}}"));
  // The reply object is kept before the call is logged.
  ASSERT_TRUE(Pump([&] { return recorder.Logged("WebMessage").size() == 1; }));
  ASSERT_EQ(recorder.store.TextReplies().size(), 1u);
  EXPECT_EQ(recorder.Logged("WebMessage"), std::vector<std::string>{"WebMessage(page asks)"});
  recorder.store.TextReplies()[0]->SetReply("the embedder's answer");
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"web_message_reply\"",
                        "the embedder's answer"},
                       1));
  EXPECT_EQ(peer.LinesWith({"\"event\":\"device_package\"", "\"name\":\"web_message_reply\""}).size(), 2u);
}

// Clears asked before any session: the local data goes at once (the image
// cache's files, there being no open cache), the server's two clears wait
// and go once each, first among the new device's packages; asked while
// connected they go at once.
TEST_F(BrowserClientPeerTest, ServerClearsAskedWithoutADeviceGoWithTheNextSessionOnce) {
  ASSERT_TRUE(FileSystem::Instance()->ForceCreateDirectory(config.imageCacheDirectory, 0700));
  const std::string stale = config.imageCacheDirectory.Append("c3_1024.dat").GetString();
  ASSERT_TRUE(testing_support::WriteTextFile(stale, "old blobs"));
  client->ClearCookies();
  client->ClearCookies();
  client->ClearImageCache();
  EXPECT_NE(access(stale.c_str(), F_OK), 0);

  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"extension_list\""}, 1));
  std::vector<std::string> packages = DevicePackages(1);
  // Right after the locale, which the device's creation sends.
  ASSERT_GE(packages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(packages.begin(), packages.begin() + 3),
            (std::vector<std::string>{"user_agent_locale", "clear_cookies", "clear_resource_cache"}));
  EXPECT_EQ(std::count(packages.begin(), packages.end(), "clear_cookies"), 1);
  EXPECT_EQ(std::count(packages.begin(), packages.end(), "clear_resource_cache"), 1);
  EXPECT_EQ(BrowserClientImpl::TakeRememberedServerClearsForTesting(), 0u);

  client->ClearImageCache();
  ASSERT_TRUE(WaitPeer({"\"event\":\"device_package\"", "\"name\":\"clear_resource_cache\""}, 2));
  EXPECT_EQ(BrowserClientImpl::TakeRememberedServerClearsForTesting(), 0u);
}

// The server's request channel reaches the fetcher the client started for
// the session, which checks the destination: a page server on loopback is
// fetched only when the fetcher's limits allow loopback.
class BrowserClientFetchTest : public BrowserClientPeerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::WriteTextFile(site.path() + "/page.html", "<p>fetched by the device</p>"));
    port = testing_support::LoopbackServer::FreePort();
    ASSERT_TRUE(pages.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                             "--directory", site.path()},
                            {port}, kWaitMs));
    BrowserClientPeerTest::SetUp();
  }

  // Has the device fetch the page through a new request channel; the
  // response's bytes and the end's code.
  void Fetch(std::string& response, std::string& end) {
    ASSERT_NO_FATAL_FAILURE(ConnectFirst());
    const std::string channel = "{\"cmd\":\"store\",\"id\":2147483920,";
    ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483920,\"priority\":16,\"type\":\"RepProxy\"}"));
    const std::string request = "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(Command(channel + "\"kind\":\"begin_request\",\"fields\":{\"request\":1,\"protocol\":\"http\","
                                  "\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + "}}"));
    ASSERT_TRUE(Command(channel + "\"kind\":\"request_data\",\"fields\":{\"request\":1,\"data\":\"" +
                        Hex(request) + "\"}}"));
    ASSERT_TRUE(Command(channel + "\"kind\":\"end_request\",\"fields\":{\"request\":1,\"code\":0}}"));
    ASSERT_TRUE(WaitPeer({"\"event\":\"store_package\"", "\"name\":\"end_response\""}, 1));
    for (const std::string& line : peer.LinesWith({"\"event\":\"store_package\"", "\"name\":\"response_data\""})) {
      const size_t at = line.find("\"data\":\"");
      ASSERT_NE(at, std::string::npos) << line;
      const std::string digits = line.substr(at + 8, line.find('"', at + 8) - at - 8);
      for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        response.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
      }
    }
    end = peer.LinesWith({"\"event\":\"store_package\"", "\"name\":\"end_response\""})[0];
  }

  static std::string Hex(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) out += {kDigits[c >> 4], kDigits[c & 15]};
    return out;
  }

  testing_support::TempDir site;
  testing_support::LoopbackServer pages;
  unsigned short port = 0;
};

TEST_F(BrowserClientFetchTest, TheServersRequestChannelReachesTheSessionsFetcher) {
  std::string response, end;
  ASSERT_NO_FATAL_FAILURE(Fetch(response, end));
  EXPECT_EQ(response.compare(0, 15, "HTTP/1.0 200 OK"), 0) << response;
  EXPECT_TRUE(Has(response, "<p>fetched by the device</p>")) << response;
  EXPECT_TRUE(Has(end, "\"code\":0")) << end;
}

class BrowserClientRefusingFetchTest : public BrowserClientFetchTest {
 protected:
  BrowserClientRefusingFetchTest() { fetcherReachesLoopback = false; }
};

TEST_F(BrowserClientRefusingFetchTest, TheSessionsFetcherRefusesLoopbackByDefault) {
  std::string response, end;
  ASSERT_NO_FATAL_FAILURE(Fetch(response, end));
  EXPECT_TRUE(response.empty()) << response;
  EXPECT_TRUE(Has(end, "\"code\":-1")) << end;
}

}  // namespace
}  // namespace quorvex
