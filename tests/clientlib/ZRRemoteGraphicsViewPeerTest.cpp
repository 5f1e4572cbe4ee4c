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
#include "tests/integration/DemoPagePicture.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace talvo {
namespace {

using namespace graphics_view_test;
using platform::Rect;

constexpr int kPatches = 40;

class ZRRemoteGraphicsViewPeerTest : public quorvex::integration_test::RemotePeerSessionTest {
 protected:
  ZRRemoteGraphicsViewPeerTest() : RemotePeerSessionTest("talvo-device") {}

  void TearDown() override {
    m_gc = nullptr;
    platform::ui::TiledLayer::SetSynchronousForTesting(true);
    RemotePeerSessionTest::TearDown();
  }

  // The bundled page, as demo_page.py lists it for the peer.
  void SendPage() {
    std::string commands;
    ASSERT_TRUE(testing_support::RunCommand(
        {"/usr/bin/python3", quorvex::demo_page::kPageScript, "--commands"}, &commands))
        << commands;
    size_t start = 0;
    while (start < commands.size()) {
      size_t end = commands.find('\n', start);
      if (end == std::string::npos) end = commands.size();
      const std::string line = commands.substr(start, end - start);
      start = end + 1;
      if (!line.empty()) ASSERT_TRUE(Command(line)) << line;
    }
    ASSERT_TRUE(quorvex::replication_test::Eventually([&] {
      m_gc = quorvex::demo_page::AppliedPage();
      return m_gc != nullptr;
    }));
  }

  // The page's own patch, over again with another colour, without waiting
  // for the peer.
  bool SendPatch(int index, uint32_t argb) {
    char line[256];
    snprintf(line, sizeof line,
             "{\"cmd\":\"gc_patch\",\"id\":%u,\"dirty\":[300,130,120,120],\"operations\":[[28,1,"
             "[[\"fill_rect_with_color\",[300,130,120,120],%u]]]],\"req\":\"patch%d\"}",
             quorvex::demo_page::kPageContextId, argb, index);
    return m_peer.Send(line);
  }

  // Pixels of the patched area (300, 130, 120, 120) that differ between
  // picture (scale 2) and one replay of the current trace.
  int PatchDifferences(const platform::Image& picture) {
    auto dc = platform::ui::DrawingContext::Begin(platform::Size{480, 420}, false, 2);
    quorvex::RxGraphicsContextRemote::DrawInfo info;
    info.sourceRect = RxIntRect(0, 0, 480, 420);
    info.destinationRect = info.sourceRect;
    quorvex::RxContext::BeginDraw();
    m_gc->DrawContext(&dc->Context(), info, nullptr, nullptr);
    quorvex::RxContext::EndDraw();
    auto direct = dc->TakeImage();
    int n = 0;
    for (int y = 2 * 130; y < 2 * 250; ++y) {
      for (int x = 2 * 300; x < 2 * 420; ++x) n += PixelAt(picture, x, y) != PixelAt(*direct, x, y);
    }
    return n;
  }

  SmartPointer<quorvex::RxGraphicsContextCG> m_gc;
};

TEST_F(ZRRemoteGraphicsViewPeerTest, TwoTileWorkersPaintWhileThePeerPatchesTheTrace) {
  ASSERT_NO_FATAL_FAILURE(Connect(quorvex::FileSystem::PathString("/usr/share/fonts/truetype/dejavu"), 4u << 20));
  ASSERT_NO_FATAL_FAILURE(SendPage());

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
      const uint32_t argb = 0xff000000u | static_cast<uint32_t>((i * 37) % 256) << 16 | static_cast<uint32_t>((i * 91) % 256) << 8 |
             static_cast<uint32_t>(255 - i);
      ASSERT_TRUE(SendPatch(i, argb));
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
