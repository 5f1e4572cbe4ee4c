#include "clientlib/ZRRemoteGraphicsView.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/DrawingContext.h"
#include "tests/clientlib/GraphicsViewTestSupport.h"

namespace talvo {
namespace {

using namespace graphics_view_test;
using platform::Rect;
using Tiles = ZRRemoteGraphicsView::TileSettings;

std::string Describe(const Tiles& t) {
  return std::to_string(static_cast<int>(t.tileSize.width)) + "x" + std::to_string(static_cast<int>(t.tileSize.height)) +
         " levels " + std::to_string(t.levelsOfDetail) + " bias " + std::to_string(t.levelBias);
}

// Tile settings by idiom, then after the zoom scales given, in order.
TEST(ZRRemoteGraphicsViewSettings, ByIdiomAndOnceAboveZoom1_7) {
  struct Case {
    const char* name;
    platform::DeviceProfile profile;
    std::vector<double> zooms;
    Tiles expected;
  } cases[] = {
      {"phone at creation", platform::DeviceProfile::Phone2x(), {}, {{1024, 1024}, 2, 0}},
      {"phone at exactly 1.7", platform::DeviceProfile::Phone2x(), {1.7}, {{1024, 1024}, 2, 0}},
      {"phone at 1.71", platform::DeviceProfile::Phone2x(), {1.71}, {{1024, 1024}, 3, 1}},
      {"phone zoomed out again", platform::DeviceProfile::Phone2x(), {1.71, 1.0, 0.5}, {{1024, 1024}, 3, 1}},
      {"phone below, then above", platform::DeviceProfile::Phone2x(), {0.5, 1.0, 3.0}, {{1024, 1024}, 3, 1}},
      {"tablet at creation", platform::DeviceProfile::Tablet2x(), {}, {{512, 512}, 3, 1}},
      {"tablet at scale 1 zoomed in", platform::DeviceProfile::Tablet1x(), {1.71, 3.0}, {{512, 512}, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ui::TestEnvironment env(c.profile);
    {
      auto view = ZRRemoteGraphicsView::Create(Rect(0, 0, 320, 480));
      for (double zoom : c.zooms) view->SetZoomScale(zoom);
      EXPECT_EQ(Describe(view->CurrentTileSettings()), Describe(c.expected));
      const bool zoomedIn = c.profile.idiom == platform::DeviceIdiom::kPad ||
                            (!c.zooms.empty() && *std::max_element(c.zooms.begin(), c.zooms.end()) > 1.7);
      EXPECT_EQ(view->ZoomInTilesEnabled(), zoomedIn);
      EXPECT_EQ(view->GetContentPlacement(), platform::ui::ContentPlacement::kTopLeft);
      // Touches go to the frame view underneath.
      EXPECT_FALSE(view->ContainsPoint({10, 10}, nullptr));
    }
    EXPECT_EQ(env.TearDown(), "");
  }
}

// Dirty rectangles in view coordinates, one after the other: the frame grows
// to the far corner of one reaching beyond the bounds, origin kept, and never
// shrinks.
TEST(ZRRemoteGraphicsViewGrowth, TheFrameGrowsToTheFarCornerAndNeverShrinks) {
  struct Case {
    const char* name;
    Rect frame;
    std::vector<Rect> dirty;
    Rect expected;
  } cases[] = {
      {"inside", {0, 0, 100, 80}, {{10, 10, 20, 20}}, {0, 0, 100, 80}},
      {"beyond both edges", {0, 0, 100, 80}, {{50, 60, 100, 40}}, {0, 0, 150, 100}},
      {"beyond the bottom only", {0, 0, 100, 80}, {{90, 0, 10, 200}}, {0, 0, 100, 200}},
      {"origin kept", {20, 30, 100, 80}, {{0, 0, 150, 50}}, {20, 30, 150, 80}},
      {"grown, then a small one", {0, 0, 100, 80}, {{0, 0, 300, 300}, {0, 0, 10, 10}}, {0, 0, 300, 300}},
      {"left of the origin", {0, 0, 100, 80}, {{-50, -50, 20, 20}}, {0, 0, 100, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ui::TestEnvironment env;
    {
      auto view = ZRRemoteGraphicsView::Create(c.frame);
      for (const Rect& r : c.dirty) view->OnGraphicsContextNeedUpdateInRect(r);
      EXPECT_EQ(view->Frame(), c.expected);
    }
    EXPECT_EQ(env.TearDown(), "");
  }
}

class ZRRemoteGraphicsViewTest : public GraphicsViewFixture {
 protected:
  std::shared_ptr<ZRRemoteGraphicsView> MakeView(const Rect& frame, const std::shared_ptr<FrameStandIn>& delegate) {
    auto view = ZRRemoteGraphicsView::Create(frame);
    view->SetRxGraphicsContext(m_gc);
    if (delegate) view->SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate>(delegate));
    return view;
  }
  // Ends the view's hold on itself, as the context's detachment does.
  static void Detach(const std::shared_ptr<ZRRemoteGraphicsView>& view) { view->OnGraphicsContextWillDetachClient(); }
};

// A fresh view that replaces a flushed one draws nothing until the first
// need-update message, whichever of the two comes.
TEST_F(ZRRemoteGraphicsViewTest, SuppressedTilesStayEmptyUntilTheFirstNeedUpdate) {
  SendTrace(RxIntRect(0, 0, 200, 100), FillRect(0, 0, 200, 100, kRed));
  auto frame = MakeFrameStandIn();
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole content" : "rectangle");
    auto view = MakeView(Rect(0, 0, 200, 100), frame);
    view->SuppressRenderUntilGraphicsContextUpdate();
    EXPECT_TRUE(view->RenderSuppressed());
    EXPECT_EQ(PixelAt(*Composite(*view, 1), 50, 50), 0u);
    if (whole) {
      view->OnGraphicsContextNeedUpdate();
    } else {
      view->OnGraphicsContextNeedUpdateInRect(Rect(0, 0, 200, 100));
    }
    EXPECT_FALSE(view->RenderSuppressed());
    EXPECT_EQ(PixelAt(*Composite(*view, 1), 50, 50), kRed);
    Detach(view);
  }
}

// What the view holds of itself, step by step, and when it dies.
TEST_F(ZRRemoteGraphicsViewTest, TheSelfReferenceFollowsTheContextUntilDetach) {
  auto view = ZRRemoteGraphicsView::Create(Rect(0, 0, 10, 10));
  std::weak_ptr<ZRRemoteGraphicsView> weak = view;
  struct Step {
    const char* name;
    enum { kSetContext, kSetNull, kDetach } action;
    bool holdsItself;
  } steps[] = {
      {"a null context first", Step::kSetNull, false},
      {"a context", Step::kSetContext, true},
      {"the same context again", Step::kSetContext, true},
      {"detached", Step::kDetach, false},
      {"the same context after the detach", Step::kSetContext, false},
      {"null, then", Step::kSetNull, false},
      {"the context once more", Step::kSetContext, true},
      {"a null context keeps the hold", Step::kSetNull, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.action) {
      case Step::kSetContext:
        view->SetRxGraphicsContext(m_gc);
        break;
      case Step::kSetNull:
        view->SetRxGraphicsContext(nullptr);
        break;
      case Step::kDetach:
        Detach(view);
        break;
    }
    EXPECT_EQ(view->HoldsItself(), step.holdsItself);
  }
  EXPECT_FALSE(view->RxGraphicsContext());
  // Nobody else holds it now: it lives on until the detach message.
  ZRRemoteGraphicsView* raw = view.get();
  view.reset();
  m_env.RunUntilIdle();
  ASSERT_FALSE(weak.expired());
  raw->OnGraphicsContextWillDetachClient();
  m_env.RunUntilIdle();
  EXPECT_TRUE(weak.expired());
}

// Without a graphics context, a delegate, or a render-context manager, tiles
// are asked for and left empty.
TEST_F(ZRRemoteGraphicsViewTest, NothingIsDrawnWithoutContextDelegateOrManager) {
  SendTrace(RxIntRect(0, 0, 200, 100), FillRect(0, 0, 200, 100, kRed));
  struct Case {
    const char* name;
    bool context, delegate, manager, delegateLives;
    uint32_t expected;
  } cases[] = {
      {"all three", true, true, true, true, kRed},
      {"no context", false, true, true, true, 0},
      {"no delegate", true, false, true, true, 0},
      {"no manager", true, true, false, true, 0},
      {"the delegate has gone", true, true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = MakeFrameStandIn();
    if (!c.manager) frame->manager = nullptr;
    auto view = ZRRemoteGraphicsView::Create(Rect(0, 0, 200, 100));
    if (c.context) view->SetRxGraphicsContext(m_gc);
    if (c.delegate) view->SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate>(frame));
    if (!c.delegateLives) frame.reset();
    auto picture = Composite(*view, 1);
    EXPECT_EQ(PixelAt(*picture, 50, 50), c.expected);
    EXPECT_GT(view->TiledLayer().PaintedCount(), 0u);
    Detach(view);
  }
}

// The page painted tile by tile at scale 2 (phone tiles of 512 points: four
// of them over 700 x 600) equals one replay of the whole area into one
// surface of the same scale. Shapes and their shadows cross the tile edges,
// and one shadow is cast into a tile by a shape of its neighbour. Shadows
// grow with the scale like everything else.
TEST_F(ZRRemoteGraphicsViewTest, TilesEqualOneDirectReplayShadowsIncluded) {
  const RxIntRect all(0, 0, 700, 600);
  SendTrace(all, Concat({FillRect(0, 0, 700, 600, kWhite), SetShadow(20, 0, 0, 0x80000000),
                         FillRect(480, 100, 60, 60, kRed), SetShadow(6, 4, 5, 0x80000000),
                         FillRect(440, 440, 68, 68, kGreen), SetFillColor(kBlue), FillEllipse(200, 480, 100, 70),
                         ClearShadow(), FillRect(600, 300, 80, 250, kRed)}));
  auto frame = MakeFrameStandIn();
  auto view = MakeView(Rect(0, 0, 700, 600), frame);
  auto tiles = Composite(*view, 2);
  EXPECT_EQ(view->TiledLayer().TileCount(), 4u);

  // The reference: the same area replayed at once, in a context whose
  // transform carries the whole scale, as the tiles' contexts do.
  auto dc = platform::ui::DrawingContext::Begin(platform::Size{700, 600}, false, 2);
  quorvex::RxGraphicsContextRemote::DrawInfo info;
  info.sourceRect = all;
  info.destinationRect = all;
  m_gc->SetShadowOffsetScale(1, 1);
  quorvex::RxContext::BeginDraw();
  m_gc->DrawContext(&dc->Context(), info, frame->manager, nullptr);
  quorvex::RxContext::EndDraw();
  auto direct = dc->TakeImage();

  EXPECT_EQ(Differences(*tiles, *direct, 0), 0);
  // The red square's unblurred shadow lies 20 points (40 pixels) to its
  // right: at x 555 points it is there, at 565 points it has ended.
  EXPECT_NE(PixelAt(*tiles, 1110, 260), kWhite);
  EXPECT_EQ(PixelAt(*tiles, 1130, 260), kWhite);
  Detach(view);
}

}  // namespace
}  // namespace talvo
