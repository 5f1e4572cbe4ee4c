// The whole road of a page as an embedder opens it: the session manager
// connects the browser client to the rendering peer, the client opens a page
// and navigates it, the peer answers the load with the bundled page under a
// main frame whose canvas is the page's graphics context, the remote
// rendering context builds it, and the main frame's canvas is replayed into
// a PNG that must match the page drawn independently by pycairo. Then input:
// a view package flushed at once, and through the server's side channel one
// datagram per pointer event and none for a text event.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "app/RepFrame.h"
#include "app/RepView.h"
#include "base/net/ServerAddressManager.h"
#include "client/browser/BrowserClientImpl.h"
#include "platform/foundation/RunLoop.h"
#include "remote/replay/GraphicsContextSnapshot.h"
#include "remote/context/RxContext.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/BrowserClientFixtures.h"
#include "testing/fixtures/SessionManagerFixtures.h"
#include "testing/peers/RenderPeerProcess.h"
#include "tests/integration/DemoPagePicture.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using testing_support::RenderPeerProcess;

constexpr uint32_t kWiFi = 0x2;
constexpr int kWaitMs = RenderPeerProcess::kPeerWaitMs;
constexpr const char* kUrl = "https://demo.talvo.test/";
constexpr uint32_t kChannelId = 0x80000070u;

bool Has(const std::string& line, const std::string& fragment) { return line.find(fragment) != std::string::npos; }

// The embedder: credentials in memory, the connection and the page's calls
// written down.
class Embedder : public testing_support::StoreBackedBrowserClientDelegate, public BrowserPageDelegateFactory, public BrowserPageDelegate {
 public:
  int connects = 0;
  std::vector<std::string> pageCalls;


  void OnBrowserClientDidConnect(BrowserClient*, ConnectResult) override { ++connects; }
  BrowserPageDelegateFactory* GetBrowserPageDelegateFactory() override { return this; }
  BrowserPageDelegate* CreateBrowserPageDelegate(const PageCreateInfo&) override { return this; }
  void OnBrowserPageDidCreate(BrowserPage*) override { pageCalls.push_back("create"); }
  void OnBrowserPageDidActivate(BrowserPage*) override { pageCalls.push_back("activate"); }
  void OnBrowserPageWillClose(BrowserPage*) override { pageCalls.push_back("close"); }
  void OnBrowserPageDidSetUrl(BrowserPage*, const std::string& url, int type) override {
    pageCalls.push_back("url " + url + " " + std::to_string(type));
  }
};

class BrowserPagePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    network.SetFlags(kWiFi);
    ASSERT_TRUE(peer.Start({"--handshake", "--pages"}));
    manager = browser_client_test::CreateOfflineSessionManager();
    BrowserClientConfig config = browser_client_test::ConfigForRenderPeer(dir.path(), "page-path-device", peer.Port());
    client = browser_client_test::CreateClient(config, &embedder, manager.get());
  }

  void TearDown() override {
    page = nullptr;
    client->Shutdown();
    SessionManagerTestAccess::Quiesce(manager.get());
    RunLoop::Main().RunUntilIdle();
    peer.Stop();
    // Objects of the session may report to them until the process ends.
    browser_client_test::KeepToTheEnd(std::move(client));
    browser_client_test::KeepToTheEnd(std::move(manager));
    ServerAddressDefaults::RestoreForTesting();
    ResetAll();
  }

  static void ResetAll() {
    browser_client_test::ResetClientSingletons();
    RxContext::Instance()->ResetForTesting();
  }

  bool Pump(const std::function<bool()>& predicate) {
    return RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(kWaitMs));
  }

  // Waits for count peer events holding every fragment while the main
  // thread keeps running the client's work.
  bool PumpForPeer(const std::vector<std::string>& fragments, size_t count = 1) {
    return Pump([&] { return peer.WaitForCount(fragments, count, 5); });
  }

  testing_support::TempDir dir;
  testing_support::FakeReachabilityNetwork network;
  RenderPeerProcess peer;
  Embedder embedder;
  SmartPointer<SessionManager> manager;
  SmartPointer<BrowserClientImpl> client;
  SmartPointer<BrowserPage> page;
};

TEST_F(BrowserPagePathTest, TheOpenedPageIsDrawnAsTheReferenceAndTakesInput) {
  client->Start();
  ASSERT_TRUE(Pump([&] { return embedder.connects == 1; }));

  page = client->NewPage("", RxIntSize(480, 420), BrowserPage::kBrowserModeMobile, nullptr, 0, false, nullptr);
  ASSERT_TRUE(page && page->GetRepView());
  page->NavigateToUrl(kUrl);
  EXPECT_EQ(embedder.pageCalls, (std::vector<std::string>{"create", "activate", std::string("url ") + kUrl + " 7"}));
  const std::string viewId = std::to_string(page->GetRepView()->GetRepObject()->GetObjectId());
  ASSERT_TRUE(PumpForPeer({"\"event\":\"view_package\"", "\"id\":" + viewId + ",", "\"kind\":14,", kUrl}));
  ASSERT_TRUE(PumpForPeer({"\"event\":\"page_load\"", "\"answered\":true"}));

  // The page's main frame names the page's graphics context as its canvas.
  SmartPointer<RxGraphicsContextCG> drawn;
  ASSERT_TRUE(Pump([&] {
    BrowserFrame* main = page->GetFrame();
    if (!main || !main->GetRepFrame() || main->GetRepFrame()->GetCanvasId() == 0) return false;
    drawn = demo_page::AppliedPage(main->GetRepFrame()->GetCanvasId());
    return drawn != nullptr;
  }));
  EXPECT_EQ(page->GetFrame()->GetChildren().size(), 1u);
  EXPECT_EQ(drawn->ObjectId(), demo_page::kPageContextId);
  ASSERT_TRUE(Pump([] { return demo_page::ImagesReady(); }));
  ASSERT_TRUE(demo_page::LastVideoFrameShown(peer));
  const std::string picture = dir.path() + "/page.png";
  GraphicsContextSnapshot snapshot;
  std::string error;
  ASSERT_TRUE(WriteGraphicsContextPng(drawn.get(), picture, &snapshot, &error)) << error;
  drawn = nullptr;
  demo_page::ExpectMatchesReference(picture, dir.path() + "/reference.png");

  // Input, once the server has announced its side channel.
  const int port = peer.StartFastEvents();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(peer.Send("{\"cmd\":\"create\",\"id\":" + std::to_string(kChannelId) +
                        ",\"priority\":16,\"type\":\"FastEventChannel\",\"attributes\":{\"0\":" +
                        std::to_string(port) + "}}"));
  ASSERT_TRUE(Pump([&] { return client->GetFastEventChannel() != nullptr; }));
  BrowserInputEvent pointer;
  pointer.type = BrowserInputEvent::kMouseDown;
  pointer.x = 40;
  pointer.y = 100;
  page->InputEvent(pointer);
  ASSERT_TRUE(PumpForPeer({"\"event\":\"view_package\"", "\"id\":" + viewId + ",", "\"kind\":0,"}));
  std::string datagram;
  ASSERT_TRUE(peer.WaitFor([](const std::string& l) { return Has(l, "\"event\":\"fast_datagram\""); }, &datagram));
  EXPECT_TRUE(Has(datagram, "\"kind\":0")) << datagram;
  EXPECT_TRUE(Has(datagram, "\"object_id\":" + viewId)) << datagram;
  EXPECT_TRUE(Has(datagram, "\"hex\":\"00")) << datagram;

  // A text event goes only inside the session: the next pointer event's
  // datagram is the second one.
  page->InputEvent(BrowserInputEvent(BrowserInputEvent::kTextInput, "secret", 0));
  ASSERT_TRUE(PumpForPeer({"\"event\":\"view_package\"", "\"id\":" + viewId + ",", "\"kind\":0,"}, 2));
  page->InputEvent(pointer);
  ASSERT_TRUE(PumpForPeer({"\"event\":\"view_package\"", "\"id\":" + viewId + ",", "\"kind\":0,"}, 3));
  ASSERT_TRUE(peer.WaitForCount({"\"event\":\"fast_datagram\""}, 2));
  EXPECT_EQ(peer.LinesWith({"\"event\":\"fast_datagram\""}).size(), 2u);

  page->Close();
  EXPECT_EQ(embedder.pageCalls.back(), "close");
  EXPECT_TRUE(client->GetPages().empty());
}

}  // namespace
}  // namespace quorvex
