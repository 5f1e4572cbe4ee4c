#include "clientlib/ZRTransparentObjectBackgroundView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "tests/clientlib/GraphicsViewTestSupport.h"
#include "tests/clientlib/GridTestSupport.h"

namespace talvo {
namespace {

using namespace graphics_view_test;
using platform::AffineTransform;
using platform::Rect;
using quorvex::RxGraphicsContextRemote;

constexpr uint32_t kObjectId = 7;

// A rotation by 90 degrees moved to the right by 400 points.
AffineTransform Rotated() { return AffineTransform(0, 1, -1, 0, 400, 0); }

void ExpectNear(const Rect& a, const Rect& b) {
  EXPECT_NEAR(a.x, b.x, 1e-9);
  EXPECT_NEAR(a.y, b.y, 1e-9);
  EXPECT_NEAR(a.width, b.width, 1e-9);
  EXPECT_NEAR(a.height, b.height, 1e-9);
}

class ZRTransparentObjectBackgroundViewTest : public GraphicsViewFixture {
 protected:
  ZRTransparentObjectBackgroundViewTest() : GraphicsViewFixture(platform::DeviceProfile::Tablet2x()) {}

  void SetUp() override {
    GraphicsViewFixture::SetUp();
    grid_test::ResetGridState();
    // The page, the object's background record at (100, 200), and what the
    // page draws over the object afterwards.
    SendTrace(RxIntRect(0, 0, 600, 600),
              Concat({FillRect(0, 0, 600, 600, kWhite), FillRect(110, 205, 20, 20, kRed),
                      FillRect(170, 110, 20, 20, kGreen),
                      ClearObjectBackground(kObjectId, Rect(100, 200, 50, 40), 100, 200),
                      FillRect(100, 200, 50, 40, kBlue)}));
  }
  void TearDown() override {
    grid_test::ResetGridState();
    m_env.RunUntilIdle();
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
    GraphicsViewFixture::TearDown();
  }

  // The view of a 50 x 40 object, outside any window (nothing is drawn
  // until asked).
  std::shared_ptr<ZRTransparentObjectBackgroundView> MakeView(const AffineTransform& transform) {
    auto view = ZRTransparentObjectBackgroundView::Create(Rect(0, 0, 50, 40));
    view->SetRxGraphicsContext(m_gc);
    view->SetObjectId(kObjectId);
    view->SetObjectBounds(Rect(0, 0, 50, 40));
    view->SetObjectTransform(transform);
    return view;
  }

  // A direct replay of the area behind the object, as kind 3 draws it.
  platform::RefPtr<platform::Image> Direct(const RxIntRect& source, platform::Size size) {
    auto dc = platform::ui::DrawingContext::Begin(size, false, 2);
    quorvex::RxRenderTrace::DrawTarget target;
    target.kind = quorvex::RxRenderTrace::DrawTarget::kObjectBackground;
    target.objectId = kObjectId;
    RxGraphicsContextRemote::DrawInfo info;
    info.sourceRect = source;
    info.destinationRect = RxIntRect(0, 0, source.width, source.height);
    info.target = &target;
    m_gc->SetShadowOffsetScale(1, -1);
    quorvex::RxContext::BeginDraw();
    m_gc->DrawContext(&dc->Context(), info, nullptr, nullptr);
    quorvex::RxContext::EndDraw();
    return dc->TakeImage();
  }
};

// The bounding box and the dirty rectangles it takes, with the identity and
// under a rotation.
TEST_F(ZRTransparentObjectBackgroundViewTest, DirtyRectanglesAreMappedIntoTheView) {
  struct Case {
    const char* name;
    AffineTransform transform;
    Rect box;
    Rect dirty;
    Rect marked;
  };
  const std::vector<Case> cases = {
      {"identity", AffineTransform(), {100, 200, 50, 40}, {120, 210, 100, 100}, {20, 10, 30, 30}},
      {"rotated", Rotated(), {160, 100, 40, 50}, {170, 80, 100, 100}, {10, 0, 30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = MakeView(c.transform);
    ExpectNear(view->ObjectBoundingBox(), c.box);
    for (const auto& element : view->GridLayer().Elements()) element->ClearDirty();
    view->OnGraphicsContextNeedUpdateInRect(Rect(0, 0, 10, 10));
    EXPECT_FALSE(view->GridLayer().Elements()[0]->Dirty()) << "outside the box: only a redisplay";
    view->OnGraphicsContextNeedUpdateInRect(c.dirty);
    ExpectNear(view->GridLayer().Elements()[0]->DirtyRect(), c.marked);
  }
}

// Without a context the box is empty and nothing is marked.
TEST_F(ZRTransparentObjectBackgroundViewTest, WithoutAContextNothingIsMarked) {
  auto view = ZRTransparentObjectBackgroundView::Create(Rect(0, 0, 50, 40));
  EXPECT_FALSE(view->Interactive());
  EXPECT_EQ(view->ObjectBoundingBox(), Rect());
  view->GridLayer().Elements()[0]->ClearDirty();
  view->OnGraphicsContextNeedUpdateInRect(Rect(0, 0, 100, 100));
  EXPECT_FALSE(view->GridLayer().Elements()[0]->Dirty());
  view->SetAllElementsNeedUpdate();
  view->DrawInRect(view->Bounds());
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  platform::RefPtr<platform::Image> tile = view->GridLayer().Elements()[0]->Layer()->Contents();
  ASSERT_TRUE(tile);
  EXPECT_EQ(PixelAt(*tile, 10, 10), 0u) << "painted empty";
}

// Each setter repaints the whole view.
TEST_F(ZRTransparentObjectBackgroundViewTest, EverySetterRepaintsTheWholeView) {
  auto view = MakeView(AffineTransform());
  const std::vector<std::function<void()>> setters = {
      [&] { view->SetRxGraphicsContext(m_gc); },
      [&] { view->SetObjectId(kObjectId); },
      [&] { view->SetObjectBounds(Rect(0, 0, 50, 40)); },
      [&] { view->SetObjectTransform(AffineTransform()); },
  };
  for (size_t i = 0; i < setters.size(); ++i) {
    SCOPED_TRACE(i);
    view->GridLayer().Elements()[0]->ClearDirty();
    setters[i]();
    EXPECT_EQ(view->GridLayer().Elements()[0]->DirtyRect(), Rect(0, 0, 50, 40));
  }
}

// The tiles show what the page draws behind the object up to its record,
// as one direct replay with the object-background filter does, also when
// the object is rotated.
TEST_F(ZRTransparentObjectBackgroundViewTest, TilesEqualADirectObjectBackgroundReplay) {
  struct Case {
    const char* name;
    AffineTransform transform;
    RxIntRect source;
    uint32_t inside;
  };
  for (const Case& c : {Case{"identity", AffineTransform(), {100, 200, 50, 40}, kRed},
                        Case{"rotated", Rotated(), {160, 100, 50, 40}, kGreen}}) {
    SCOPED_TRACE(c.name);
    auto view = MakeView(c.transform);
    view->DrawInRect(view->Bounds());
    ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
    platform::RefPtr<platform::Image> tile = view->GridLayer().Elements()[0]->Layer()->Contents();
    ASSERT_TRUE(tile);
    EXPECT_EQ(Differences(*tile, *Direct(c.source, platform::Size{50, 40}), 0), 0);
    // (20, 15) of the view: the red square behind the object, or with the
    // rotation the green one; never the blue drawn over the object.
    EXPECT_EQ(PixelAt(*tile, 40, 30), c.inside);
  }
}

}  // namespace
}  // namespace talvo
