// The bundled page of the rendering peer shown as the app shows it: the
// browser client connects to the peer and opens the page, the client
// library's frame views are made for its frames and the main frame view,
// in a window as wide as the page at scale 1, draws the page's graphics
// context in tiles on the kit's tile workers. Once no tile is pending the
// window must match the page drawn independently by pycairo.

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "base/net/ServerAddressManager.h"
#include "client/browser/BrowserClientImpl.h"
#include "clientlib/BackgroundDrawThread.h"
#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRBrowserElementContainerView.h"
#include "clientlib/ZRBrowserEmbeddedObjectView.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserHTMLElementView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPDFView.h"
#include "clientlib/ZRBrowserRenderLayerBridge.h"
#include "clientlib/ZRBrowserRenderLayerView.h"
#include "clientlib/ZRBrowserTextControlView.h"
#include "clientlib/ZRRxEmbeddedObjectBridge.h"
#include "clientlib/ZRRxExternalObjectBridge.h"
#include "clientlib/ZRTransparentObjectBackgroundView.h"
#include "clientlib/ZRYuvBitmapView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/InputScript.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxMediaPlayer.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "tests/integration/DemoPageRun.h"
#include "testing/fixtures/BrowserClientFixtures.h"
#include "testing/fixtures/SessionManagerFixtures.h"
#include "testing/peers/RenderPeerProcess.h"
#include "tests/integration/DemoPagePicture.h"
#include "clientlib/ZRPrintFormatter.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/PrintFormatter.h"
#include "testing/render/PngPixels.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using testing_support::RenderPeerProcess;

constexpr uint32_t kWiFi = 0x2;
constexpr int kWaitMs = RenderPeerProcess::kPeerWaitMs;
constexpr const char* kUrl = "https://demo.talvo.test/";
// The bundled page's size in the window at scale 1.
constexpr platform::Size kBundledPageSize{480, 1400};

// The embedder: the page's delegate, and the frame views' factory as the
// application object makes them.
class Embedder final : public testing_support::StoreBackedBrowserClientDelegate,
                 public BrowserPageDelegateFactory,
                 public BrowserPageDelegate,
                 public ZRBrowserFrameBridgeFactoryDelegate,
                 public ZRBrowserRenderLayerBridgeFactoryDelegate {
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
  // The page's separated render layers (its fixed bar) get their views.
  std::shared_ptr<ZRBrowserRenderLayerBridgeDelegate> CreateBrowserRenderLayerBridgeDelegate() override {
    return talvo::ZRBrowserRenderLayerView::Create();
  }

  BrowserFrameBridgeFactory frameFactory;
  ZRBrowserRenderLayerBridgeFactory layerFactory;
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
    embedder->layerFactory.SetDelegate(std::static_pointer_cast<ZRBrowserRenderLayerBridgeFactoryDelegate>(embedder));
    RxRenderLayerRemote::SetDelegateFactory(&embedder->layerFactory);
    // The page's elements get views only from the factories a test installs:
    // a tap makes the app object, which installs its own for the process.
    ResetElementFactories();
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
    RxRenderLayerRemote::SetDelegateFactory(nullptr);
    ResetElementFactories();
    ResetAll();
    talvo::ZRBrowserFrameView::ResetProcessStateForTesting();
    platform::SetDeviceProfileForTesting(nullptr);
  }

  static void ResetElementFactories() {
    RxMediaPlayerRemote::SetDelegateFactory(nullptr);
    RxTextControlRemote::SetDelegateFactory(nullptr);
    RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
    RxExternalObjectRemote::SetDelegateFactory(nullptr);
  }

  static void ResetAll() {
    browser_client_test::ResetClientSingletons();
    RxContext::Instance()->ResetForTesting();
  }

  bool Pump(const std::function<bool()>& predicate) {
    return RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(kWaitMs));
  }

  // Opens the bundled page and answers its main frame's view once it draws
  // the page's graphics context (null when that did not happen) and, within
  // the wait's bound, once it is laid out at the page's size: that comes in
  // a report of its own, and until then the view's content is empty, so a
  // composite would ask for no tile at all.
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
    if (main) Pump([&] { return main->ContentSize() == kBundledPageSize; });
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
  // The page's content runs on below its drawn part (the frame's size comes
  // in a report of its own, posted apart from the drawing).
  EXPECT_TRUE(Pump([&] { return main->ContentSize() == kBundledPageSize; }))
      << main->ContentSize().width << " x " << main->ContentSize().height;

  ShowInWindow(main);
  // A composite asks for the tiles it misses; the picture is whole once a
  // composite finds every tile there.
  bool whole = false;
  for (int round = 0; round < 20 && !whole; ++round) {
    platform::ui::Compositor::Render(*window);
    whole = window->PendingTileCount() == 0;
    if (!whole) {
      ASSERT_TRUE(Pump([&] { return window->PendingTileCount() == 0; }));
    }
  }
  ASSERT_TRUE(whole);
  // The fixed bar's render-layer view paints its tiles on the tile-drawing
  // thread; the picture waits for them.
  ASSERT_TRUE(Pump([] { return talvo::BackgroundDrawThread::IsIdle(); }));
  platform::ui::Compositor::Render(*window);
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

TEST_F(FrameViewPageTest, AFingersTapReachesTheServerAsPressAndClicks) {
  std::shared_ptr<talvo::ZRBrowserFrameView> main = OpenPage();
  ASSERT_TRUE(main);
  ShowInWindow(main);
  ASSERT_TRUE(Pump([&] { return !main->IsScrolling(); }));
  bool done = false;
  auto tap = platform::ui::InputScript::Tap({200, 100});
  tap->Start([&done] { done = true; });
  ASSERT_TRUE(Pump([&] { return done; }));
  // Packed events: form, id, then type and modifiers (little-endian), the
  // time stamp, then page x 200 and y 100. Smart zoom is on by default: the
  // press and the preview click at once, the executing click 200 ms later.
  for (const char* typeAndModifiers : {"0900200000", "0d40040000", "0d40080000"}) {
    SCOPED_TRACE(typeAndModifiers);
    EXPECT_TRUE(Pump([&] {
      return peer.WaitForCount({"\"name\":\"input_event\"", typeAndModifiers, "c800000064000000"}, 1, 5);
    }));
  }
  main->RemoveFromParent();
}

// The text controls' views as the application object makes them.
class TextControls final : public RxTextControlRemoteDelegateFactory {
 public:
  RxTextControlRemoteDelegate* CreateRxTextControlRemoteDelegate() override {
    auto view = talvo::ZRBrowserTextControlView::Create();
    views.push_back(view);
    return new talvo::RxTextControlBridge(view);
  }
  std::vector<platform::Weak<talvo::ZRBrowserTextControlView>> views;
};

TEST_F(FrameViewPageTest, TypingIntoThePagesFieldReachesTheServerWithRisingRevisions) {
  TextControls controls;
  RxTextControlRemote::SetDelegateFactory(&controls);
  std::shared_ptr<talvo::ZRBrowserFrameView> main = OpenPage();
  ASSERT_TRUE(main);
  ShowInWindow(main);
  std::shared_ptr<talvo::ZRBrowserTextControlView> view;
  ASSERT_TRUE(Pump([&] {
    view = controls.views.empty() ? nullptr : controls.views.back().Lock();
    // Placed, with its frame rectangle applied.
    return view && view->TextField() && view->HasAncestor(main.get()) && view->TextField()->Bounds().width > 0;
  }));
  EXPECT_EQ(view->TextField()->Placeholder(), "Say something");

  // The field lies under the page's picture, which takes the touches until
  // the page leaves the field's place clear, as an engine does for its text
  // inputs.
  ASSERT_TRUE(demo_run::SendPageScript(peer, {"--clear-field"}));
  const platform::Rect field = view->TextField()->Convert(view->TextField()->Bounds(), nullptr);
  const platform::Point middle{field.x + field.width / 2, field.y + field.height / 2};
  ASSERT_TRUE(Pump([&] { return window->HitTest(middle, nullptr) == view->TextField(); }));

  // A finger taps the field: the server hears of the focus from a gesture.
  ASSERT_TRUE(Pump([&] { return !main->IsScrolling(); }));
  bool done = false;
  auto tap = platform::ui::InputScript::Tap(middle);
  tap->Start([&done] { done = true; });
  ASSERT_TRUE(Pump([&] { return done && view->TextField()->HasFocus(); }))
      << "field at " << field.x << "," << field.y << " " << field.width << "x" << field.height << ", now at "
      << view->TextField()->Convert(view->TextField()->Bounds(), nullptr).y << ", done " << done;
  ASSERT_TRUE(Pump([&] {
    return peer.WaitForCount({"\"type\":\"text_control\"", "\"name\":\"focus\"", "\"focused\":true",
                              "\"from_user_gesture\":true"},
                             1, 5);
  }));

  // Each accepted text goes whole, with a rising revision.
  const char* typed[] = {"h", "\xC3\xA9", "l", "l", "o"};
  const char* sent[] = {"h", "h\\u00e9", "h\\u00e9l", "h\\u00e9ll", "h\\u00e9llo"};
  for (int i = 0; i < 5; ++i) {
    platform::ui::Keyboard::Shared()->Type(typed[i]);
    const std::string revision = "\"revision\":" + std::to_string(i + 1) + ",";
    const std::string text = std::string("\"text\":\"") + sent[i] + "\"";
    EXPECT_TRUE(Pump([&] { return peer.WaitForCount({"\"name\":\"text\"", revision, text}, 1, 5); }))
        << revision << text;
  }
  EXPECT_EQ(view->TextField()->Text(), "h\xC3\xA9llo");
  // A server text answering an older edit arrives meanwhile: the typed text
  // stays; one answering the latest edit replaces it.
  auto serverText = [&](uint32_t revision, const std::string& hexText) {
    char line[256];
    snprintf(line, sizeof line, "{\"cmd\":\"package\",\"id\":%u,\"hex\":\"02%02x000000%s\"}", 0x80000030u,
             revision, hexText.c_str());
    return peer.Send(line);
  };
  ASSERT_TRUE(serverText(3, "6f6c64"));  // "old"
  ASSERT_TRUE(serverText(5, "48c3a96c6c6f21"));  // "Héllo!"
  ASSERT_TRUE(Pump([&] { return view->TextField()->Text() == "H\xC3\xA9llo!"; }));
  EXPECT_TRUE(peer.LinesWith({"\"name\":\"text\"", "old"}).empty());

  view->TextField()->ReleaseFocus();
  RxTextControlRemote::SetDelegateFactory(nullptr);
  main->RemoveFromParent();
}

TEST_F(FrameViewPageTest, TheChildFrameSitsInItsContainerBelowThePageAndFollowsItsFrame) {
  // The page's child frame (0x80000021 at (24, 440, 200, 70)) sits in an
  // element container in the main frame's content, below the page's
  // drawing, with its transparent background directly below it; its
  // z-index, transform and rectangle from the server move the container.
  constexpr uint32_t kChildFrameId = 0x80000021u;
  std::shared_ptr<talvo::ZRBrowserFrameView> main = OpenPage();
  ASSERT_TRUE(main);
  ASSERT_TRUE(Pump([&] { return embedder->views.size() == 2u; }));
  std::shared_ptr<talvo::ZRBrowserFrameView> child = embedder->views[0] == main ? embedder->views[1] : embedder->views[0];
  std::shared_ptr<talvo::ZRBrowserElementContainerView> container = child->ElementView();
  ASSERT_TRUE(container);
  ASSERT_TRUE(Pump([&] { return container->FrameOrigin() == platform::Point{24, 440}; }));
  EXPECT_EQ(container->Parent(), main->ContentView());
  const auto& children = main->ContentView()->Children();
  const auto graphics = main->RemoteGraphicsView()->AsView();
  EXPECT_LT(std::find(children.begin(), children.end(), container), std::find(children.begin(), children.end(), graphics));
  EXPECT_EQ(child->Frame(), platform::Rect(24, 440, 200, 70));
  EXPECT_EQ(child->Parent(), container->ContentView());
  ASSERT_TRUE(child->BackgroundView());
  EXPECT_EQ(container->ContentView()->Children().front(), child->BackgroundView());

  const std::string id = std::to_string(kChildFrameId);
  ASSERT_TRUE(peer.Send(R"({"cmd":"set","id":)" + id + R"(,"priority":16,"attributes":{"12":3}})"));
  EXPECT_TRUE(Pump([&] { return talvo::ZRBrowserViewUtils::ZIndexOf(*container) == 3; }));
  ASSERT_TRUE(peer.Send(R"({"cmd":"frame","id":)" + id +
                        R"(,"kind":"transform","fields":{"matrix":[0.5,0,0,0,0,0.5,0,0,0,0,1,0,10,20,0,1]}})"));
  EXPECT_TRUE(Pump([&] { return container->Transform() == platform::AffineTransform(0.5, 0, 0, 0.5, 10, 20); }));
  ASSERT_TRUE(peer.Send(R"({"cmd":"frame","id":)" + id + R"(,"kind":"frame_rect","fields":{"rect":[30,340,100,50]}})"));
  EXPECT_TRUE(Pump([&] { return container->FrameOrigin() == platform::Point{30, 340}; }));
  EXPECT_EQ(child->Frame(), platform::Rect(30, 340, 100, 50));
  EXPECT_EQ(container->Bounds().GetSize(), (platform::Size{100, 50}));
}

// Printing: the main frame view's formatter replays the page into a PDF
// with the child frame printed in its place (clipped, scrolled as shown),
// text as text, one native face per face file for the formatter's life.
// The oracle is poppler: pdftoppm's page against the window's composite,
// pdftotext's text against the page's face run.
TEST_F(FrameViewPageTest, ThePrintedPageMatchesTheCompositeWithItsChildFrameAndItsText) {
  // A window as tall as the page's canvas: its picture holds the child frame.
  profile.displayHeight = 560;
  platform::SetDeviceProfileForTesting(&profile);
  std::shared_ptr<talvo::ZRBrowserFrameView> main = OpenPage();
  ASSERT_TRUE(main);
  ASSERT_TRUE(Pump([&] { return embedder->views.size() == 2u; }));
  std::shared_ptr<talvo::ZRBrowserFrameView> child = embedder->views[0] == main ? embedder->views[1] : embedder->views[0];
  ASSERT_TRUE(Pump([&] {
    return child->RemoteGraphicsView() && child->RemoteGraphicsView()->RxGraphicsContext() &&
           child->Frame() == platform::Rect(24, 440, 200, 70);
  }));
  ASSERT_TRUE(Pump([] { return demo_page::ImagesReady(); }));
  ASSERT_TRUE(demo_page::LastVideoFrameShown(peer));
  ASSERT_TRUE(Pump([&] { return main->ContentSize() == platform::Size{480, 1400}; }));
  ShowInWindow(main);
  ASSERT_EQ(window->Bounds().GetSize(), (platform::Size{480, 560}));
  bool whole = false;
  for (int round = 0; round < 20 && !whole; ++round) {
    platform::ui::Compositor::Render(*window);
    whole = window->PendingTileCount() == 0;
    if (!whole) {
      ASSERT_TRUE(Pump([&] { return window->PendingTileCount() == 0; }));
    }
  }
  ASSERT_TRUE(whole);
  ASSERT_TRUE(Pump([] { return talvo::BackgroundDrawThread::IsIdle(); }));
  platform::ui::Compositor::Render(*window);
  const std::string composite = dir.path() + "/composite.png";
  ASSERT_TRUE(platform::ui::Compositor::RenderToPng(*window, composite));

  // Paper of the canvas' width and height plus margins: one point per point.
  const std::string pdf = dir.path() + "/page.pdf";
  std::shared_ptr<platform::ui::PrintFormatter> formatter = main->MakePrintFormatter();
  ASSERT_TRUE(dynamic_cast<talvo::ZRPrintFormatter*>(formatter.get()));
  EXPECT_EQ(platform::ui::PrintToPdf(*formatter, pdf, platform::Size{552, 632}, platform::ui::Insets{36, 36, 36, 36}),
            3);
  // One face file behind the page's text: one native face, gone with the
  // formatter.
  EXPECT_EQ(main->NativeFontCount(), 1u);
  formatter.reset();
  EXPECT_EQ(main->NativeFontCount(), 0u);

  std::string text;
  ASSERT_TRUE(testing_support::RunCommand({"/usr/bin/pdftotext", "-f", "1", "-l", "1", pdf, "-"}, &text)) << text;
  EXPECT_NE(text.find("Talvo renders text"), std::string::npos) << text;
  std::string output;
  ASSERT_TRUE(testing_support::RunCommand(
      {"/usr/bin/pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-png", "-singlefile", pdf, dir.path() + "/printed"},
      &output))
      << output;
  testing_support::PngPicture printed, shown;
  ASSERT_TRUE(testing_support::LoadPngPicture(dir.path() + "/printed.png", printed));
  ASSERT_TRUE(testing_support::LoadPngPicture(composite, shown));
  ASSERT_EQ(printed.width, 552);
  ASSERT_EQ(printed.height, 632);
  // Left out: the bar fixed to the bottom of the viewport (printed where the
  // page draws it, shown where the viewport ends) and the face run's box
  // (native glyphs in print, the font engine's masks on screen).
  const auto compared = [](int x, int y) {
    const bool bar = (y >= 400 && y < 420) || y >= 540;
    const bool face = x >= 256 && x < 444 && y >= 292 && y < 320;
    return !bar && !face;
  };
  size_t far = 0, counted = 0;
  for (int y = 0; y < 560; ++y) {
    for (int x = 0; x < 480; ++x) {
      if (!compared(x, y)) continue;
      ++counted;
      const uint32_t p = printed.pixels[static_cast<size_t>(y + 36) * printed.width + x + 36];
      const uint32_t q = shown.pixels[static_cast<size_t>(y) * shown.width + x];
      if (testing_support::ChannelDifference(p, q, 3) > 40) ++far;
    }
  }
  EXPECT_LT(far, counted / 100) << "of " << counted << " pixels (see " << composite << " and printed.png)";
  // The child frame in its hole: its own colours, its clipped part not.
  const auto at = [&](int x, int y) { return printed.pixels[static_cast<size_t>(y + 36) * printed.width + x + 36]; };
  EXPECT_LE(testing_support::ChannelDifference(at(24 + 100, 440 + 45), 0xFF0F766Eu, 3), 8);
  EXPECT_LE(testing_support::ChannelDifference(at(24 + 20, 440 + 20), 0xFFFACC15u, 3), 8);
  EXPECT_GT(testing_support::ChannelDifference(at(24 + 100, 440 + 60), 0xFFDC2626u, 3), 40);
  main->RemoveFromParent();
}

// A print rectangle is cut to whole points: (0.6, 10.4, 300.9, 400.2)
// replays the page's (0, 10, 300, 400) into (0, 0, 300, 400).
TEST_F(FrameViewPageTest, APrintRectangleIsTruncatedToWholePoints) {
  std::shared_ptr<talvo::ZRBrowserFrameView> main = OpenPage();
  ASSERT_TRUE(main);
  auto printed = platform::ui::DrawingContext::Begin(platform::Size{320, 420}, false, 1);
  main->DrawRectForPrint(platform::Rect(0.6, 10.4, 300.9, 400.2), printed->Context());
  auto picture = printed->TakeImage();
  // The page's header straight from the trace, for the rows printed.
  auto direct = platform::ui::DrawingContext::Begin(platform::Size{480, 560}, false, 1);
  RxGraphicsContextRemote::DrawInfo info;
  info.sourceRect = RxIntRect(0, 0, 480, 560);
  info.destinationRect = info.sourceRect;
  RxContext::BeginDraw();
  main->RxGraphicsContext()->DrawContext(&direct->Context(), info, nullptr, nullptr);
  RxContext::EndDraw();
  auto page = direct->TakeImage();
  const auto pixel = [](const platform::Image& image, int x, int y) {
    const uint8_t* p = image.Data() + static_cast<size_t>(y) * image.BytesPerRow() + static_cast<size_t>(x) * 4;
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  };
  // The header block (page rows 0 to 63, a gradient across) lies 10 rows up.
  for (int y : {0, 20, 53}) {
    for (int x : {0, 150, 299}) {
      SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
      EXPECT_LE(testing_support::ChannelDifference(pixel(*picture, x, y), pixel(*page, x, y + 10)), 2);
    }
  }
  // Row 54 is the page's row 64, below the header.
  EXPECT_GT(testing_support::ChannelDifference(pixel(*picture, 10, 54), pixel(*page, 10, 54)), 20);
  // Nothing right of column 300 or below row 400.
  for (auto [x, y] : {std::pair{300, 10}, std::pair{319, 200}, std::pair{10, 400}, std::pair{299, 419}}) {
    EXPECT_EQ(pixel(*picture, x, y), 0u) << x << ", " << y;
  }
  EXPECT_NE(pixel(*picture, 299, 399), 0u);
}

// A child frame scrolled on screen prints scrolled: its client viewport's
// origin moves the part printed in its hole.
TEST_F(FrameViewPageTest, AScrolledChildFramePrintsScrolledAsOnScreen) {
  std::shared_ptr<talvo::ZRBrowserFrameView> main = OpenPage();
  ASSERT_TRUE(main);
  ASSERT_TRUE(Pump([&] { return embedder->views.size() == 2u; }));
  std::shared_ptr<talvo::ZRBrowserFrameView> child = embedder->views[0] == main ? embedder->views[1] : embedder->views[0];
  ASSERT_TRUE(Pump([&] {
    return child->RemoteGraphicsView() && child->RemoteGraphicsView()->RxGraphicsContext() &&
           child->Frame() == platform::Rect(24, 440, 200, 70);
  }));
  const auto printedAt = [&](int x, int y) {
    auto dc = platform::ui::DrawingContext::Begin(platform::Size{480, 560}, false, 1);
    main->DrawRectForPrint(platform::Rect(0, 0, 480, 560), dc->Context());
    auto image = dc->TakeImage();
    const uint8_t* p = image->Data() + static_cast<size_t>(y) * image->BytesPerRow() + static_cast<size_t>(x) * 4;
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  };
  // Row 45 of the hole shows the child's teal; scrolled down by 20 points
  // it shows the child's row 65, its red part below the clip.
  EXPECT_LE(testing_support::ChannelDifference(printedAt(124, 485), 0xFF0F766Eu, 3), 8);
  child->SetContentOffset({0, 20});
  child->UpdateFrameScrollPos();
  ASSERT_EQ(child->GetBrowserFrame()->GetRepFrame()->GetClientViewportOrigin(), RxIntPoint(0, 20));
  EXPECT_LE(testing_support::ChannelDifference(printedAt(124, 485), 0xFFDC2626u, 3), 8);
  // Still clipped to the hole: the page below it is the page's own.
  EXPECT_GT(testing_support::ChannelDifference(printedAt(124, 495), 0xFFDC2626u, 3), 40);
}

// The app's views of the page's embedded and external objects.
class ObjectViews final : public ZRRxEmbeddedObjectBridgeFactoryDelegate,
                          public ZRRxExternalObjectBridgeFactoryDelegate {
 public:
  std::shared_ptr<ZRRxEmbeddedObjectBridgeDelegate> CreateRxEmbeddedObjectBridgeView() override {
    auto view = talvo::ZRBrowserEmbeddedObjectView::Create();
    videos.push_back(view);
    return view;
  }
  std::shared_ptr<ZRRxExternalObjectBridgeDelegate> CreateRxExternalObjectBridgeView() override {
    auto view = talvo::ZRBrowserPDFView::Create();
    documents.push_back(view);
    return view;
  }
  std::vector<platform::Weak<talvo::ZRBrowserEmbeddedObjectView>> videos;
  std::vector<platform::Weak<talvo::ZRBrowserPDFView>> documents;
};

// The planes of the video's last frame as vpxdec, the reference decoder,
// decodes the page's VP8 stream.
bool ReferenceLastFrame(const std::string& dir, std::vector<uint8_t>* planes) {
  const std::string ivf = dir + "/video.ivf";
  const std::string yuv = dir + "/video.yuv";
  std::string output;
  if (!testing_support::RunCommand({"/usr/bin/python3", demo_page::kPageScript, "--video-ivf", ivf}, &output) ||
      !testing_support::RunCommand({"vpxdec", "--i420", "-o", yuv, ivf}, &output)) {
    return false;
  }
  std::ifstream in(yuv, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  const size_t frame = size_t(demo_page::kVideoWidth) * demo_page::kVideoHeight * 3 / 2;
  if (all.size() < frame) return false;
  planes->assign(all.end() - static_cast<std::ptrdiff_t>(frame), all.end());
  return true;
}

// The page's video, 160 x 64 points, is a windowed object: its view sits in
// an element container of the main frame under the page's drawing, which
// clears the video's rectangle (its clip), and it is accelerated. Played
// again into the YUV bitmap view, its last frame is vpxdec's, and the
// picture is libyuv's conversion of it (within 2 a channel on the GL path);
// the window still matches the reference. The page's document element
// places itself over its frame's content.
TEST_F(FrameViewPageTest, TheVideoIsAcceleratedAndShowsTheReferenceDecodersFrames) {
  auto views = std::make_shared<ObjectViews>();
  ZRRxEmbeddedObjectBridgeFactory videoFactory;
  videoFactory.SetDelegate(std::static_pointer_cast<ZRRxEmbeddedObjectBridgeFactoryDelegate>(views));
  ZRRxExternalObjectBridgeFactory documentFactory;
  documentFactory.SetDelegate(std::static_pointer_cast<ZRRxExternalObjectBridgeFactoryDelegate>(views));
  RxEmbeddedObjectRemote::SetDelegateFactory(&videoFactory);
  RxExternalObjectRemote::SetDelegateFactory(&documentFactory);
  struct Unregister {
    ~Unregister() {
      RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
      RxExternalObjectRemote::SetDelegateFactory(nullptr);
    }
  } unregister;
  std::vector<uint8_t> expected;
  ASSERT_TRUE(ReferenceLastFrame(dir.path(), &expected));

  std::shared_ptr<talvo::ZRBrowserFrameView> main = OpenPage();
  ASSERT_TRUE(main);
  ASSERT_TRUE(Pump([] { return demo_page::ImagesReady(); }));
  ShowInWindow(main);
  const platform::Rect videoRect(demo_page::kVideoX, demo_page::kVideoY, demo_page::kVideoWidth,
                                 demo_page::kVideoHeight);
  std::shared_ptr<talvo::ZRBrowserEmbeddedObjectView> video;
  ASSERT_TRUE(Pump([&] {
    video = views->videos.empty() ? nullptr : views->videos.front().Lock();
    return video && video->ElementView() && video->ElementView()->Parent() == main->ContentView() &&
           video->Frame() == videoRect && video->YuvBitmapView();
  }));
  // Tiles are painted when a composite asks for them: the replay of the
  // video's cleared rectangle gives the video its clip.
  const auto compositeWhole = [&] {
    for (int round = 0; round < 20; ++round) {
      platform::ui::Compositor::Render(*window);
      if (window->PendingTileCount() == 0) return true;
      if (!Pump([&] { return window->PendingTileCount() == 0; })) return false;
    }
    return false;
  };
  ASSERT_TRUE(compositeWhole());
  EXPECT_TRUE(Pump([&] { return video->ElementView()->ClipRect() == videoRect; }));
  EXPECT_EQ(video->ObjectId(), demo_page::kVideoId);
  EXPECT_EQ(video->FrameView(), main);
  EXPECT_EQ(video->Parent(), video->ElementView()->ContentView());
  const auto& children = main->ContentView()->Children();
  EXPECT_LT(std::find(children.begin(), children.end(), video->ElementView()),
            std::find(children.begin(), children.end(), main->RemoteGraphicsView()->AsView()));
  EXPECT_EQ(talvo::ZRBrowserEmbeddedObjectView::AcceleratedViewCount(), 1u);
  std::shared_ptr<talvo::ZRYuvBitmapView> yuv = video->YuvBitmapView();
  EXPECT_EQ(yuv->Parent(), video);

  std::shared_ptr<talvo::ZRBrowserPDFView> document;
  EXPECT_TRUE(Pump([&] {
    document = views->documents.empty() ? nullptr : views->documents.front().Lock();
    return document && document->Parent() == main->ContentView() && document->Loaded();
  }));
  if (document) {
    EXPECT_EQ(document->Frame(), platform::Rect(256, 402, 216, 360));
  }

  // The server plays the video once more: its frames go to the YUV view.
  ASSERT_TRUE(demo_run::SendPageScript(peer, {"--video-replay"}));
  const size_t width = demo_page::kVideoWidth, height = demo_page::kVideoHeight;
  // The shown frame's planes, packed as vpxdec writes them.
  const auto shownPlanes = [&] {
    quorvex::SmartPointer<GxYuvBitmap> f = yuv->YuvBitmap();
    std::vector<uint8_t> out;
    if (!f || size_t(f->width) != width || size_t(f->height) != height) return out;
    const auto append = [&out](const uint8_t* plane, size_t stride, size_t w, size_t h) {
      for (size_t row = 0; row < h; ++row) out.insert(out.end(), plane + row * stride, plane + row * stride + w);
    };
    append(f->yPlane, f->yStride, width, height);
    append(f->uPlane, f->uStride, width / 2, height / 2);
    append(f->vPlane, f->vStride, width / 2, height / 2);
    return out;
  };
  // The device acknowledges the replay's last frame (id 6) as it decodes it.
  ASSERT_TRUE(Pump([&] { return peer.WaitForCount({"\"data_hex\":\"0706000000"}, 1, 5); }));
  ASSERT_TRUE(Pump([&] { return shownPlanes() == expected && !yuv->NeedsUpdate() && yuv->PixelLayer()->Frame(); }));
  EXPECT_TRUE(video->ReceivedYuvBitmap());
  EXPECT_FALSE(yuv->Hidden());
  const platform::RefPtr<platform::Image>& picture = yuv->PixelLayer()->Frame();
  ASSERT_EQ(size_t(picture->Width()), width);
  ASSERT_EQ(size_t(picture->Height()), height);
  std::vector<uint8_t> argb(width * height * 4);
  libyuv::I420ToARGB(expected.data(), int(width), expected.data() + width * height, int(width / 2),
                     expected.data() + width * height * 5 / 4, int(width / 2), argb.data(), int(width * 4),
                     int(width), int(height));
  int worst = 0;
  for (size_t row = 0; row < height; ++row) {
    for (size_t i = 0; i < width * 4; ++i) {
      const int ours = picture->Data()[row * picture->BytesPerRow() + i];
      worst = std::max(worst, std::abs(ours - int(argb[row * width * 4 + i])));
    }
  }
  EXPECT_LE(worst, yuv->LastDrawPath() == talvo::ZRYuvBitmapView::DrawPath::kCpu ? 0 : 2);

  // The window with the video in its view still matches the reference
  // (without the document's own view, which is no part of the page).
  if (document) document->RemoveFromParent();
  ASSERT_TRUE(compositeWhole());
  ASSERT_TRUE(Pump([] { return talvo::BackgroundDrawThread::IsIdle(); }));
  platform::ui::Compositor::Render(*window);
  const std::string shot = dir.path() + "/window.png";
  ASSERT_TRUE(platform::ui::Compositor::RenderToPng(*window, shot));
  demo_page::ExpectMatchesReference(shot, dir.path() + "/reference.png");
  main->RemoveFromParent();
}

}  // namespace
}  // namespace quorvex
