// The tiled graphics view over a real session: the rendering peer sends the
// bundled page, then keeps patching its trace while the kit's two tile
// workers paint the view at scale 2. The sanitizer builds (ThreadSanitizer
// included) watch the sharing between the workers, the "RxContext" runner
// applying the patches and the main thread routing the dirty rectangles.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRRemoteGraphicsView.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/Window.h"
#include "testing/servers/ProcessCertificates.h"
#include "tests/clientlib/GraphicsViewTestSupport.h"
#include "tests/clientlib/DemoPagePeerTest.h"

namespace talvo {
namespace {

using namespace graphics_view_test;
using platform::Rect;

constexpr int kPatches = 40;

class ZRRemoteGraphicsViewPeerTest : public DemoPagePeerTest {
 protected:
  void TearDown() override {
    platform::ui::TiledLayer::SetSynchronousForTesting(true);
    DemoPagePeerTest::TearDown();
  }
};

TEST_F(ZRRemoteGraphicsViewPeerTest, TwoTileWorkersPaintWhileThePeerPatchesTheTrace) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndSendPage());

  testing_support::ui::TestEnvironment env;
  platform::ui::TiledLayer::SetSynchronousForTesting(false);
  {
    auto frame = MakeFrameStandIn();
    auto window = platform::ui::Window::Create();
    auto root = platform::ui::View::Create(Rect(0, 0, 480, 420));
    window->SetRootView(root);
    auto view = ZRRemoteGraphicsView::Create(Rect(0, 0, 480, 420));
    // Small tiles, so that several are painted at once.
    view->TiledLayer().SetTileSize(platform::Size{128, 128});
    view->SetRxGraphicsContext(m_gc);
    view->SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate>(frame));
    root->AddChild(view);
    m_gc->SetClient(quorvex::ZRRxGraphicsContextBridge::Create(view));

    for (int i = 0; i < kPatches; ++i) {
      ASSERT_TRUE(SendPatch(i, PatchColor(i)));
      Composite(*view, 2);
      env.Advance(0.02);
      platform::RunLoop::Main().RunUntilIdle();
    }
    ASSERT_TRUE(WaitForEvent({"\"event\":\"done\"", "\"req\":\"patch" + std::to_string(kPatches - 1) + "\""}));
    // Until the last patch has been applied, routed and painted, and a
    // composite finds nothing left to paint: then the patched area shows
    // what one replay of the final trace shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool quiet = false;
    int differences = -1;
    while (!quiet && std::chrono::steady_clock::now() < deadline) {
      env.Advance(0.02);
      ASSERT_TRUE(quorvex::DrainSharedRunner());
      platform::RunLoop::Main().RunUntil([&] { return window->PendingTileCount() == 0; }, std::chrono::seconds(20));
      auto picture = Composite(*view, 2);
      differences = PatchDifferences(*picture);
      quiet = window->PendingTileCount() == 0 && differences == 0;
    }
    EXPECT_TRUE(quiet) << differences << " pixels differ, " << window->PendingTileCount() << " tiles pending, "
                       << m_gc->GetAppliedRevisionCount() << " revisions applied";
    EXPECT_GT(view->TiledLayer().PaintedCount(), 40u);

    m_gc->SetClient(nullptr);
    platform::RunLoop::Main().RunUntilIdle();
    EXPECT_FALSE(view->HoldsItself());
    view->RemoveFromParent();
  }
  platform::ui::TiledLayer::SetSynchronousForTesting(true);
  EXPECT_EQ(env.TearDown(), "");
}

}  // namespace
}  // namespace talvo
