/*
 * Replays traces into a 100 by 100 bitmap and checks pixels, clipping and the balance of saved
 * states and layers. SendTrace delivers commands to an announced graphics context, Draw replays
 * them under the rectangles in m_info, and Pixel reads the outcome. The cases that must draw
 * nothing look at the bitmap and, in part, at whether the delegate was asked for a render context.
 * A trace has to be delivered and the runner drained before Draw can show it.
 */
#include "remote/replay/RxGraphicsContextCG.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/memory/BlockStream.h"
#include "remote/replay/RxRenderContextCG.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::Concat;
using testing_support::FrameRenderCommand;
using testing_support::RenderCommandBody;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kId = 71;
constexpr uint32_t kRed = 0xffff0000;

// Builds one framed fill command of type 27, ready to be joined with others into a trace.
Bytes FillWithColor(float x, float y, float w, float h, uint32_t argb) {
  return FrameRenderCommand(RenderCommandBody(27).FloatRect(x, y, w, h).Color(argb).U8(0));
}

// Counts the render contexts it makes.
class Delegate : public RxGraphicsContextCGDelegate {
 public:
  SmartPointer<RxRenderContextCG> CreateRenderContext(platform::GraphicsContext* context) override {
    ++created;
    return RxRenderContextCG::Create(context);
  }
  int created = 0;
};

class RxGraphicsContextCGTest : public RxContextFixture {
 protected:
  void SetUp() override {
    RxContextFixture::SetUp();
    ASSERT_TRUE(m_rep->Announce(kId, PackValue(static_cast<int>(RxContextType::kGraphicsContext))));
    SmartPointer<RxGraphicsContextRemote> gc = m_context->GetObject<RxGraphicsContextRemote>(kId);
    ASSERT_TRUE(gc);
    m_gc = static_cast<RxGraphicsContextCG*>(gc.get());
    m_bitmap = platform::GraphicsContext::CreateBitmap(100, 100, platform::PixelFormat::kPremultipliedBGRA,
                                                      platform::ContextOrigin::kTopDown);
    ASSERT_TRUE(m_bitmap);
    // Source and destination start out equal and cover the bitmap, so content maps one to one
    // unless a test changes them.
    m_info.sourceRect = RxIntRect(0, 0, 100, 100);
    m_info.destinationRect = RxIntRect(0, 0, 100, 100);
  }

  void TearDown() override {
    m_gc = nullptr;
    EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
    RxContextFixture::TearDown();
  }

  void SendTrace(const Bytes& commands) {
    BlockStream stream;
    // The package head is the kind byte 1, for a whole trace, followed by its dirty rectangle; the
    // commands come after it.
    stream << static_cast<uint8_t>(1) << RxIntRect(0, 0, 100, 100);
    Bytes package(stream.GetSize());
    stream.GetIterator().GetData(package.data(), stream.GetSize());
    package.insert(package.end(), commands.begin(), commands.end());
    package.push_back(0);
    ASSERT_TRUE(m_rep->DeliverPackage(kId, package));
    ASSERT_TRUE(DrainSharedRunner());
  }

  // 0xAARRGGBB of the pixel at (x, y), first row at the top.
  uint32_t Pixel(int x, int y) {
    // Flushing brings pending drawing into the bitmap memory before it is read. Rows are stepped
    // by BytesPerRow, which need not equal the width times 4, and memcpy avoids any alignment
    // demand on the address.
    m_bitmap->Flush();
    uint32_t value;
    std::memcpy(&value, m_bitmap->BitmapData() + y * m_bitmap->BytesPerRow() + x * 4, 4);
    return value;
  }

  void Draw(RxGraphicsContextCGDelegate* delegate = nullptr) {
    // The replay is bracketed by BeginDraw and EndDraw, as a drawing thread must do. Without a
    // delegate the context still draws.
    RxContext::BeginDraw();
    m_gc->DrawContext(m_bitmap.get(), m_info, nullptr, delegate);
    RxContext::EndDraw();
  }

  SmartPointer<RxGraphicsContextCG> m_gc;
  platform::RefPtr<platform::GraphicsContext> m_bitmap;
  RxGraphicsContextRemote::DrawInfo m_info;
};

TEST_F(RxGraphicsContextCGTest, TheSourceRectangleLandsOnTheDestination) {
  SendTrace(FillWithColor(10, 10, 20, 20, kRed));
  // Content (5, 5, 50, 50) shown at (40, 40): content point p lands at p - (5, 5) + (40, 40).
  m_info.sourceRect = RxIntRect(5, 5, 50, 50);
  m_info.destinationRect = RxIntRect(40, 40, 50, 50);
  Delegate delegate;
  Draw(&delegate);
  EXPECT_EQ(1, delegate.created);
  // The fill spans 10 to 30 in the content, so it lands on 45 to 65. Pixels 46 and 64 lie just
  // inside that square, 44 and 66 just outside.
  EXPECT_EQ(kRed, Pixel(46, 46));
  EXPECT_EQ(kRed, Pixel(64, 64));
  EXPECT_EQ(0u, Pixel(44, 44));
  EXPECT_EQ(0u, Pixel(66, 66));
  EXPECT_EQ(0, m_bitmap->SaveDepth());
}

TEST_F(RxGraphicsContextCGTest, DrawingIsClippedToTheDestination) {
  SendTrace(FillWithColor(0, 0, 100, 100, kRed));
  m_info.destinationRect = RxIntRect(0, 0, 30, 100);
  m_info.sourceRect = RxIntRect(0, 0, 30, 100);
  Draw();
  // The fill itself covers all 100 columns, so an empty pixel at 31 can come from the clip alone.
  EXPECT_EQ(kRed, Pixel(29, 50));
  EXPECT_EQ(0u, Pixel(31, 50));
}

TEST_F(RxGraphicsContextCGTest, NothingToDrawLeavesThePlatformContextUntouched) {
  // No trace yet.
  Draw();
  EXPECT_EQ(0u, Pixel(50, 50));

  SendTrace(FillWithColor(0, 0, 100, 100, kRed));
  // An empty source takes no shared lock.
  const uint64_t blockers = RxContext::GetSharedLockBlockerCountForTesting();
  m_info.sourceRect.width = 0;
  Delegate delegate;
  Draw(&delegate);
  EXPECT_EQ(blockers, RxContext::GetSharedLockBlockerCountForTesting());
  EXPECT_EQ(0, delegate.created);
  // The width is restored before the destination is emptied, so that each empty rectangle is
  // tested by itself.
  m_info.sourceRect.width = 100;
  m_info.destinationRect.height = 0;
  Draw(&delegate);
  EXPECT_EQ(0, delegate.created);
  EXPECT_EQ(0u, Pixel(50, 50));
}

TEST_F(RxGraphicsContextCGTest, ACancelledOrUnbalancedReplayLeavesTheStateBalanced) {
  // Two saves and a transparency layer left open by the trace.
  SendTrace(Concat({FrameRenderCommand(RenderCommandBody(4)), FrameRenderCommand(RenderCommandBody(6).F32(1)),
                    FrameRenderCommand(RenderCommandBody(4)), FillWithColor(0, 0, 100, 100, kRed)}));
  std::atomic<bool> cancel{true};
  // The draw info holds just a pointer, so the flag must outlive both draws.
  m_info.cancel = &cancel;
  Draw();
  EXPECT_EQ(0u, Pixel(50, 50));
  // Even when cancelled before the start, the draw must return with no saved state and no open
  // layer.
  EXPECT_EQ(0, m_bitmap->SaveDepth());
  EXPECT_EQ(0, m_bitmap->TransparencyLayerDepth());

  cancel = false;
  // The same trace now reaches the fill, which sits inside the layer the trace never closes. The
  // replay has to end that layer itself for the red to arrive in the bitmap.
  Draw();
  EXPECT_EQ(kRed, Pixel(50, 50));
  EXPECT_EQ(0, m_bitmap->SaveDepth());
  EXPECT_EQ(0, m_bitmap->TransparencyLayerDepth());
}

TEST_F(RxGraphicsContextCGTest, ADeletedContextDrawsNothing) {
  SendTrace(FillWithColor(0, 0, 100, 100, kRed));
  // m_gc still holds a reference, so the object can be asked to draw after the server has deleted
  // it.
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  ASSERT_TRUE(DrainSharedRunner());
  Draw();
  EXPECT_EQ(0u, Pixel(50, 50));
}

}  // namespace
}  // namespace quorvex
