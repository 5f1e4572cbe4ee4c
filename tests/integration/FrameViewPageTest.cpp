// The bundled page of the rendering peer shown as the app shows it: the
// browser client connects to the peer and opens the page, the client
// library's frame views are made for its frames and the main frame view,
// in a window as wide as the page at scale 1, draws the page's graphics
// context in tiles on the kit's tile workers. Once no tile is pending the
// window must match the page drawn independently by pycairo.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "base/net/ServerAddressManager.h"
#include "client/browser/BrowserClientImpl.h"
#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/InputScript.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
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

// The embedder: the page's delegate, and the frame views' factory as the
// application object makes them.
class Embedder final : public testing_support::StoreBackedBrowserClientDelegate,
                 public BrowserPageDelegateFactory,
                 public BrowserPageDelegate,
                 public ZRBrowserFrameBridgeFactoryDelegate {
 public:
  int connects = 0;
  std::vector<std::shared_ptr<talvo::ZRBrowserFrameView>> views;

  void OnBrowserClientDidConnect(BrowserClient*, ConnectResult) override { ++connects; }
  BrowserPageDelegateFactory* GetBrowserPageDelegateFactory() override { return this; }
  BrowserFrameDelegateFactory* GetBrowserFrameDelegateFactory() override { return &frameFactory; }
  BrowserPageDelegate* CreateBrowserPageDelegate(const PageCreateInfo&) override { return this; }
  ZRBrowserFrameBridge* CreateBrowserFrameBridgeForPage(BrowserPage* page, BrowserFrame* parent) override {
    std::shared_ptr<talvo::ZRBrowserFrameView> view =
        parent ? talvo::ZRBrowserFrameView::Create(page, parent) : talvo::ZRBrowserMainFrameView::Create(page);
    views.push_back(view);
    return view->BrowserFrameBridge();
  }

  BrowserFrameBridgeFactory frameFactory;
};

class FrameViewPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    // A window as large as the page, at scale 1.
    profile.displayWidth = 480;
    profile.displayHeight = 420;
    profile.screenScale = 1;
    platform::SetDeviceProfileForTesting(&profile);
    talvo::ZRBrowserFrameView::ResetProcessStateForTesting();
    embedder = std::make_shared<Embedder>();
    embedder->frameFactory.SetDelegate(std::static_pointer_cast<ZRBrowserFrameBridgeFactoryDelegate>(embedder));
    network.SetFlags(kWiFi);
    ASSERT_TRUE(peer.Start({"--handshake", "--pages"}));
    manager = browser_client_test::CreateOfflineSessionManager();
    BrowserClientConfig config = browser_client_test::ConfigForRenderPeer(dir.path(), "frame-view-device", peer.Port());
    client = browser_client_test::CreateClient(config, embedder.get(), manager.get());
  }

  void TearDown() override {
    if (window) window->Hide();
    window = nullptr;
    if (page) page->Close();
    page = nullptr;
    client->Shutdown();
    SessionManagerTestAccess::Quiesce(manager.get());
    RunLoop::Main().RunUntilIdle();
    peer.Stop();
    browser_client_test::KeepToTheEnd(std::move(client));
    browser_client_test::KeepToTheEnd(std::move(manager));
    ServerAddressDefaults::RestoreForTesting();
    // The frames' views go a second after their frames.
    RunLoop::Main().RunUntil([] { return false; }, std::chrono::milliseconds(1200));
    embedder->views.clear();
    ResetAll();
    talvo::ZRBrowserFrameView::ResetProcessStateForTesting();
    platform::SetDeviceProfileForTesting(nullptr);
  }

  static void ResetAll() {
    browser_client_test::ResetClientSingletons();
    RxContext::Instance()->ResetForTesting();
  }

  bool Pump(const std::function<bool()>& predicate) {
    return RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(kWaitMs));
  }

  // Opens the bundled page and answers its main frame's view once it draws
  // the page's graphics context (null when that did not happen).
  std::shared_ptr<talvo::ZRBrowserFrameView> OpenPage() {
    client->Start();
    if (!Pump([&] { return embedder->connects == 1; })) return nullptr;
    page = client->NewPage("", RxIntSize(480, 420), BrowserPage::kBrowserModeMobile, nullptr, 0, false, nullptr);
    if (!page || !page->GetRepView()) return nullptr;
    page->NavigateToUrl(kUrl);
    if (!Pump([&] { return peer.WaitForCount({"\"event\":\"page_load\"", "\"answered\":true"}, 1, 5); })) {
      return nullptr;
    }
    std::shared_ptr<talvo::ZRBrowserFrameView> main;
    Pump([&] {
      BrowserFrame* frame = page->GetFrame();
      main = frame ? talvo::ZRBrowserFrameView::FindByFrame(frame->GetRepFrame()) : nullptr;
      return main && main->RemoteGraphicsView() && main->RemoteGraphicsView()->RxGraphicsContext() &&
             demo_page::AppliedPage(frame->GetRepFrame()->GetCanvasId()) != nullptr;
    });
    return main;
  }

  // A shown main window whose root view holds view over its whole bounds.
  void ShowInWindow(const std::shared_ptr<platform::ui::View>& view) {
    window = platform::ui::Window::Create();
    auto root = platform::ui::View::Create();
    window->SetRootView(root);
    window->Show();
    window->MakeMain();
    view->SetFrame(root->Bounds());
    root->AddChild(view);
  }

  platform::DeviceProfile profile = platform::DeviceProfile::Phone2x();
  testing_support::TempDir dir;
  testing_support::FakeReachabilityNetwork network;
  RenderPeerProcess peer;
  std::shared_ptr<Embedder> embedder;
  SmartPointer<SessionManager> manager;
  SmartPointer<BrowserClientImpl> client;
  SmartPointer<BrowserPage> page;
  std::shared_ptr<platform::ui::Window> window;
};

TEST_F(FrameViewPageTest, TheMainFrameViewDrawsThePageAsTheReferenceInTiles) {
  // One view per frame, registered under its replicated frame; the main
  // frame's view draws the page's graphics context.
  std::shared_ptr<talvo::ZRBrowserFrameView> main = OpenPage();
  ASSERT_TRUE(main);
  EXPECT_TRUE(std::dynamic_pointer_cast<talvo::ZRBrowserMainFrameView>(main));
  EXPECT_EQ(main->RemoteGraphicsView()->RxGraphicsContext()->ObjectId(), demo_page::kPageContextId);
  EXPECT_TRUE(Pump([&] { return embedder->views.size() == 2u; })) << "the main frame and its child";
  ASSERT_TRUE(Pump([] { return demo_page::ImagesReady(); }));
  ASSERT_TRUE(demo_page::LastVideoFrameShown(peer));
  // The page's content runs on below its drawn part.
  EXPECT_EQ(main->ContentSize(), (platform::Size{480, 1400}));

  ShowInWindow(main);
  // A composite asks for the tiles it misses; the picture is whole once a
  // composite finds every tile there.
  bool whole = false;
  for (int round = 0; round < 20 && !whole; ++round) {
    platform::ui::Compositor::Render(*window);
    whole = window->PendingTileCount() == 0;
    if (!whole) ASSERT_TRUE(Pump([&] { return window->PendingTileCount() == 0; }));
  }
  ASSERT_TRUE(whole);
  const std::string picture = dir.path() + "/window.png";
  ASSERT_TRUE(platform::ui::Compositor::RenderToPng(*window, picture));
  demo_page::ExpectMatchesReference(picture, dir.path() + "/reference.png");
  main->RemoveFromParent();
  main = nullptr;
}

TEST_F(FrameViewPageTest, AFingersDragArrivesAsTheFramesClientViewport) {
  std::shared_ptr<talvo::ZRBrowserFrameView> main = OpenPage();
  ASSERT_TRUE(main);
  ShowInWindow(main);
  ASSERT_TRUE(Pump([&] { return !main->IsScrolling(); }));
  // A finger through the kit's input script, on the real loop.
  bool done = false;
  auto drag = platform::ui::InputScript::Drag({200, 300}, {200, 100}, 0.3);
  drag->Start([&done] { done = true; });
  ASSERT_TRUE(Pump([&] { return done && !main->IsScrolling() && !main->Decelerating(); }));
  const int y = static_cast<int>(main->ContentOffset().y);
  EXPECT_GT(y, 100);
  // The viewport the view reports last is the one the server receives.
  const std::string rect = "\"rect\":[0," + std::to_string(y) + ",480,420]";
  EXPECT_TRUE(Pump([&] { return peer.WaitForCount({"\"name\":\"client_viewport\"", rect}, 1, 5); })) << rect;
  main->RemoveFromParent();
}

}  // namespace
}  // namespace quorvex
