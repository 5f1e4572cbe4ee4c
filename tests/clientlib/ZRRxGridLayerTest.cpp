#include "clientlib/ZRRxGridLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "graphics/GxBitmap.h"
#include "platform/foundation/Device.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/clientlib/GridTestSupport.h"

namespace talvo {
namespace {

using grid_test::LogCapture;
using platform::Rect;
using platform::Size;
using testing_support::ui::TestEnvironment;

class GridLayerTest : public ::testing::Test {
 protected:
  GridLayerTest() : m_env(platform::DeviceProfile::Tablet2x()) {}
  void TearDown() override {
    grid_test::ResetGridState();
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
    EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 0u);
    EXPECT_EQ(ZRRxGridElementOrder::Size(), 0u);
    EXPECT_EQ(m_env.TearDown(), "");
  }

  static std::vector<Rect> Frames(const ZRRxGridLayer& grid) {
    std::vector<Rect> out;
    for (const auto& element : grid.Elements()) out.push_back(element->Frame());
    return out;
  }

  TestEnvironment m_env;
};

// Re-cutting a 100-point grid for sizes that are not multiples of the tile:
// kept tiles first (edge ones clipped or widened), new ones after them in
// row order.
TEST_F(GridLayerTest, ReCuttingKeepsClipsAndAppends) {
  struct Step {
    const char* name;
    Size size;
    std::vector<Rect> frames;
    // Which elements (by index) are dirty afterwards, all others clean.
    std::vector<bool> dirty;
  };
  const std::vector<Step> steps = {
      {"first size", {250, 120}, {{0, 0, 100, 100}, {100, 0, 100, 100}, {200, 0, 50, 100},
                                  {0, 100, 100, 20}, {100, 100, 100, 20}, {200, 100, 50, 20}},
       {true, true, true, true, true, true}},
      {"grow", {260, 120}, {{0, 0, 100, 100}, {100, 0, 100, 100}, {200, 0, 60, 100},
                            {0, 100, 100, 20}, {100, 100, 100, 20}, {200, 100, 60, 20}},
       {false, false, true, false, false, true}},
      {"grow a row and a column", {310, 210}, {{0, 0, 100, 100}, {100, 0, 100, 100}, {200, 0, 100, 100},
                                               {0, 100, 100, 100}, {100, 100, 100, 100}, {200, 100, 100, 100},
                                               {300, 0, 10, 100}, {300, 100, 10, 100}, {0, 200, 100, 10},
                                               {100, 200, 100, 10}, {200, 200, 100, 10}, {300, 200, 10, 10}},
       {false, false, true, true, true, true, true, true, true, true, true, true}},
      {"shrink", {150, 100}, {{0, 0, 100, 100}, {100, 0, 50, 100}}, {false, true}},
      {"same size", {150, 100}, {{0, 0, 100, 100}, {100, 0, 50, 100}}, {false, false}},
  };
  auto grid = ZRRxGridLayer::Create(Size{100, 100}, 2);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::vector<std::shared_ptr<ZRRxGridElement>> before = grid->Elements();
    grid->SetContentSize(step.size);
    EXPECT_EQ(Frames(*grid), step.frames);
    ASSERT_EQ(grid->Elements().size(), step.dirty.size());
    for (size_t i = 0; i < step.dirty.size(); ++i) EXPECT_EQ(grid->Elements()[i]->Dirty(), step.dirty[i]) << i;
    // Kept elements stay the same objects.
    for (size_t i = 0; i < std::min(before.size(), grid->Elements().size()) && i < 2; ++i)
      if (!before.empty()) {
        EXPECT_EQ(grid->Elements()[i], before[i]);
      }
    for (const auto& element : grid->Elements()) element->ClearDirty();
  }
  EXPECT_EQ(ZRRxGridElementOrder::Size(), 2u) << "dropped elements left the order";
}

// A content size that is negative, not finite or larger than any bitmap may
// be never decides how many elements are made.
TEST_F(GridLayerTest, UnusableContentSizesAreBounded) {
  struct Case {
    const char* name;
    Size size;
    size_t elements;
    size_t logLines;
  };
  const uint64_t previous = quorvex::GxBitmap::SetMaxPixels(1000 * 1000);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"negative", {-500, 300}, 0, 0},
      {"not a number", {nan, 300}, 0, 0},
      {"infinite", {inf, inf}, 0, 0},
      // 4000 x 4000 has 16 times the area: each side is quartered.
      {"too large", {4000, 4000}, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = ZRRxGridLayer::Create(Size{512, 512}, 2);
    LogCapture log;
    grid->SetContentSize(c.size);
    EXPECT_EQ(grid->Elements().size(), c.elements);
    EXPECT_EQ(log.Lines().size(), c.logLines);
    if (c.elements) {
      EXPECT_EQ(grid->ContentSize(), (Size{1000, 1000}));
    }
  }
  quorvex::GxBitmap::SetMaxPixels(previous);
}

// Dirty rectangles are clipped to the element; one outside it or touching
// it only along an edge changes nothing; overlapping ones unite.
TEST_F(GridLayerTest, DirtyRectanglesOfAnElement) {
  struct Case {
    const char* name;
    std::vector<Rect> marks;
    bool dirty;
    Rect expected;
  };
  const Rect frame(512, 0, 488, 512);
  const std::vector<Case> cases = {
      {"outside", {{0, 0, 100, 100}}, false, Rect::Null()},
      {"on the left edge", {{412, 0, 100, 100}}, false, Rect::Null()},
      {"on the bottom edge", {{600, 512, 10, 10}}, false, Rect::Null()},
      {"crossing the edge", {{500, 10, 30, 20}}, true, {512, 10, 18, 20}},
      {"two overlapping", {{600, 100, 100, 100}, {650, 150, 100, 100}}, true, {600, 100, 150, 150}},
      {"one inside the other", {{600, 100, 100, 100}, {610, 110, 10, 10}}, true, {600, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto element = ZRRxGridElement::Create(frame);
    element->ClearDirty();
    for (const Rect& r : c.marks) element->SetDirtyRect(r);
    EXPECT_EQ(element->Dirty(), c.dirty);
    EXPECT_EQ(element->DirtyRect(), c.expected);
  }
}

// The grid hands dirty rectangles to the elements they meet, with the part
// inside each.
TEST_F(GridLayerTest, TheGridMarksOnlyTheElementsARectangleMeets) {
  auto grid = ZRRxGridLayer::Create(Size{512, 512}, 2);
  grid->SetContentSize(Size{1000, 1000});
  for (const auto& element : grid->Elements()) element->ClearDirty();
  grid->SetElementsNeedUpdateInRect(Rect(500, 100, 20, 412));
  EXPECT_EQ(grid->Elements()[0]->DirtyRect(), Rect(500, 100, 12, 412));
  EXPECT_EQ(grid->Elements()[1]->DirtyRect(), Rect(512, 100, 8, 412));
  EXPECT_FALSE(grid->Elements()[2]->Dirty()) << "touching row 2 only along its edge";
  EXPECT_FALSE(grid->Elements()[3]->Dirty());
  EXPECT_EQ(grid->GetElementsNeedUpdateInRect(Rect(0, 0, 1000, 1000)).size(), 2u);
  EXPECT_EQ(grid->GetElementsInRect(Rect(511, 511, 2, 2)).size(), 4u);
}

// What a tile counts against the budget: twice its bitmap.
TEST_F(GridLayerTest, TileMemoryIsTwiceTheBitmap) {
  struct Case {
    double points;
    double scale;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {256, 2, 2'097'152},
      {1024, 1, 8'388'608},
      {512, 2, 8'388'608},
      {100.5, 1, 80'802},  // 4 x 100.5 x 100.5 = 40401
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    EXPECT_EQ(ZRRxGridElementLayer::BufferMemoryFor(Size{c.points, c.points}, c.scale), c.bytes);
    auto layer = ZRRxGridElementLayer::Create(Rect(0, 0, c.points, c.points), c.scale, nullptr);
    EXPECT_EQ(layer->BufferMemorySize(), c.bytes);
    EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), c.bytes);
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 1u);
    layer->RemoveTile();
    layer->RemoveTile();
    EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 0u) << "counted out once";
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
  }
}

// A tile layer keeps its bitmap context and its count across a resize to
// the same size; a new size makes a new context and corrects the count.
TEST_F(GridLayerTest, AResizeToTheSameSizeKeepsContextAndCount) {
  auto grid = ZRRxGridLayer::Create(Size{256, 256}, 2);
  auto layer = ZRRxGridElementLayer::Create(Rect(0, 0, 256, 256), 2, nullptr);
  EXPECT_FALSE(layer->AcquireBitmapContext()) << "no bitmap before the layer is attached";
  layer->AttachTo(*grid);
  platform::RefPtr<platform::GraphicsContext> first = layer->AcquireBitmapContext();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Width(), 512);
  layer->ReturnBitmapContext(first);

  layer->SetTileFrame(Rect(256, 0, 256, 256));
  platform::RefPtr<platform::GraphicsContext> again = layer->AcquireBitmapContext();
  EXPECT_EQ(again.get(), layer->AcquireBitmapContext().get());
  EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 2'097'152u);

  layer->SetTileFrame(Rect(256, 0, 128, 256));
  platform::RefPtr<platform::GraphicsContext> resized = layer->AcquireBitmapContext();
  ASSERT_TRUE(resized);
  EXPECT_NE(resized.get(), again.get());
  EXPECT_EQ(resized->Width(), 256);
  EXPECT_EQ(layer->BufferMemorySize(), 1'048'576u);
  EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 1'048'576u);
  layer->RemoveTile();
  EXPECT_FALSE(layer->AcquireBitmapContext()) << "a removed layer paints nothing";
  EXPECT_EQ(layer->Superlayer(), nullptr);
}

// A tile's pixels are handed over without a copy: the image handed over is
// never drawn into again; a later painting of part of the tile starts from
// the pixels handed over, a painting of the whole tile from clear pixels,
// and a painting left half done is dropped for the pixels handed over.
TEST_F(GridLayerTest, HandedOverPixelsStayAsPaintedAndSeedTheNextPartialPainting) {
  auto grid = ZRRxGridLayer::Create(Size{64, 64}, 1);
  auto layer = ZRRxGridElementLayer::Create(Rect(0, 0, 64, 64), 1, nullptr);
  layer->AttachTo(*grid);
  auto pixel = [](const platform::Image& image, int x, int y) {
    uint32_t p;
    std::memcpy(&p, image.Data() + static_cast<size_t>(y) * image.BytesPerRow() + static_cast<size_t>(x) * 4, 4);
    return p;
  };
  const uint32_t red = 0xffff0000, blue = 0xff0000ff;
  bool fresh = false;
  platform::RefPtr<platform::GraphicsContext> ctx = layer->AcquireBitmapContext(true, &fresh);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(fresh);
  ctx->SetFillColor(platform::Color(1, 0, 0, 1));
  ctx->FillRect(Rect(0, 0, 64, 64));
  platform::RefPtr<platform::Image> first = layer->HandOverBitmap(ctx);
  ASSERT_TRUE(first);
  EXPECT_FALSE(ctx) << "the context is let go";

  ctx = layer->AcquireBitmapContext(false, &fresh);
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(fresh) << "starts from the pixels handed over";
  ctx->SetFillColor(platform::Color(0, 0, 1, 1));
  ctx->FillRect(Rect(0, 0, 16, 16));
  platform::RefPtr<platform::Image> second = layer->HandOverBitmap(ctx);
  ASSERT_TRUE(second);
  for (int y : {0, 10, 40, 63})
    for (int x : {0, 10, 40, 63}) EXPECT_EQ(pixel(*first, x, y), red) << x << "," << y;
  EXPECT_EQ(pixel(*second, 40, 40), red);
  EXPECT_EQ(pixel(*second, 63, 0), red);
  int painted = 0;
  for (int y = 0; y < 64; ++y) painted += pixel(*second, 5, y) == blue ? 1 : 0;
  EXPECT_EQ(painted, 16);

  // A half-done painting is dropped: the next starts again from the second.
  ctx = layer->AcquireBitmapContext(false, &fresh);
  ASSERT_TRUE(ctx);
  ctx->SetFillColor(platform::Color(0, 1, 0, 1));
  ctx->FillRect(Rect(0, 0, 64, 64));
  layer->DiscardBitmapContext(ctx);
  ctx = layer->AcquireBitmapContext(false, &fresh);
  ASSERT_TRUE(ctx);
  platform::RefPtr<platform::Image> third = layer->HandOverBitmap(ctx);
  ASSERT_TRUE(third);
  EXPECT_EQ(pixel(*third, 40, 40), red);

  ctx = layer->AcquireBitmapContext(true, &fresh);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(fresh);
  platform::RefPtr<platform::Image> clear = layer->HandOverBitmap(ctx);
  ASSERT_TRUE(clear);
  EXPECT_EQ(pixel(*clear, 40, 40), 0u);
  layer->RemoveTile();
  EXPECT_FALSE(layer->HandOverBitmap(ctx));
}

// Pixels come back to their tile once the image they make is let go, and
// the next painting goes into them, cleared; pixels of another size, or
// coming back to a removed tile, are freed.
TEST_F(GridLayerTest, PaintingsGoIntoThePixelsOfImagesLetGo) {
  auto grid = ZRRxGridLayer::Create(Size{64, 64}, 1);
  auto layer = ZRRxGridElementLayer::Create(Rect(0, 0, 64, 64), 1, nullptr);
  layer->AttachTo(*grid);
  bool fresh = false;
  platform::RefPtr<platform::GraphicsContext> ctx = layer->AcquireBitmapContext(true, &fresh);
  ASSERT_TRUE(ctx);
  ctx->SetFillColor(platform::Color(1, 0, 0, 1));
  ctx->FillRect(Rect(0, 0, 64, 64));
  platform::RefPtr<platform::Image> first = layer->HandOverBitmap(ctx);
  ASSERT_TRUE(first);
  const uint8_t* firstPixels = first->Data();

  ctx = layer->AcquireBitmapContext(true, &fresh);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(fresh) << "the first image is still shown: new, clear pixels";
  EXPECT_NE(ctx->BitmapData(), firstPixels);
  platform::RefPtr<platform::Image> second = layer->HandOverBitmap(ctx);
  ASSERT_TRUE(second);

  first = nullptr;  // replaced on screen and let go
  ctx = layer->AcquireBitmapContext(true, &fresh);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->BitmapData(), firstPixels);
  EXPECT_TRUE(fresh);
  uint32_t p;
  std::memcpy(&p, ctx->BitmapData() + 10 * ctx->BytesPerRow() + 40, 4);
  EXPECT_EQ(p, 0u) << "the first painting is gone";
  layer->ReturnBitmapContext(ctx);

  // A new size drops the context (its pixels come back) and the spare.
  layer->SetTileFrame(Rect(0, 0, 32, 64));
  ctx = layer->AcquireBitmapContext(true, &fresh);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(ctx->Width(), 32);
  platform::RefPtr<platform::Image> third = layer->HandOverBitmap(ctx);
  ASSERT_TRUE(third);
  layer->RemoveTile();
  // Coming back after the removal, the pixels are freed (the leak check
  // of the sanitizer build sees to it).
  second = nullptr;
  third = nullptr;
}

// Images are let go on another thread while the tile keeps painting: the
// pixels that come back from there carry later paintings, each seen whole
// by the thread that lets it go (the ThreadSanitizer build checks the
// hand-offs), and a removal meanwhile frees what comes back after it.
TEST_F(GridLayerTest, PixelsLetGoOnAnotherThreadCarryLaterPaintings) {
  auto grid = ZRRxGridLayer::Create(Size{32, 32}, 1);
  auto layer = ZRRxGridElementLayer::Create(Rect(0, 0, 32, 32), 1, nullptr);
  layer->AttachTo(*grid);
  std::mutex lock;
  std::condition_variable changed;
  std::vector<platform::RefPtr<platform::Image>> handed;  // guarded by lock
  bool done = false;                                       // guarded by lock
  int released = 0;                                        // guarded by lock
  std::atomic<int> wrong{0};
  std::thread releaser([&] {
    for (uint8_t expected = 1;; ++expected) {
      platform::RefPtr<platform::Image> image;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return done || !handed.empty(); });
        if (handed.empty()) return;
        image = std::move(handed.front());
        handed.erase(handed.begin());
      }
      const uint8_t* data = image->Data();
      for (int y = 0; y < image->Height(); ++y)
        for (int x = 0; x < 4 * image->Width(); ++x)
          wrong += data[static_cast<size_t>(y) * image->BytesPerRow() + static_cast<size_t>(x)] != expected;
      image = nullptr;  // the pixels go back to the tile from this thread
      std::lock_guard<std::mutex> hold(lock);
      ++released;
      changed.notify_all();
    }
  });
  std::set<const uint8_t*> buffers;
  for (int i = 1; i <= 200; ++i) {
    platform::RefPtr<platform::GraphicsContext> ctx = layer->AcquireBitmapContext(true);
    ASSERT_TRUE(ctx);
    buffers.insert(ctx->BitmapData());
    std::memset(ctx->BitmapData(), i & 0xff, ctx->BytesPerRow() * static_cast<size_t>(ctx->Height()));
    platform::RefPtr<platform::Image> image = layer->HandOverBitmap(ctx);
    ASSERT_TRUE(image);
    std::unique_lock<std::mutex> hold(lock);
    handed.push_back(std::move(image));
    changed.notify_all();
    // Now and then the painter waits until every picture so far is let go,
    // so that later paintings find pixels to reuse however the two threads
    // are scheduled.
    if (i % 10 == 0 && !changed.wait_for(hold, std::chrono::seconds(60), [&] { return released == i; })) {
      ADD_FAILURE() << "the releasing thread stalled";
      break;
    }
  }
  layer->RemoveTile();
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    changed.notify_all();
  }
  releaser.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(buffers.size(), 200u) << "pixels let go were painted again";
}

// Totals over 4 GiB are counted without wrapping: 200 tiles of 1024 points
// at scale 2 count 6.25 GiB (no bitmap is made before a painting).
TEST_F(GridLayerTest, TotalsPassFourGibibytes) {
  std::vector<std::shared_ptr<ZRRxGridElementLayer>> layers;
  for (int i = 0; i < 200; ++i) layers.push_back(ZRRxGridElementLayer::Create(Rect(0, 0, 1024, 1024), 2, nullptr));
  EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), uint64_t(200) * 33'554'432u);
  EXPECT_GT(ZRRxGridElementLayer::TotalMemory(), uint64_t(4) << 30);
  for (auto& layer : layers) layer->RemoveTile();
  EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 0u);
}

// Releasing by age and clearing drop tile layers and leave the elements
// dirty over their whole frames.
TEST_F(GridLayerTest, ReleasingAndClearingTiles) {
  auto grid = ZRRxGridLayer::Create(Size{512, 512}, 2);
  grid->SetContentSize(Size{1024, 512});
  for (const auto& element : grid->Elements()) {
    auto layer = ZRRxGridElementLayer::Create(element->Frame(), 2, nullptr);
    layer->AttachTo(*grid);
    element->SetLayer(layer);
    element->ClearDirty();
  }
  m_env.Advance(1);
  grid->TouchElementsInRect(Rect(600, 0, 10, 10));
  EXPECT_EQ(grid->ReleaseElementsOlderThan(grid->Elements()[1]->TouchTime()), 1);
  EXPECT_FALSE(grid->Elements()[0]->Layer());
  EXPECT_EQ(grid->Elements()[0]->DirtyRect(), grid->Elements()[0]->Frame());
  EXPECT_TRUE(grid->Elements()[1]->Layer());
  EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 1u);

  grid->ClearElementsOutsideRect(Rect(0, 0, 100, 100));
  EXPECT_FALSE(grid->Elements()[1]->Layer());
  EXPECT_TRUE(grid->Elements()[1]->Dirty());
  EXPECT_EQ(grid->Sublayers().size(), 0u);
}

}  // namespace
}  // namespace talvo
