// The grid-drawn graphics view over a real session: the rendering peer sends
// the bundled page, then keeps patching its trace while the tile-drawing
// thread paints and the main thread scrolls, zooms, invalidates, releases
// tiles, takes the view out of the window and back and answers memory
// warnings at random (a fixed seed, printed). The sanitizer
// builds (ThreadSanitizer included) watch the sharing between the thread,
// the "RxContext" runner applying the patches and the main thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRRemoteGraphicsView2.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"
#include "tests/clientlib/GraphicsViewTestSupport.h"
#include "tests/clientlib/GridTestSupport.h"
#include "tests/clientlib/DemoPagePeerTest.h"

namespace talvo {
namespace {

using namespace graphics_view_test;
using platform::Rect;

constexpr int kSteps = 60;
// Fixed, and printed, so that a failing run can be repeated step for step.
constexpr uint32_t kSoakSeed = 77;

class Zoomer final : public platform::ui::ScrollViewDelegate {
 public:
  std::shared_ptr<platform::ui::View> ViewForZooming(platform::ui::ScrollView&) override { return content; }
  std::shared_ptr<platform::ui::View> content;
};

class ZRRemoteGraphicsView2PeerTest : public DemoPagePeerTest {
 protected:
  // The tiles' user space runs y down, as the view replays into it.
  int TileDifferences(const platform::Image& tile) {
    m_gc->SetShadowOffsetScale(1, -1);
    return PatchDifferences(tile);
  }
};

TEST_F(ZRRemoteGraphicsView2PeerTest, RandomScrollZoomAndReleasesWhileThePeerPatchesTheTrace) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndSendPage());

  testing_support::ui::TestEnvironment env(platform::DeviceProfile::Tablet2x());
  grid_test::ResetGridState();
  {
    auto frame = MakeFrameStandIn();
    auto window = platform::ui::Window::Create();
    window->SetRootView(platform::ui::View::Create(window->Bounds()));
    window->MakeMain();
    auto scroll = platform::ui::ScrollView::Create(window->Bounds());
    auto zoomer = std::make_shared<Zoomer>();
    zoomer->content = platform::ui::View::Create(Rect(0, 0, 1536, 1536));
    scroll->SetDelegate(zoomer);
    scroll->SetZoomLimits(0.5, 2);
    scroll->SetContentSize(platform::Size{1536, 1536});
    scroll->AddChild(zoomer->content);
    window->RootView()->AddChild(scroll);
    auto view = ZRRemoteGraphicsView2::Create();
    zoomer->content->AddChild(view);
    view->SetRxGraphicsContext(m_gc);
    view->SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate>(frame));
    view->SetFrame(Rect(0, 0, 1536, 1536));
    m_gc->SetClient(quorvex::ZRRxGraphicsContextBridge::Create(view));

    std::printf("grid soak: seed %u, %d steps\n", kSoakSeed, kSteps);
    RecordProperty("seed", static_cast<int>(kSoakSeed));
    std::mt19937 random(kSoakSeed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    for (int i = 0; i < kSteps; ++i) {
      ASSERT_TRUE(SendPatch(i, PatchColor(i)));
      switch (pick(6)) {
        case 0:
          scroll->SetContentOffset(platform::Point{static_cast<double>(pick(800)), static_cast<double>(pick(600))});
          view->UpdateViewport();
          view->UpdateViewportWithScrollSpeed(platform::Point{static_cast<double>(pick(4000) - 2000),
                                                              static_cast<double>(pick(8000) - 4000)});
          break;
        case 1:
          scroll->SetZoomScale(0.5 + pick(16) / 10.0);
          view->DrawViewport();
          break;
        case 2:
          view->UpdateElementsInRect(Rect(pick(1200), pick(1200), 1 + pick(400), 1 + pick(400)));
          break;
        case 3:
          if (pick(3) == 0) {
            // The view leaves the window while its tiles may be painted,
            // and comes back.
            view->RemoveFromParent();
            platform::RunLoop::Main().RunUntilIdle();
            zoomer->content->AddChild(view);
          } else if (const auto& elements = view->GridLayer().Elements(); !elements.empty()) {
            elements[static_cast<size_t>(pick(static_cast<int>(elements.size())))]->ReleaseLayer();
          }
          break;
        case 4:
          platform::ui::Application::Shared()->ReceiveMemoryWarning();
          break;
        default:
          if (pick(2)) {
            view->FlushContentOutsideViewport();
          } else {
            view->FlushContent();
          }
          view->UpdateElementsInRect(view->Bounds());
          break;
      }
      env.Advance(0.02);
      platform::RunLoop::Main().RunUntilIdle();
      // Every tenth step lets the thread finish what it has: on a slow run
      // (a sanitizer's) each step's invalidation would otherwise supersede
      // every paint still going, and none would ever land meanwhile.
      if (i % 10 == 9) {
        ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
        platform::RunLoop::Main().RunUntilIdle();
      }
    }
    ASSERT_TRUE(WaitForEvent({"\"event\":\"done\"", "\"req\":\"patch" + std::to_string(kSteps - 1) + "\""}));
    // Once the last patch is applied and routed, a repaint of the page's
    // tile shows what one replay of the final trace shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int differences = -1;
    while (differences != 0 && std::chrono::steady_clock::now() < deadline) {
      env.Advance(0.02);
      ASSERT_TRUE(quorvex::DrainSharedRunner());
      platform::RunLoop::Main().RunUntilIdle();
      view->UpdateElementsInRect(Rect(0, 0, 512, 512));
      ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
      std::shared_ptr<ZRRxGridElementLayer> tile = view->GridLayer().Elements()[0]->Layer();
      if (tile && tile->Contents()) differences = TileDifferences(*tile->Contents());
    }
    EXPECT_EQ(differences, 0);
    EXPECT_GT(BackgroundDrawThread::PaintedTiles(), 10u);

    m_gc->SetClient(nullptr);
    platform::RunLoop::Main().RunUntilIdle();
    EXPECT_FALSE(view->HoldsItself());
    scroll->SetDelegate({});
    view->RemoveFromParent();
    scroll->RemoveFromParent();
  }
  grid_test::ResetGridState();
  env.RunUntilIdle();
  EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
  EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 0u);
  EXPECT_EQ(env.TearDown(), "");
}

}  // namespace
}  // namespace talvo
