/*
 * Drives a remote render layer with packed value packages and checks what its delegate hears, what
 * its stored values become and how it lets go. The fixture installs a recording delegate factory,
 * announces one layer object and keeps a counted pointer to it. Tests send packages with Send and
 * compare the layer's values and the delegate's log with what they expect. NewCalls reads that log
 * from where the last read ended, so each comparison sees just the calls made since.
 */
#include "remote/elements/RxRenderLayerRemote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "remote/context/RxVersionObject.h"
#include "tests/remote/RxElementTestSupport.h"

namespace quorvex {
namespace {

using testing_support::RecordingRenderLayerFactory;
namespace packages = testing_support::element_packages;
using Names = std::vector<std::string>;

constexpr uint32_t kId = 70;

class RxRenderLayerRemoteTest : public RxElementFixture {
 protected:
  void SetUp() override {
    RxElementFixture::SetUp();
    // Installed before the object is announced, so the recorder is in place before a layer can
    // separate. The class keeps a borrowed pointer to a fixture member, so TearDown has to clear
    // it before the fixture goes away.
    RxRenderLayerRemote::SetDelegateFactory(&m_factory);
    ASSERT_TRUE(m_rep->Announce(kId, PackValue(1017)));
    SmartPointer<RxRenderLayer> layer = m_context->GetObject<RxRenderLayer>(kId);
    ASSERT_TRUE(layer);
    // The local pointer keeps the object alive until m_layer has taken its own reference.
    m_layer = static_cast<RxRenderLayerRemote*>(layer.get());
  }
  void TearDown() override {
    m_layer = nullptr;
    RxRenderLayerRemote::SetDelegateFactory(nullptr);
    RxElementFixture::TearDown();
  }

  void Send(const RxRenderLayerValues& values) { Deliver(kId, packages::Layer(values)); }
  // Returns the names logged since the last call. With no delegate made yet the log counts as
  // empty; if 2 of 4 names were seen, it returns the last 2 and sets m_seen to 4. The min keeps
  // the start iterator within the list.
  Names NewCalls() {
    Names all = m_factory.Count() ? m_factory.At(0)->log.Names() : Names{};
    Names fresh(all.begin() + static_cast<long>(std::min(m_seen, all.size())), all.end());
    m_seen = all.size();
    return fresh;
  }
  // Writes the flags as four digits in the order parent frame, rect, fixed position, separation
  // level, so a new frame and a new rect alone read 1100.
  static std::string Flags(const RxRenderLayerRemote::ChangedFlags& f) {
    return std::string(f.parentFrame ? "1" : "0") + (f.rect ? "1" : "0") + (f.fixedPosition ? "1" : "0") +
           (f.separationLevel ? "1" : "0");
  }

  RecordingRenderLayerFactory m_factory;
  SmartPointer<RxRenderLayerRemote> m_layer;
  size_t m_seen = 0;
};

TEST_F(RxRenderLayerRemoteTest, TheDelegateHearsSeparationChangesAndValueChangesWhileSeparated) {
  RxRenderLayerValues v;
  v.parentFrameId = 5;
  v.rect = RxIntRect(10, 20, 300, 40);
  // Changes while never separated make no delegate; the flags keep them.
  Send(v);
  EXPECT_EQ(0u, m_factory.Count());
  EXPECT_EQ("1100", Flags(m_layer->GetChangedFlags()));

  const struct Step {
    const char* what;
    int16_t level;
    RxIntRect rect;
    uint8_t lengthType;
    int32_t length;
    RxIntSize size;
    bool reset;  // the view resets the flags before the step
    // Expected log lines: call name, rect as x,y,width,height, separation level, then the change
    // flags in the order Flags uses.
    Names calls;
  } steps[] = {
      {"level 0 to 1", 1, {10, 20, 300, 40}, 0, 0, {}, false,
       {"need:10,20,300,40 1 1101", "change:10,20,300,40 1 1101"}},
      {"level 1 to 2", 2, {10, 20, 300, 40}, 0, 0, {}, true, {"change:10,20,300,40 2 0001"}},
      {"only the length type", 2, {10, 20, 300, 40}, 2, 0, {}, true, {}},
      {"only a length value", 2, {10, 20, 300, 40}, 2, 9, {}, true, {}},
      {"only the size", 2, {10, 20, 300, 40}, 2, 9, {3, 4}, true, {"change:10,20,300,40 2 0000"}},
      {"the rect moves", 2, {11, 20, 300, 40}, 2, 9, {3, 4}, true, {"change:11,20,300,40 2 0100"}},
      {"the rect moves again", 2, {12, 20, 300, 40}, 2, 9, {3, 4}, false, {"change:12,20,300,40 2 0100"}},
      {"level 2 to 0", 0, {12, 20, 300, 40}, 2, 9, {3, 4}, false, {"dont-need:12,20,300,40 0 0101"}},
      {"level 0 to -1", -1, {12, 20, 300, 40}, 2, 9, {3, 4}, false, {}},
      {"changes while not separated", -1, {13, 20, 300, 40}, 2, 9, {3, 4}, false, {}},
      {"level -1 to 1", 1, {13, 20, 300, 40}, 2, 9, {3, 4}, false,
       {"need:13,20,300,40 1 0101", "change:13,20,300,40 1 0101"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Without a reset the flags pile up: the first step still carries the frame and rect changes
    // of the package sent before the loop, which makes 1101, while the second step starts clean
    // and shows 0001.
    if (step.reset) m_layer->ResetChangedFlags();
    v.separationLevel = step.level;
    v.rect = step.rect;
    v.lengthType = static_cast<CSSLengthType>(step.lengthType);
    v.firstLengthValue = step.length;
    v.size = step.size;
    Send(v);
    // Length type and length values are stored but cause no call, a size change causes one with
    // all flags at 0, and going from level 0 to -1 stays silent because neither level is
    // separated.
    EXPECT_EQ(step.calls, NewCalls());
    EXPECT_EQ(v, m_layer->GetValues());
  }
  // One delegate, made just before the first need; every call on the main
  // thread.
  EXPECT_EQ(1u, m_factory.Count());
  EXPECT_TRUE(m_factory.At(0)->log.AllOnMain());
  m_layer->ResetChangedFlags();
  EXPECT_EQ("0000", Flags(m_layer->GetChangedFlags()));
}

TEST_F(RxRenderLayerRemoteTest, PackagesCutShortOrOfOtherKindsChangeNothing) {
  RxRenderLayerValues v;
  v.separationLevel = 1;
  v.rect = RxIntRect(1, 2, 3, 4);
  std::vector<uint8_t> whole = packages::Layer(v);
  std::vector<uint8_t> cut(whole.begin(), whole.end() - 1);
  std::vector<uint8_t> other = whole;
  other[0] = 1;
  // The first lacks its last byte, the second starts with 1 where a layer package starts with 0,
  // and the last two hold nothing or the first byte alone. None may leave a half-read set of
  // values behind.
  for (const auto& package : {cut, other, std::vector<uint8_t>{}, std::vector<uint8_t>{0}}) {
    Deliver(kId, package);
    EXPECT_EQ(RxRenderLayerValues(), m_layer->GetValues());
  }
  EXPECT_EQ(0u, m_factory.Count());
  // The whole package still applies after the rejected ones, and its level of 1 is what makes the
  // delegate.
  Deliver(kId, whole);
  EXPECT_EQ(v, m_layer->GetValues());
  EXPECT_EQ(1u, m_factory.Count());
}

TEST_F(RxRenderLayerRemoteTest, HandWrittenPackageBytes) {
  // Frame 7, size (2, 3), rect (10, 20, 30, 40), fixed, level 1, length type
  // 2, lengths -1 and 5.
  DeliverHex(kId,
             "00 07000000 0e08 02000000 03000000 0e10 0a000000 14000000 1e000000 28000000"
             " 01 0100 02 ffffffff 05000000");
  // Numbers are little-endian: 0100 is the 16-bit level 1 and ffffffff the signed length -1. The
  // bytes 08 and 10 hex match the 8 and 16 bytes of the size and the rect that follow them.
  const RxRenderLayerValues v = m_layer->GetValues();
  EXPECT_EQ(7u, v.parentFrameId);
  EXPECT_EQ(RxIntSize(2, 3), v.size);
  EXPECT_EQ(RxIntRect(10, 20, 30, 40), v.rect);
  EXPECT_TRUE(v.fixedPosition);
  EXPECT_EQ(1, v.separationLevel);
  EXPECT_EQ(RxRenderLayer::kAnchoredAtBottom, static_cast<uint8_t>(v.lengthType));
  EXPECT_EQ(-1, v.firstLengthValue);
  EXPECT_EQ(5, v.secondLengthValue);
}

TEST_F(RxRenderLayerRemoteTest, WillDeleteComesOnceAndLast) {
  RxRenderLayerValues v;
  v.separationLevel = 1;
  Send(v);
  // Takes the calls of the separation out of the way, so the next read holds just what the
  // deletion adds.
  NewCalls();
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  Settle();
  EXPECT_EQ(Names{"delete"}, NewCalls());
  // Run again, and halves that run after it: nothing more, no second
  // release of the self reference (the sanitizers would see one).
  m_layer->DelegateWillDelete();
  m_layer->DelegateNeedSeparatedView();
  m_layer->DelegateDidChangeValues();
  EXPECT_EQ(Names{}, NewCalls());
  EXPECT_EQ(1u, m_factory.Count());
  EXPECT_FALSE(m_layer->GetDelegate());
}

TEST_F(RxRenderLayerRemoteTest, ALayerNeverSeparatedMakesNoDelegateAndStillLetsGo) {
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  Settle();
  EXPECT_EQ(0u, m_factory.Count());
  // Gives up the fixture's own reference, so the lookup at the end tells whether anything else
  // still holds the layer.
  m_layer = nullptr;
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(m_context->GetObject<RxRenderLayer>(kId));
}

TEST_F(RxRenderLayerRemoteTest, ATraceHeldDuringAChangeKeepsTheOldValues) {
  RxRenderLayerValues before;
  before.separationLevel = 1;
  before.rect = RxIntRect(1, 1, 10, 10);
  Send(before);
  // A recorded trace refers to the layer through a version pointer.
  std::unique_ptr<RxVersionPointerT<RxRenderLayer>> trace;
  OnRunner([&] { trace = std::make_unique<RxVersionPointerT<RxRenderLayer>>(m_layer.get()); });
  RxRenderLayerValues after = before;
  after.separationLevel = 2;
  after.rect = RxIntRect(5, 5, 10, 10);
  Send(after);
  // The held trace must now see a copy under the same id: the live layer moves to level 2, while
  // the copy keeps level 1 and the rect at (1, 1).
  ASSERT_NE(static_cast<RxRenderLayer*>(m_layer.get()), trace->Get());
  EXPECT_TRUE(trace->Get()->IsCloneObject());
  EXPECT_EQ(kId, trace->Get()->ObjectId());
  EXPECT_EQ(before, trace->Get()->GetValues());
  EXPECT_EQ(after, m_layer->GetValues());
  OnRunner([&] { trace.reset(); });
}

TEST_F(RxRenderLayerRemoteTest, ReadersOnOtherThreadsSeeWholeValueSets) {
  // Every package keeps x == 10 * level and width == level + 100; a reader
  // that saw a mix of two packages would break it.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Starts before the first delivery, so the default set (level 0, x 0) can be read too. The
  // do-while makes at least one read certain.
  std::thread reader([&] {
    do {
      const RxRenderLayerValues v = m_layer->GetValues();
      EXPECT_EQ(10 * v.separationLevel, v.rect.x);
      // Level 0 occurs in the default values and in each third package, both with width 0, so the
      // width rule holds just for the other levels.
      if (v.separationLevel != 0) {
        EXPECT_EQ(v.separationLevel + 100, v.rect.width);
      }
      ++reads;
    } while (!done.load());
  });
  for (int16_t level = 1; level <= 100; ++level) {
    RxRenderLayerValues v;
    v.separationLevel = static_cast<int16_t>(level % 3 == 0 ? 0 : level);
    v.rect = RxIntRect(10 * v.separationLevel, 0, v.separationLevel ? v.separationLevel + 100 : 0, 5);
    // There is no wait between deliveries, so changes land while the reader is busy. Level 7 sends
    // x 70 and width 107; level 9 sends level 0, x 0 and width 0.
    ASSERT_TRUE(m_rep->DeliverPackage(kId, packages::Layer(v)));
  }
  Settle();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(m_factory.At(0)->log.AllOnMain());
}

}  // namespace
}  // namespace quorvex
