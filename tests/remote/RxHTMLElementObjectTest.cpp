/*
 * Checks how change records fill a render layer's info and how elements announced by the server
 * apply them. The first two tests feed hex bytes straight to an RxRenderLayerInfo; the tests on
 * RxElementTest announce objects by id and type number, deliver packages to them and drain the
 * shared runner before they look at the result. A record opens with a mask byte whose bits choose
 * the fields that follow, so fields left out keep the values of earlier records.
 */
#include "remote/elements/RxHTMLElementObject.h"

#include <gtest/gtest.h>

#include <vector>

#include "remote/elements/RxMediaPlayer.h"
#include "remote/elements/RxPepperObject.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "remote/elements/RxTextControl.h"
#include "testing/Hex.h"
#include "testing/render/RemoteElements.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;

// Returns what ReceiveInfo reports, which in these tests is whether a mask byte was there and not
// zero, rather than whether the fields were read to the end.
bool Receive(RxRenderLayerInfo& info, const std::string& hex) {
  BlockStream stream;
  std::vector<uint8_t> bytes = HexBytes(hex);
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  return info.ReceiveInfo(it);
}

TEST(RxRenderLayerInfoTest, RecordsCarryOnlyWhatChanged) {
  RxRenderLayerInfo info;
  // The mask is 0, so the four bytes after it are not taken as a layer id.
  EXPECT_FALSE(Receive(info, "00 01 00 00 00"));
  EXPECT_EQ(0u, info.layerId);

  // Every field: id 0x11, frame 0x22, offset (3, -4), rect (100, 50, 300, 200),
  // fixed (0x80), paint order 2.
  EXPECT_TRUE(Receive(info,
                      "3f 11 00 00 00 22 00 00 00"
                      " 0e 08 03 00 00 00 fc ff ff ff"
                      " 0e 10 64 00 00 00 32 00 00 00 2c 01 00 00 c8 00 00 00"
                      " 80 02 00"));
  EXPECT_EQ(0x11u, info.layerId);
  EXPECT_EQ(0x22u, info.frameId);
  EXPECT_EQ(RxIntSize(3, -4), info.offset);
  EXPECT_EQ(RxIntRect(100, 50, 300, 200), info.rect);
  EXPECT_TRUE(info.fixedPosition);
  EXPECT_EQ(2, info.paintOrder);
  EXPECT_EQ(0, info.changeMask);

  // Only the paint order; bits 6 and 7 read nothing.
  EXPECT_TRUE(Receive(info, "20 ff ff"));
  // Mask 0x20 is bit 5 alone; the two bytes ff ff are read as a signed 16-bit number, hence -1.
  EXPECT_EQ(-1, info.paintOrder);
  EXPECT_EQ(0x11u, info.layerId);
  EXPECT_TRUE(Receive(info, "c0 05 00 00 00"));
  EXPECT_EQ(0x11u, info.layerId);
  EXPECT_EQ(-1, info.paintOrder);
}

TEST(RxRenderLayerInfoTest, RecordCutShortKeepsTheFieldsNotRead) {
  RxRenderLayerInfo info;
  info.frameId = 9;
  info.rect = RxIntRect(1, 2, 3, 4);
  // Id whole, frame id cut, rect and paint order missing.
  EXPECT_TRUE(Receive(info, "2b 07 00 00 00 01 02"));
  EXPECT_EQ(7u, info.layerId);
  EXPECT_EQ(9u, info.frameId);
  EXPECT_EQ(RxIntRect(1, 2, 3, 4), info.rect);
  EXPECT_EQ(0, info.paintOrder);
  EXPECT_FALSE(Receive(info, ""));
}

class RxElementTest : public RxContextFixture {};

TEST_F(RxElementTest, LayerInfoPackagesOfATextControl) {
  ASSERT_TRUE(m_rep->Announce(20, PackValue(1014)));
  SmartPointer<RxTextControl> control = m_context->GetObject<RxTextControl>(20);
  ASSERT_TRUE(control);
  EXPECT_EQ(0u, control->GetRxRenderLayerId());
  EXPECT_EQ(RxIntPoint(130, 70), control->GetPositionBasedOnRenderLayer(RxIntPoint(130, 70)));
  EXPECT_FALSE(control->IsInSeparatedRenderLayer());

  // The steps run on one control and build on each other: the rectangle's origin (100, 50) from
  // the third step turns (130, 70) into (30, 20) from then on. Of the paint orders sent, 1
  // separates the layer, while 0 and -1 do not. The first byte is the package kind; 08 carries a
  // layer record.
  const struct {
    const char* package;
    bool separated;
    RxIntPoint position;
  } steps[] = {
      {"08 20 01 00", true, RxIntPoint(130, 70)},
      {"08 20 00 00", false, RxIntPoint(130, 70)},
      {"08 08 0e 10 64 00 00 00 32 00 00 00 2c 01 00 00 c8 00 00 00", false, RxIntPoint(30, 20)},
      {"08 20 ff ff", false, RxIntPoint(30, 20)},
      {"07 20 01 00", false, RxIntPoint(30, 20)},  // another kind: ignored
      {"08 00", false, RxIntPoint(30, 20)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.package);
    ASSERT_TRUE(m_rep->DeliverPackage(20, HexBytes(step.package)));
    ASSERT_TRUE(DrainSharedRunner());
    EXPECT_EQ(step.separated, control->IsInSeparatedRenderLayer());
    EXPECT_EQ(step.position, control->GetPositionBasedOnRenderLayer(RxIntPoint(130, 70)));
  }
  EXPECT_EQ(0u, control->GetRxRenderLayerId());
  ASSERT_TRUE(m_rep->DeliverPackage(20, HexBytes("08 01 2a 00 00 00")));
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(42u, control->GetRxRenderLayerId());
}

TEST_F(RxElementTest, ElementAndLayerTypesAndClipRectangles) {
  ASSERT_TRUE(m_rep->Announce(21, PackValue(1015)));
  ASSERT_TRUE(m_rep->Announce(22, PackValue(1016)));
  ASSERT_TRUE(m_rep->Announce(23, PackValue(1017)));
  EXPECT_TRUE(m_context->GetObject<RxMediaPlayer>(21));
  SmartPointer<RxPepperObject> pepper = m_context->GetObject<RxPepperObject>(22);
  ASSERT_TRUE(pepper);
  pepper->SetClipRect(RxFloatRect(1, 2, 3, 4));
  EXPECT_EQ(RxFloatRect(1, 2, 3, 4), pepper->GetClipRect());

  SmartPointer<RxRenderLayer> layer = m_context->GetObject<RxRenderLayer>(23);
  ASSERT_TRUE(layer);
  EXPECT_EQ(23u, layer->GetLayerId());
  RxRenderLayerValues values;
  values.separationLevel = 3;
  ASSERT_TRUE(m_rep->DeliverPackage(23, testing_support::element_packages::Layer(values)));
  ASSERT_TRUE(DrainSharedRunner());
  RxVersionPointerT<RxRenderLayer> pointer(layer.get());
  testing_support::Event cloned;
  // The closure uses layer and cloned by reference, so the test waits for the signal before it
  // looks at the clone.
  RxContext::PostClosure(FROM_HERE, [&] {
    layer->CreateCloneIfNeed();
    cloned.Signal();
  });
  ASSERT_TRUE(cloned.Wait());
  ASSERT_NE(layer.get(), pointer.Get());
  EXPECT_EQ(23u, pointer.Get()->GetLayerId());
  EXPECT_EQ(23u, pointer.Get()->ObjectId());
  EXPECT_EQ(3, pointer.Get()->GetSeparationLevel());

  // The server's deletion drops each element's own reference (a media
  // player's on the main thread, after its delegate heard of it).
  ASSERT_TRUE(m_rep->DeleteRemote(21));
  ASSERT_TRUE(DrainSharedRunner());
  platform::RunLoop::Main().RunUntilIdle();
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  EXPECT_FALSE(m_context->GetObject<RxObject>(21));
}

}  // namespace
}  // namespace quorvex
