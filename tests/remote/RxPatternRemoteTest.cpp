/*
 * Checks how a pattern object takes its state from packages: what a good one sets, what a bad one
 * leaves alone, and what a holder of the earlier version sees after a change. SetUp announces two
 * images and one pattern; the tests deliver packages to the pattern's id and read the result
 * through m_pattern. The bad packages are sent after a good one, so that a partial change would
 * show.
 */
#include "remote/replay/RxPatternRemote.h"

#include <gtest/gtest.h>

#include <vector>

#include "remote/replay/RxPatternCG.h"
#include "testing/fakes/LogCapture.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/remote/RxImageTestSupport.h"

namespace quorvex {
namespace {

using namespace image_test;
using Bytes = std::vector<uint8_t>;
namespace tagged = testing_support::tagged;

// Tests that need further objects announce them as 84, 85 and 90; 999 is left without an object.
constexpr uint32_t kPatternId = 81;
constexpr uint32_t kImageId = 82;
constexpr uint32_t kOtherImageId = 83;

const double kScale2[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 5, 7, 0, 1};

// Both transforms must come in already framed as blobs, as Matrix() and Identity() return them,
// since they are appended as they are.
Bytes SetPattern(uint32_t imageId, bool repeatX, bool repeatY, const Bytes& transform, const Bytes& second) {
  return Concat(Concat(Concat(Concat({0}, Le32(imageId)), {static_cast<uint8_t>(repeatX), static_cast<uint8_t>(repeatY)}),
                       transform),
                second);
}
Bytes Matrix(const double (&m)[16]) { return tagged::Blob(tagged::Matrix(m)); }
Bytes Identity() { return tagged::Blob(tagged::IdentityMatrix()); }

class RxPatternRemoteTest : public ImageFixture {
 protected:
  // The images get a size and no content, which is enough for tests that compare ids. A failed
  // ASSERT here keeps the test body from running with a null m_pattern.
  void SetUp() override {
    ImageFixture::SetUp();
    for (uint32_t id : {kImageId, kOtherImageId}) {
      ASSERT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kImage)),
                                  {{0, PackValue(2)}, {2, PackValue(RxIntSize(50, 20))}}));
    }
    ASSERT_TRUE(m_rep->Announce(kPatternId, PackValue(static_cast<int>(RxContextType::kPattern))));
    SmartPointer<RxPattern> pattern = m_context->GetObject<RxPattern>(kPatternId);
    m_pattern = SmartPointer<RxPatternCG>(dynamic_cast<RxPatternCG*>(pattern.get()));
    ASSERT_TRUE(m_pattern);
  }
  void TearDown() override {
    // The test's own reference goes first, so that the base fixture does not tear down while the
    // pattern is still held here.
    m_pattern = nullptr;
    ImageFixture::TearDown();
  }

  SmartPointer<RxPatternCG> m_pattern;
};

TEST_F(RxPatternRemoteTest, APatternStartsEmpty) {
  EXPECT_FALSE(m_pattern->GetTileImage());
  EXPECT_FALSE(m_pattern->RepeatX());
  EXPECT_FALSE(m_pattern->RepeatY());
  EXPECT_EQ(RxTransformationMatrix(), m_pattern->GetPatternTransform());
  // Without a tile image there is no platform pattern at all, unlike an image without content,
  // which gives one with empty cells.
  EXPECT_FALSE(m_pattern->GetCGPattern(RxTransformationMatrix()));
}

TEST_F(RxPatternRemoteTest, PackageZeroReplacesTheState) {
  ASSERT_TRUE(Deliver(kPatternId, SetPattern(kImageId, true, false, Matrix(kScale2), Identity())));
  ASSERT_TRUE(m_pattern->GetTileImage());
  EXPECT_EQ(kImageId, m_pattern->GetTileImage()->ObjectId());
  EXPECT_TRUE(m_pattern->RepeatX());
  EXPECT_FALSE(m_pattern->RepeatY());
  EXPECT_EQ(2, m_pattern->GetPatternTransform().m[0][0]);
  // The sixteen numbers fill the matrix row by row, so m[3][1] is element 3 * 4 + 1 = 13 of
  // kScale2, the 7.
  EXPECT_EQ(7, m_pattern->GetPatternTransform().m[3][1]);
}

TEST_F(RxPatternRemoteTest, PackagesThatDoNotParseChangeNothing) {
  ASSERT_TRUE(Deliver(kPatternId, SetPattern(kImageId, true, true, Matrix(kScale2), Identity())));
  ASSERT_TRUE(m_rep->Announce(90, PackValue(static_cast<int>(RxContextType::kGraphicsContext))));
  testing_support::LogCapture log;
  // Every value in this package differs from the state set above, so whichever field got through
  // would change one of the values compared below.
  const Bytes full = SetPattern(kOtherImageId, false, false, Identity(), Identity());
  const std::vector<Bytes> packages = {
      SetPattern(90, false, false, Identity(), Identity()),   // another type's id
      SetPattern(999, false, false, Identity(), Identity()),  // no object
      Bytes(full.begin(), full.end() - 1),                    // cut in the second transform
      Concat({1}, Bytes(full.begin() + 1, full.end())),       // another kind
      {},
  };
  // Deliver succeeds even for packages that do not parse; the failure shows only in the log and in
  // the unchanged state.
  for (const Bytes& package : packages) ASSERT_TRUE(Deliver(kPatternId, package));
  EXPECT_EQ(kImageId, m_pattern->GetTileImage()->ObjectId());
  EXPECT_TRUE(m_pattern->RepeatX());
  EXPECT_EQ(2, m_pattern->GetPatternTransform().m[0][0]);
  // Id 90 logs twice, once for the type and once for the failed lookup.
  EXPECT_TRUE(log.Contains("WARNING! RxObject type not match, real object type:1002, tested object type:1005"));
  EXPECT_TRUE(log.Contains("WARNING! deserialize RxObject:90 failed."));
  EXPECT_TRUE(log.Contains("WARNING! deserialize RxObject:999 failed."));
}

TEST_F(RxPatternRemoteTest, AChangeUnderARecordedTraceLeavesAFrozenClone) {
  ASSERT_TRUE(Deliver(kPatternId, SetPattern(kImageId, true, false, Matrix(kScale2), Identity())));
  // A recorded trace refers to the pattern through a version pointer.
  auto* pointer = new RxVersionPointerT<RxPattern>();
  // The pointer is assigned on the shared runner and the runner is drained before the next
  // package, so the pattern is already referred to when its state changes. Draining also keeps the
  // by-reference capture valid.
  RxContext::PostClosure(FROM_HERE, [&] { pointer->Assign(m_pattern.get()); });
  ASSERT_TRUE(DrainSharedRunner());
  ASSERT_TRUE(Deliver(kPatternId, SetPattern(kOtherImageId, false, true, Identity(), Identity())));
  // The pointer now leads to a clone that has the same id and the old state, while m_pattern
  // itself has moved on to the new one.
  RxPatternCG* clone = dynamic_cast<RxPatternCG*>(pointer->Get());
  ASSERT_TRUE(clone);
  EXPECT_NE(clone, m_pattern.get());
  EXPECT_TRUE(clone->IsCloneObject());
  EXPECT_EQ(kPatternId, clone->ObjectId());
  EXPECT_EQ(kImageId, clone->GetTileImage()->ObjectId());
  EXPECT_TRUE(clone->RepeatX());
  EXPECT_EQ(2, clone->GetPatternTransform().m[0][0]);
  EXPECT_EQ(kOtherImageId, m_pattern->GetTileImage()->ObjectId());
  EXPECT_TRUE(m_pattern->RepeatY());
  // The pointer is deleted on the runner that assigned it, and the drain makes sure this has
  // happened before the test ends.
  RxContext::PostClosure(FROM_HERE, [&] { delete pointer; });
  ASSERT_TRUE(DrainSharedRunner());
}

TEST_F(RxPatternRemoteTest, SettingThePatternFetchesTheTileData) {
  SmartPointer<RxImageDecoderCG> decoder = AnnounceDecoder(84);
  ASSERT_TRUE(Deliver(84, Concat(Concat({3}, Le32(1000)), Le64(0x99))));
  ASSERT_TRUE(m_rep->Announce(85, PackValue(static_cast<int>(RxContextType::kImage)),
                              {{0, PackValue(1)}, {1, PackValue(84)}}));
  ASSERT_TRUE(Deliver(kPatternId, SetPattern(85, true, true, Identity(), Identity())));
  // The empty task passes through the socket thread first, so that a package still on its way
  // there is not missed below.
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  // The whole list is compared, so a second request to the decoder would fail the test as much as
  // none.
  EXPECT_EQ((std::vector<Bytes>{{4}}), PackagesOf(*m_rep, 84));
}

}  // namespace
}  // namespace quorvex
