/*
 * Encodes a small two-colour picture, runs it through the object's decode pipeline and checks
 * pixel by pixel what lands on a bitmap canvas. The fixture's Create has to run first, since
 * ShowFrame and ShowVp8Frame configure and feed m_object; both then complete the frame by hand,
 * which gives the object an image to draw. The canvas starts out green, so a green pixel
 * afterwards means that nothing was painted there. The tests draw directly, through the page's
 * render context and through its render command, with and without a delegate.
 */
#include "remote/elements/RxEmbeddedObjectCG.h"

#include <gtest/gtest.h>

#include "platform/graphics/GraphicsContext.h"
#include "remote/replay/RxRenderContextCG.h"
#include "remote/replay/RxRenderNode.h"
#include "tests/remote/RxEmbeddedObjectTestSupport.h"

namespace quorvex {
namespace {

using namespace embedded_test;

// A 400 x 200 picture: red top half, blue bottom half; with alpha, the left
// half is fully transparent.
std::unique_ptr<BlockStream> Picture(bool transparent) {
  const int w = 400, h = 200;
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t a = transparent && x < w / 2 ? 0 : 255;
      // Words are 0xAARRGGBB with straight colour. With alpha, the point (100, 50) becomes
      // 0x00FF0000, so its red is still there under zero alpha, while (300, 150) becomes
      // 0xFF0000FF.
      px[static_cast<size_t>(y) * w + x] = (a << 24) | (y < h / 2 ? 0xFF0000u : 0x0000FFu);
    }
  }
  auto out = std::make_unique<BlockStream>();
  if (transparent) {
    SmartPointer<GxEncoderTransparentVP8> e = GxEncoderTransparentVP8::Create(w, h);
    e->SetTargetBitrate(4000);
    e->EncodeFrame(TickTimestamp(1), px.data(), w, h, w * 4, *out);
  } else {
    out = GxEncoderJpeg::Encode(px.data(), w, h, w * 4, 95);
  }
  return out;
}

// The same picture as one key frame of plain VP8, made by the encoder.
std::unique_ptr<BlockStream> Vp8Picture() {
  const int w = 400, h = 200;
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) px[static_cast<size_t>(y) * w + x] = y < h / 2 ? 0xFFFF0000u : 0xFF0000FFu;
  }
  SmartPointer<GxEncoderVP8> encoder = GxEncoderVP8::Create(w, h, GxEncoderVP8::kModeColor);
  // With a drop rate of 0 the encoder does not skip the single frame; an empty stream would fail
  // the size check in ShowVp8Frame.
  encoder->SetFrameDropRate(0);
  encoder->SetTargetBitrate(4000);
  std::list<BlockStream*> packets;
  encoder->EncodeFrame(TickTimestamp(1), px.data(), w, h, w * 4, packets);
  auto out = std::make_unique<BlockStream>();
  // The encoder returns raw packets that belong to the caller, so each is joined to the one output
  // stream and then deleted.
  for (BlockStream* p : packets) {
    out->PushBack(p);
    delete p;
  }
  return out;
}

class RxEmbeddedObjectCGTest : public RxEmbeddedObjectFixture {
 protected:
  // One frame through the pipeline, completed at once.
  void ShowFrame(bool transparent) {
    Configure(transparent ? kCodecTypeTransparentVP8 : kCodecTypeJpeg, RxIntRect(0, 0, 400, 200),
              RxIntRect(0, 0, 400, 200));
    if (transparent) {
      ASSERT_TRUE(m_rep->SetRemoteAttribute(m_object->ObjectId(), 3, PackValue(1)));
    }
    // Server time 0 is tied to the current local time, so a frame stamped 1000 is due 1000 ms
    // ahead on the fake clock. It therefore stays queued for the length check until the explicit
    // completion call.
    m_object->SetTimingForTesting(TickTimestamp(0), RxEmbeddedObjectRemote::Now(), false);
    // The pipeline takes a raw pointer, so ownership of the stream is given up here.
    m_object->DecompressContent(1, TickTimestamp(1000), RxIntRect(), Picture(transparent).release());
    ASSERT_EQ(m_object->GetRgbQueueLength(), 1u);
    m_object->DecompressContentCompleted(1, TickTimestamp(1000));
    ASSERT_TRUE(m_object->HasPlatformImage());
  }

  // One VP8 frame decoded by the pipeline, completed at once.
  void ShowVp8Frame() {
    Configure(kCodecTypeVP8, RxIntRect(0, 0, 400, 200), RxIntRect(0, 0, 400, 200));
    m_object->SetTimingForTesting(TickTimestamp(0), RxEmbeddedObjectRemote::Now(), false);
    std::unique_ptr<BlockStream> frame = Vp8Picture();
    // The size is checked before release(), after which the stream no longer belongs to this
    // function.
    ASSERT_GT(frame->GetSize(), 0u);
    m_object->DecompressContent(1, TickTimestamp(1000), RxIntRect(), frame.release());
    ASSERT_EQ(m_object->GetRgbQueueLength(), 1u);
    m_object->DecompressContentCompleted(1, TickTimestamp(1000));
    ASSERT_TRUE(m_object->HasPlatformImage());
  }

  // A top-down canvas filled with opaque green.
  platform::RefPtr<platform::GraphicsContext> Canvas() {
    // The canvas is half the picture's size in both directions, so the picture's colour border at
    // row 100 falls on row 50 when the whole canvas is filled. With a top-down origin, row 0 in
    // memory is the top row.
    platform::RefPtr<platform::GraphicsContext> c = platform::GraphicsContext::CreateBitmap(
        200, 100, platform::PixelFormat::kPremultipliedBGRA, platform::ContextOrigin::kTopDown);
    c->SetFillColor(platform::Color{0, 1, 0, 1});
    c->FillRect(platform::Rect{0, 0, 200, 100});
    return c;
  }
  // Rows are found through BytesPerRow, which may be larger than the width times 4. BGRA bytes
  // read as a little-endian word give 0xAARRGGBB, so the untouched canvas reads 0xFF00FF00.
  static uint32_t Pixel(platform::GraphicsContext& c, int x, int y) {
    const uint8_t* row = c.BitmapData() + static_cast<size_t>(y) * c.BytesPerRow();
    uint32_t p;
    std::memcpy(&p, row + x * 4, 4);
    return p;
  }
  // Compares the four channels one by one, because JPEG and VP8 are lossy and do not return the
  // exact colour. A difference of 24 passes and 25 fails: 0xFFF00505 is near 0xFFFF0000, with
  // differences of 0, 15, 5 and 5.
  static bool Near(uint32_t a, uint32_t b) {
    for (int s = 0; s < 32; s += 8) {
      if (std::abs(int((a >> s) & 255) - int((b >> s) & 255)) > 24) return false;
    }
    return true;
  }
};

TEST_F(RxEmbeddedObjectCGTest, NothingIsDrawnBeforeTheFirstFrame) {
  Create();
  platform::RefPtr<platform::GraphicsContext> c = Canvas();
  // Draw reports the missing image by its result; DrawInRenderContext is judged by the canvas
  // staying green.
  EXPECT_FALSE(m_object->Draw(*c, RxFloatRect(0, 0, 200, 100)));
  RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
  m_object->DrawInRenderContext(*c, RxFloatRect(0, 0, 200, 100));
  EXPECT_EQ(Pixel(*c, 50, 50), 0xFF00FF00u);
}

TEST_F(RxEmbeddedObjectCGTest, DrawsUprightIntoExactlyTheRectangle) {
  Create();
  ShowFrame(false);
  platform::RefPtr<platform::GraphicsContext> c = Canvas();
  // The rectangle covers columns 10 to 109 and rows 20 to 69, with the colour border at row 45.
  // The outer samples lie one or two pixels beyond the edges, the inner ones two rows or columns
  // inside.
  ASSERT_TRUE(m_object->Draw(*c, RxFloatRect(10, 20, 100, 50)));
  EXPECT_EQ(Pixel(*c, 9, 30), 0xFF00FF00u);     // left of the rectangle
  EXPECT_EQ(Pixel(*c, 111, 30), 0xFF00FF00u);   // right of it
  EXPECT_EQ(Pixel(*c, 50, 19), 0xFF00FF00u);    // above
  EXPECT_EQ(Pixel(*c, 50, 71), 0xFF00FF00u);    // below
  EXPECT_TRUE(Near(Pixel(*c, 12, 22), 0xFFFF0000u)) << std::hex << Pixel(*c, 12, 22);  // red on top
  EXPECT_TRUE(Near(Pixel(*c, 108, 68), 0xFF0000FFu)) << std::hex << Pixel(*c, 108, 68);  // blue below
  // A save without its restore would leave the transform or clip in force for whatever the caller
  // draws next.
  EXPECT_EQ(c->SaveDepth(), 0);
}

TEST_F(RxEmbeddedObjectCGTest, CopyBlendKeepsTransparentPixelsTransparent) {
  Create();
  ShowFrame(true);
  // The shared frame keeps straight colour; only the image is premultiplied.
  SmartPointer<GxBitmap> current = m_object->GetCurrentContentBitmap();
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->IsOpaque());
  EXPECT_FALSE(current->IsPremultiplied());
  platform::RefPtr<platform::GraphicsContext> c = Canvas();
  ASSERT_TRUE(m_object->Draw(*c, RxFloatRect(0, 0, 200, 100)));
  // Column 20 is in the transparent half, which ends at column 100. Ordinary compositing would
  // leave the green there with alpha 255, whereas copying brings the alpha down to about 0.
  EXPECT_LT(int(Pixel(*c, 20, 20) >> 24), 24) << std::hex << Pixel(*c, 20, 20);  // replaced, not composited
  EXPECT_TRUE(Near(Pixel(*c, 180, 20), 0xFFFF0000u)) << std::hex << Pixel(*c, 180, 20);
  EXPECT_TRUE(Near(Pixel(*c, 180, 80), 0xFF0000FFu)) << std::hex << Pixel(*c, 180, 80);
}

TEST_F(RxEmbeddedObjectCGTest, RenderContextDrawsOnlyWithoutAViewAndFreeingDropsTheImage) {
  Create();  // with a delegate: the view draws, the page does not
  ShowFrame(false);
  platform::RefPtr<platform::GraphicsContext> c = Canvas();
  m_object->DrawInRenderContext(*c, RxFloatRect(0, 0, 200, 100));
  EXPECT_EQ(Pixel(*c, 50, 25), 0xFF00FF00u);
  ASSERT_TRUE(m_object->Draw(*c, RxFloatRect(0, 0, 200, 100)));
  EXPECT_TRUE(Near(Pixel(*c, 50, 25), 0xFFFF0000u));
  // This drops the image of the completed frame, so the Draw below reports false although the same
  // call succeeded before.
  RxEmbeddedObjectRemote::FreeAllImageResources(3000);
  EXPECT_FALSE(m_object->Draw(*Canvas(), RxFloatRect(0, 0, 200, 100)));
}

TEST_F(RxEmbeddedObjectCGTest, PageDrawsAnObjectWithoutAView) {
  RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
  Create(kId, false);
  // Runs the queued creation task while no factory is set, so the object ends up without a
  // delegate and the page has to draw it.
  platform::RunLoop::Main().RunUntilIdle();
  ShowFrame(false);
  platform::RefPtr<platform::GraphicsContext> c = Canvas();
  SmartPointer<RxRenderContextCG> renderContext = RxRenderContextCG::Create(c.get());
  ASSERT_TRUE(renderContext);
  m_object->Draw(renderContext.get(), RxFloatRect(0, 0, 200, 100));
  EXPECT_TRUE(Near(Pixel(*c, 50, 25), 0xFFFF0000u));
  EXPECT_TRUE(Near(Pixel(*c, 50, 75), 0xFF0000FFu));
}

// The page's render command: the frame goes into the rectangle moved by the
// render node's origin, and that rectangle is recorded against the object so
// that its next frame redraws it.
TEST_F(RxEmbeddedObjectCGTest, RenderCommandDrawsTheVp8FrameAtTheNodeAndRecordsIt) {
  RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
  Create(kId, false);
  platform::RunLoop::Main().RunUntilIdle();
  // An ASSERT inside a helper leaves only the helper, so this wrapper is needed to stop the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(ShowVp8Frame());
  platform::RefPtr<platform::GraphicsContext> c = Canvas();
  SmartPointer<RxRenderContextCG> renderContext = RxRenderContextCG::Create(c.get());
  renderContext->GCEnterRenderNode(RxRenderNode::CreateRemote(RxIntRect(30, 10, 150, 80), false).get());
  // The node's origin (30, 10) plus (10, 20) puts the frame at (40, 30). It covers columns 40 to
  // 139 and rows 30 to 79, with red above row 55 and blue from there on, and the probes below are
  // chosen from these edges.
  renderContext->GCDrawEmbeddedObject(m_object.get(), RxFloatRect(10, 20, 100, 50));
  renderContext->GCLeaveRenderNode();

  struct Probe {
    int x, y;
    uint32_t expected;
  };
  for (const Probe& p : std::vector<Probe>{{41, 31, 0xFFFF0000u},    // top-left corner: red, upright
                                           {139, 45, 0xFFFF0000u},   // top-right: red
                                           {41, 79, 0xFF0000FFu},    // bottom-left: blue
                                           {139, 66, 0xFF0000FFu},   // bottom-right: blue
                                           {38, 50, 0xFF00FF00u},    // left of the placed rectangle
                                           {142, 50, 0xFF00FF00u},   // right of it
                                           {80, 28, 0xFF00FF00u},    // above
                                           {80, 82, 0xFF00FF00u}}) {  // below
    EXPECT_TRUE(Near(Pixel(*c, p.x, p.y), p.expected)) << p.x << "," << p.y << ": " << std::hex << Pixel(*c, p.x, p.y);
  }
  const RxRenderContext::DynamicRenderInfoList& records = renderContext->GetDynamicRenderInfo();
  ASSERT_EQ(records.size(), 1u);
  // The object is converted to the recorded base type first, because a base class part may lie at
  // a different address than the whole object.
  EXPECT_EQ(records[0].resource, static_cast<RxDynamicResource*>(m_object.get()));
  EXPECT_EQ(records[0].rect, RxIntRect(40, 30, 100, 50));
  EXPECT_EQ(c->SaveDepth(), 0);
}

TEST_F(RxEmbeddedObjectCGTest, RenderCommandWithoutAnObjectDrawsAndRecordsNothing) {
  platform::RefPtr<platform::GraphicsContext> c = Canvas();
  SmartPointer<RxRenderContextCG> renderContext = RxRenderContextCG::Create(c.get());
  // A null object is accepted, and it must leave no record that a later frame could try to follow.
  renderContext->GCDrawEmbeddedObject(nullptr, RxFloatRect(0, 0, 200, 100));
  EXPECT_TRUE(renderContext->GetDynamicRenderInfo().empty());
  EXPECT_EQ(Pixel(*c, 100, 50), 0xFF00FF00u);
}

// An object shown in a view of its own is not painted into the page, but
// the page area still follows its frames; before any frame nothing shows.
TEST_F(RxEmbeddedObjectCGTest, RenderCommandRecordsWithoutPaintingAViewOrAMissingFrame) {
  Create();  // with a delegate
  platform::RefPtr<platform::GraphicsContext> c = Canvas();
  SmartPointer<RxRenderContextCG> before = RxRenderContextCG::Create(c.get());
  before->GCDrawEmbeddedObject(m_object.get(), RxFloatRect(0, 0, 200, 100));
  EXPECT_EQ(before->GetDynamicRenderInfo().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(ShowVp8Frame());
  // A second context on the same canvas starts with an empty list, so the count below belongs to
  // this one command. The pixel checks at the end cover both commands, as both would have painted
  // the same canvas.
  SmartPointer<RxRenderContextCG> after = RxRenderContextCG::Create(c.get());
  after->GCDrawEmbeddedObject(m_object.get(), RxFloatRect(0, 0, 200, 100));
  EXPECT_EQ(after->GetDynamicRenderInfo().size(), 1u);
  EXPECT_EQ(Pixel(*c, 50, 25), 0xFF00FF00u);
  EXPECT_EQ(Pixel(*c, 50, 75), 0xFF00FF00u);
}

}  // namespace
}  // namespace quorvex
