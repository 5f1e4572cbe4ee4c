#include "remote/images/RxImageDecoderManager.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fakes/FakeClock.h"
#include "tests/remote/RxImageTestSupport.h"

namespace quorvex {
namespace {

// A decoder without a replicated object that only records releases.
class TestDecoder : public RxImageDecoderRemote {
 public:
  TestDecoder() : RxImageDecoderRemote(nullptr) {}
  bool IsAnimation() override { return false; }
  bool OnDecodeData(BlockStream::Iterator, const RxIntSize&) override { return true; }
  bool FreePlatformImageResource() override { return true; }
  void SetBufferSize(uint32_t bytes) { SetFrameBufferSize(bytes); }
  bool Released() const { return IsReleaseRequested(); }

 protected:
  ~TestDecoder() override { RxImageDecoderManager::SharedInstance()->Remove(this); }
};

class RxImageDecoderManagerTest : public image_test::ImageFixture {
 protected:
  void TearDown() override {
    for (auto& decoder : m_decoders) decoder->Release();  // the self references
    m_decoders.clear();
    image_test::ImageFixture::TearDown();
  }

  // count decoders, each added as decoded (or rendered), oldest first.
  std::vector<TestDecoder*> Add(size_t count, bool rendered) {
    std::vector<TestDecoder*> added;
    for (size_t i = 0; i < count; ++i) {
      SmartPointer<TestDecoder> decoder(new TestDecoder);
      m_decoders.push_back(decoder);
      if (rendered) {
        m_manager->AddRendered(decoder.get());
      } else {
        m_manager->AddDecoded(decoder.get());
      }
      added.push_back(decoder.get());
    }
    return added;
  }

  size_t ReleasedCount(const std::vector<TestDecoder*>& decoders) const {
    size_t count = 0;
    for (TestDecoder* decoder : decoders) count += decoder->Released() ? 1 : 0;
    return count;
  }

  testing_support::FakeClock m_clock;
  RxImageDecoderManager* m_manager = RxImageDecoderManager::SharedInstance();
  std::vector<SmartPointer<TestDecoder>> m_decoders;
};

TEST_F(RxImageDecoderManagerTest, ADecoderIsInOneListAndDrawingMovesIt) {
  std::vector<TestDecoder*> decoders = Add(1, false);
  EXPECT_EQ(1u, m_manager->GetDecodedCountForTesting());
  m_manager->AddRendered(decoders[0]);
  EXPECT_EQ(0u, m_manager->GetDecodedCountForTesting());
  EXPECT_EQ(1u, m_manager->GetRenderedCountForTesting());
  // A drawn decoder that decodes again stays in the drawn list.
  m_manager->AddDecoded(decoders[0]);
  EXPECT_EQ(0u, m_manager->GetDecodedCountForTesting());
  EXPECT_EQ(1u, m_manager->GetRenderedCountForTesting());
  m_manager->Remove(decoders[0]);
  EXPECT_FALSE(m_manager->IsTrackedForTesting(decoders[0]));
}

TEST_F(RxImageDecoderManagerTest, OverflowReleasesTheLeastRecentOfTheLongerList) {
  struct Case {
    size_t decoded, rendered;
    bool addRendered;
    bool fromDecoded;
  };
  const Case cases[] = {
      {300, 300, false, true},  // equal lengths after the add favour decoded
      {300, 300, true, false},
      {200, 400, false, false},
      {450, 150, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.decoded << "/" << c.rendered << (c.addRendered ? " +rendered" : " +decoded"));
    m_manager->ResetForTesting();
    std::vector<TestDecoder*> decoded = Add(c.decoded, false);
    std::vector<TestDecoder*> rendered = Add(c.rendered, true);
    EXPECT_EQ(0u, ReleasedCount(decoded) + ReleasedCount(rendered));
    std::vector<TestDecoder*> extra = Add(1, c.addRendered);
    EXPECT_EQ(1u, ReleasedCount(decoded) + ReleasedCount(rendered) + ReleasedCount(extra));
    if (c.fromDecoded) {
      EXPECT_TRUE(decoded[0]->Released());
    } else {
      EXPECT_TRUE(rendered[0]->Released());
    }
    EXPECT_EQ(600u, m_manager->GetDecodedCountForTesting() + m_manager->GetRenderedCountForTesting());
  }
}

TEST_F(RxImageDecoderManagerTest, FreeResourcesTrimsThenClearsWithinFiveSeconds) {
  std::vector<TestDecoder*> decoded = Add(60, false);
  std::vector<TestDecoder*> rendered = Add(41, true);
  decoded[55]->SetBufferSize(307201);  // large and recent: released by the trim
  decoded[20]->SetBufferSize(307200);  // not above the limit
  m_manager->FreeResources(0);  // the first call of the process trims
  // Ten oldest decoded entries go, then the large buffer; rendered (41) stays.
  EXPECT_EQ(11u, ReleasedCount(decoded));
  EXPECT_TRUE(decoded[55]->Released());
  EXPECT_FALSE(decoded[20]->Released());
  EXPECT_EQ(0u, ReleasedCount(rendered));
  EXPECT_EQ(49u, m_manager->GetDecodedCountForTesting());
  EXPECT_EQ(41u, m_manager->GetRenderedCountForTesting());

  // Within five seconds of the last call everything tracked is released.
  Add(20, true);
  m_clock.AdvanceMillis(5000);
  m_manager->FreeResources(3000);
  EXPECT_EQ(0u, m_manager->GetDecodedCountForTesting() + m_manager->GetRenderedCountForTesting());

  // 5001 ms after the last call, with more than 100 tracked, it trims again.
  std::vector<TestDecoder*> more = Add(101, false);
  m_clock.AdvanceMillis(5001);
  m_manager->FreeResources(3000);
  EXPECT_EQ(51u, ReleasedCount(more));
  EXPECT_EQ(50u, m_manager->GetDecodedCountForTesting());
}

TEST_F(RxImageDecoderManagerTest, FewTrackedDecodersAreAllReleased) {
  std::vector<TestDecoder*> decoded = Add(70, false);
  std::vector<TestDecoder*> rendered = Add(30, true);
  m_clock.AdvanceMillis(100000);
  m_manager->FreeResources(0);
  EXPECT_EQ(100u, ReleasedCount(decoded) + ReleasedCount(rendered));
}

}  // namespace
}  // namespace quorvex
