/*
 * Checks the embedded object from incoming attributes and packages through decoding to the calls
 * its delegate receives on the main thread. Some tests deliver encoded packages, others call the
 * pipeline's methods directly, and each fixture test needs Create first, either in its body or in
 * SetUp. Time comes from a fake clock: SetTimingForTesting ties a server time to a local time, and
 * a frame falls due when the clock has moved as far as its stamp lies past that server time.
 * Decoded frames wait in the RGB queue until their completion, which many tests call by hand to
 * fix the order.
 */
#include "remote/elements/RxEmbeddedObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakes/LogCapture.h"
#include "tests/remote/RxEmbeddedObjectTestSupport.h"

namespace quorvex {
namespace {

using namespace embedded_test;
using RxEmbeddedObjectTest = RxEmbeddedObjectFixture;

// Integers keep their low 32 bits, so -1 becomes 0xFFFFFFFF and (1 << 32) | 5 becomes 5. Doubles
// lose their fraction and are held to the range instead: -3.5 gives 0 and 1e12 gives 4294967295.
// The bool conversion looks at the whole 64-bit value, so 1 << 32 is true although its low 32 bits
// are zero. Strings are not parsed and count as zero or false.
TEST(RxEmbeddedObjectValues, AttributeConversions) {
  EXPECT_EQ(EmbeddedAttributeToUnsigned(PackValue(7)), 7u);
  EXPECT_EQ(EmbeddedAttributeToUnsigned(PackValue(-1)), 0xFFFFFFFFu);
  EXPECT_EQ(EmbeddedAttributeToUnsigned(PackValue(static_cast<long long>((1LL << 32) | 5))), 5u);
  EXPECT_EQ(EmbeddedAttributeToUnsigned(PackValue(-3.5)), 0u);
  EXPECT_EQ(EmbeddedAttributeToUnsigned(PackValue(7.9)), 7u);
  EXPECT_EQ(EmbeddedAttributeToUnsigned(PackValue(1e12)), 4294967295u);
  EXPECT_EQ(EmbeddedAttributeToUnsigned(PackValue(std::string("5"))), 0u);
  EXPECT_TRUE(EmbeddedAttributeToBool(PackValue(0.5)));
  EXPECT_FALSE(EmbeddedAttributeToBool(PackValue(0.0)));
  EXPECT_FALSE(EmbeddedAttributeToBool(PackValue(std::string("true"))));
  EXPECT_TRUE(EmbeddedAttributeToBool(PackValue(static_cast<long long>(1LL << 32))));
  EXPECT_FALSE(EmbeddedAttributeToBool(PackValue(0)));
  EXPECT_FLOAT_EQ(EmbeddedAttributeToFloat(PackValue(1)), 1.0f);
  EXPECT_FLOAT_EQ(EmbeddedAttributeToFloat(PackValue(0.25)), 0.25f);
  EXPECT_FLOAT_EQ(EmbeddedAttributeToFloat(PackValue(std::string("1"))), 0.0f);
}

TEST_F(RxEmbeddedObjectTest, AttributesReachTheDelegateOnTheMainThread) {
  Create();
  // Frame id 9 counts as deleted here, so a parent change to 9 has to be swallowed.
  RxEmbeddedObjectRemote::SetFrameDeletedQuery([](RepContext*, uint32_t id) { return id == 9; });
  ASSERT_TRUE(m_rep->SetRemoteAttribute(kId, 0, PackValue(static_cast<long long>((1LL << 32) | 5))));
  ASSERT_TRUE(m_rep->SetRemoteAttribute(kId, 0, PackValue(9)));  // a deleted frame: not passed on
  ASSERT_TRUE(m_rep->SetRemoteAttribute(kId, 1, PackValue(0.5)));
  ASSERT_TRUE(m_rep->SetRemoteAttribute(kId, 2, PackValue(12)));
  ASSERT_TRUE(m_rep->SetRemoteAttribute(kId, 3, PackValue(1)));
  ASSERT_TRUE(m_rep->SetRemoteAttribute(kId, 6, PackValue(1)));
  ASSERT_TRUE(m_rep->SetRemoteAttribute(kId, 5, PackValue(1)));  // not observed
  // Opacity is the last observed attribute that was set, so its arrival means the earlier ones
  // have been handled. The idle run after it lets a stray call, such as one for the deleted
  // parent, show up in the list.
  ASSERT_TRUE(RunMainUntil([&] { return Delegate().Count("opacity") == 1; }));
  platform::RunLoop::Main().RunUntilIdle();
  std::vector<std::string> seen;
  for (const auto& c : Delegate().Calls()) {
    EXPECT_TRUE(c.onMain) << c.name;
    seen.push_back(c.name + "=" + c.value);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"create=", "parent=5", "visible=1", "z=12", "transparent=1",
                                             "opacity=1.00"}));
  EXPECT_TRUE(m_object->IsTransparent());
}

TEST_F(RxEmbeddedObjectTest, FrameRectangleBothWays) {
  Create();
  const RxIntRect r(1, 2, 30, 40);
  Deliver(RectPackage(4, r));
  // The same rectangle is delivered twice on purpose: the delegate is told both times, unlike
  // SetFrameRect, which sends only a change.
  Deliver(RectPackage(4, r));
  ASSERT_TRUE(RunMainUntil([&] { return Delegate().Count("frame") == 2; }));
  EXPECT_EQ(Delegate().Last("frame"), "1,2,30,40");
  EXPECT_EQ(m_object->GetFrameRect(), r);
  const size_t before = m_rep->SentEvents().size();
  m_object->SetFrameRect(r);  // unchanged: nothing sent
  m_object->SetFrameRect(RxIntRect(5, 6, 7, 8));
  // The two SetFrameRect calls are in order, so once the second one's package is out, a count of
  // exactly one more proves that the first sent nothing.
  ASSERT_TRUE(m_rep->WaitForSent(before + 1));
  const auto sent = m_rep->SentEvents();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().bytes, RectPackage(4, RxIntRect(5, 6, 7, 8)));
}

TEST_F(RxEmbeddedObjectTest, WithoutAFactoryThereIsNoDelegate) {
  RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
  Create(kId, false);
  // The creation task has to run here, while there is still no factory; otherwise it would find
  // the one registered below.
  platform::RunLoop::Main().RunUntilIdle();
  // A factory registered after the creation task ran changes nothing.
  RxEmbeddedObjectRemote::SetDelegateFactory(&m_factory);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(m_object->GetDelegate(), nullptr);
  EXPECT_TRUE(m_factory.m_delegates.empty());
}

TEST_F(RxEmbeddedObjectTest, JpegFrameIsAcknowledgedDecodedAndShown) {
  Create();
  Deliver({0, 1});  // codec: JPEG
  Deliver(RectPackage(1, RxIntRect(0, 0, 64, 32)));
  Deliver(RectPackage(4, RxIntRect(0, 0, 64, 32)));
  auto jpeg = Jpeg(64, 32, 0xFF20C040);
  // Kind 2 carries server time 5000 and frame id 77 without a region, so the update covers the
  // whole content. The fake clock does not move in this test: the first frame is shown at once.
  Deliver(FramePackage(2, 5000, 77, nullptr, *jpeg));
  ASSERT_TRUE(RunMainUntil([&] { return Delegate().Count("update") == 1; }));
  EXPECT_EQ(Delegate().Last("update"), "0,0,64,32");
  EXPECT_EQ(Acks(*m_rep, kId), (std::vector<std::pair<uint32_t, int32_t>>{{77, 0}}));
  SmartPointer<GxBitmap> current = m_object->GetCurrentContentBitmap();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->GetSize(), (GxSize{64, 32}));
  EXPECT_TRUE(m_object->HasPlatformImage());
  EXPECT_EQ(m_object->GetRgbQueueLength(), 0u);
  // Short and unknown packages change nothing.
  Deliver({});
  // A frame package needs eight bytes of time and id after its kind, and this one has two. The
  // unchanged count of acknowledgements shows that it was not taken for a frame.
  Deliver({2, 1, 2});
  Deliver({200, 1, 2, 3});
  EXPECT_EQ(Acks(*m_rep, kId).size(), 1u);
}

TEST_F(RxEmbeddedObjectTest, AcknowledgementLateness) {
  Create();
  // The first ack sets the reference; then a frame 30 ms later than the
  // fastest seen, then one 20 ms earlier than any before.
  m_object->SetTimingForTesting(TickTimestamp(1000), RxEmbeddedObjectRemote::Now(), true);
  m_object->SendAck(1, TickTimestamp(1000));
  // Lateness is the local time passed minus the server time passed. The second ack comes 70 ms
  // after the first for a frame stamped 40 ms later, which makes it 30 ms late.
  m_clock.AdvanceMillis(40 + 30);
  m_object->SendAck(2, TickTimestamp(1040));
  // The net step is -10 ms, so the third ack is sent 60 ms after the first for a frame stamped 80
  // ms later. That is 20 ms early: it is reported as 0, and the reference moves back by 20 to the
  // new fastest frame.
  m_clock.AdvanceMillis(40 - 30 - 20);
  const TickTimestamp before = m_object->GetAckReferenceTime();
  m_object->SendAck(3, TickTimestamp(1080));
  EXPECT_EQ(m_object->GetAckReferenceTime() - before, -20);
  ASSERT_TRUE(m_rep->WaitForSent(3));
  EXPECT_EQ(Acks(*m_rep, kId), (std::vector<std::pair<uint32_t, int32_t>>{{1, 0}, {2, 30}, {3, 0}}));
  // Golden bytes: kind 7, id, lateness, little-endian.
  std::vector<uint8_t> last;
  for (const auto& e : m_rep->SentEvents()) {
    if (e.kind == testing_support::FakeRepContext::Sent::kPackage) last = e.bytes;
  }
  EXPECT_EQ(last, (std::vector<uint8_t>{7, 3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RxEmbeddedObjectTest, ClockAdjustmentVectors) {
  Create();
  struct Case {
    int32_t estimate;
    int32_t moved;
  };
  // Estimates from 100 to 300 leave the local reference alone, and so does the negative -5. From 0
  // to 99 it moves 10 ms later, which raises later estimates. Above 300 it moves earlier: 301 and
  // 350 give 10 and 15, a tenth of their distance from 200 in whole milliseconds, while 1400 would
  // give 120 by that rule but is held to 100.
  for (const Case& c : {Case{350, -15}, Case{1400, -100}, Case{301, -10}, Case{50, 10}, Case{0, 10},
                        Case{99, 10}, Case{100, 0}, Case{200, 0}, Case{300, 0}, Case{-5, 0}}) {
    m_object->SetTimingForTesting(TickTimestamp(0), TickTimestamp(5000), false);
    m_object->AdjustClock(c.estimate);
    EXPECT_EQ(m_object->GetLocalReferenceTime() - TickTimestamp(5000), c.moved) << c.estimate;
  }
}

TEST_F(RxEmbeddedObjectTest, SchedulingVectors) {
  Create();
  const TickTimestamp now = RxEmbeddedObjectRemote::Now();
  std::atomic<int> ran{0};
  auto task = [&ran] { return [&ran] { ++ran; }; };
  // First frame ever: estimate 0, posted at once, flag cleared.
  m_object->SetTimingForTesting(TickTimestamp(0), now, true);
  EXPECT_EQ(m_object->ArrangeNotifyTask(TickTimestamp(900), task(), true), 0);
  EXPECT_FALSE(m_object->IsFirstNotificationPending());
  ASSERT_TRUE(RunMainUntil([&] { return ran == 1; }));
  // Due at now + 1000, then one computed at now + 990: placed at + 1010.
  m_object->SetTimingForTesting(TickTimestamp(0), now, false);
  EXPECT_EQ(m_object->ArrangeNotifyTask(TickTimestamp(1000), task(), true), 1000);
  // A notification may not overtake the one arranged before it. Its own estimate of 990 would run
  // it ahead of the task due at 1000, so it is moved behind that one.
  EXPECT_EQ(m_object->ArrangeNotifyTask(TickTimestamp(990), task(), true), 1010);
  EXPECT_EQ(m_object->GetLastNotificationDueTime() - now, 1010);
  // The clock has not moved since the two tasks were arranged, so neither may run yet.
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(ran, 1);
  m_clock.AdvanceMillis(1010);
  ASSERT_TRUE(RunMainUntil([&] { return ran == 3; }));

  struct Late {
    int32_t estimate;
    int32_t localMoved;
  };
  // Overdue tasks run at once in all three cases; what differs is the reference. At -300 it moves
  // 350 ms later, after which the same frame would be estimated at -300 + 350 = 50 ms ahead, and
  // -1950 also ends at 50. At -2000 the reference is left as it was.
  for (const Late& c : {Late{-300, 350}, Late{-1950, 2000}, Late{-2000, 0}}) {
    const TickTimestamp t = RxEmbeddedObjectRemote::Now();
    m_object->SetTimingForTesting(TickTimestamp(0), t, false);
    // Keep the ordering rule out of the way.
    m_object->ArrangeNotifyTask(TickTimestamp(0), [] {}, true);
    m_clock.AdvanceMillis(20);
    const TickTimestamp local = RxEmbeddedObjectRemote::Now();
    m_object->SetTimingForTesting(TickTimestamp(0), local, false);
    // Frame and reference share server time 0, so moving the clock on by 300 ms makes the estimate
    // exactly -300.
    m_clock.AdvanceMillis(-c.estimate);
    const int before = ran;
    EXPECT_EQ(m_object->ArrangeNotifyTask(TickTimestamp(0), task(), true), 0) << c.estimate;
    EXPECT_EQ(m_object->GetLocalReferenceTime() - local, c.localMoved) << c.estimate;
    ASSERT_TRUE(RunMainUntil([&] { return ran == before + 1; }));
  }
}

// Frames due well in the future: their completions wait for the clock,
// so the test decides when each completes.
class RxEmbeddedObjectQueueTest : public RxEmbeddedObjectTest {
 protected:
  void SetUp() override {
    RxEmbeddedObjectTest::SetUp();
    Create();
    Configure(kCodecTypeJpeg, RxIntRect(0, 0, 64, 32), RxIntRect(0, 0, 64, 32));
    // Set last, so that a frame stamped 100000 is due 100 seconds ahead. The tests move the clock
    // by 3 seconds at most, so completions happen only where a test calls them.
    m_object->SetTimingForTesting(TickTimestamp(0), RxEmbeddedObjectRemote::Now(), false);
  }
  // The JPEG is encoded at the region's own size, as a region frame carries only the pixels of its
  // region. The default region is the entire content.
  void Frame(uint32_t id, uint32_t color = 0xFF808080, const RxIntRect& region = RxIntRect(0, 0, 64, 32)) {
    m_object->DecompressContent(id, TickTimestamp(100000), region, Owned(Jpeg(region.width, region.height, color)));
  }
};

TEST_F(RxEmbeddedObjectQueueTest, QueueBoundAndCompletionPassesOlderFrames) {
  for (uint32_t id = 1; id <= 4; ++id) {
    Frame(id);
    EXPECT_LE(m_object->GetRgbQueueLength(), 3u);
  }
  EXPECT_EQ(m_object->GetRgbQueueLength(), 3u);
  // With room for three frames, the fourth pushes one out. The newest has to stay, but which older
  // one goes is left open, so the loop below looks it up.
  std::list<uint32_t> ids = m_object->GetRgbQueueIds();
  EXPECT_EQ(ids.back(), 4u);
  // The completion of a frame no longer queued changes nothing but older
  // entries; a later one removes all older entries.
  uint32_t dropped = 0;
  for (uint32_t id = 1; id <= 3; ++id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) dropped = id;
  }
  ASSERT_NE(dropped, 0u);
  // This frame is gone, so its completion has no bitmap to show and the current one stays empty.
  m_object->DecompressContentCompleted(dropped, TickTimestamp(0));
  EXPECT_FALSE(m_object->GetCurrentContentBitmap());
  m_object->DecompressContentCompleted(4, TickTimestamp(0));
  EXPECT_EQ(m_object->GetRgbQueueLength(), 0u);
  EXPECT_TRUE(m_object->GetCurrentContentBitmap());
}

TEST_F(RxEmbeddedObjectQueueTest, CompletionTakesItsFrameAcrossTheIdWrap) {
  // The ids run across the 32-bit wrap, where 0 is newer than 0xFFFFFFFF. A plain numeric
  // comparison would take 0 for an older entry and drop it together with 0xFFFFFFFE.
  for (uint32_t id : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u}) Frame(id);
  m_object->DecompressContentCompleted(0xFFFFFFFFu, TickTimestamp(0));
  EXPECT_EQ(m_object->GetRgbQueueIds(), (std::list<uint32_t>{0u}));
  EXPECT_TRUE(m_object->GetCurrentContentBitmap());
  ASSERT_TRUE(RunMainUntil([&] { return Delegate().Count("update") == 1; }));
}

TEST_F(RxEmbeddedObjectQueueTest, RegionFramesPatchACopyAndAreScaledToTheFrame) {
  m_object->UpdateContentRect(RxIntRect(0, 0, 400, 200));
  Deliver(RectPackage(4, RxIntRect(0, 0, 200, 100)));
  Frame(1, 0xFF0000FF, RxIntRect(0, 0, 400, 200));
  m_object->DecompressContentCompleted(1, TickTimestamp(0));
  SmartPointer<GxBitmap> shown = m_object->GetCurrentContentBitmap();
  ASSERT_TRUE(shown);
  const uint32_t before = *shown->GetBuffer(15, 8);
  // The region covers columns 11 to 31 and rows 5 to 13, so (15, 8) lies inside it and (100, 100)
  // outside. The patch is applied during decoding, before the frame's completion, which is why the
  // bitmap on screen has to stay apart from it.
  Frame(2, 0xFFFF0000, RxIntRect(11, 5, 21, 9));
  // The frame on screen is untouched by the patch.
  EXPECT_EQ(*shown->GetBuffer(15, 8), before);
  m_object->DecompressContentCompleted(2, TickTimestamp(0));
  SmartPointer<GxBitmap> patched = m_object->GetCurrentContentBitmap();
  ASSERT_TRUE(patched);
  EXPECT_NE(patched.get(), shown.get());
  EXPECT_GT(int((*patched->GetBuffer(15, 8) >> 16) & 255), 200);  // red inside the region
  EXPECT_GT(int(*patched->GetBuffer(100, 100) & 255), 200);       // blue kept outside
  ASSERT_TRUE(RunMainUntil([&] { return Delegate().Count("update") == 2; }));
  // The content is 400 x 200 and the frame 200 x 100, so the region is halved. Each number is
  // rounded on its own: 5.5, 2.5, 10.5 and 4.5 become 6, 3, 11 and 5.
  EXPECT_EQ(Delegate().Last("update"), "6,3,11,5");
}

// Still images of a region keep their region on the whole-content turn:
// they carry nothing else.
TEST_F(RxEmbeddedObjectQueueTest, StillRegionFramesStayRegions) {
  for (uint32_t id = 1; id <= 12; ++id) {
    Frame(id, 0xFF808080, RxIntRect(0, 0, 8, 8));
    m_object->DecompressContentCompleted(id, TickTimestamp(0));
    ASSERT_TRUE(m_object->GetCurrentContentBitmap());
    // The JPEG is only 8 x 8, but it is patched into a bitmap that keeps the content's size.
    EXPECT_EQ(m_object->GetCurrentContentBitmap()->GetSize(), (GxSize{64, 32}));
  }
  ASSERT_TRUE(RunMainUntil([&] { return Delegate().Count("update") == 12; }));
  EXPECT_EQ(Delegate().Last("update"), "0,0,8,8");
}

TEST_F(RxEmbeddedObjectTest, EveryTwelfthVideoFrameCoversTheWholeContent) {
  Create();
  Configure(kCodecTypeVP8, RxIntRect(0, 0, 64, 32), RxIntRect(0, 0, 64, 32));
  auto frames = Vp8Frames(64, 32, 12, false);
  for (uint32_t id = 1; id <= 12; ++id) {
    // Tying server time 0 to the present again for each frame gives every one of them the same
    // estimate of 200 ms. ClockAdjustmentVectors shows that this value does not move the
    // reference.
    m_object->SetTimingForTesting(TickTimestamp(0), RxEmbeddedObjectRemote::Now(), false);
    m_object->DecompressContent(id, TickTimestamp(200), RxIntRect(8, 8, 8, 8), frames[id - 1].release());
    m_object->DecompressContentCompleted(id, TickTimestamp(0));
  }
  ASSERT_TRUE(RunMainUntil([&] { return Delegate().Count("update") == 12; }));
  std::vector<std::string> regions;
  for (const auto& c : Delegate().Calls()) {
    if (c.name == "update") regions.push_back(c.value);
  }
  EXPECT_EQ(regions[0], "8,8,8,8");
  EXPECT_EQ(regions[10], "8,8,8,8");
  // Index 11 is the twelfth update, the one widened from the 8 x 8 region to the full content.
  EXPECT_EQ(regions[11], "0,0,64,32");
}

TEST_F(RxEmbeddedObjectQueueTest, FreeAllImageResourcesPausesEveryObject) {
  Frame(1);
  m_object->DecompressContentCompleted(1, TickTimestamp(0));
  ASSERT_TRUE(m_object->GetCurrentContentBitmap());
  Frame(2);
  // The shown frame 1 and the queued frame 2 both go, and a pause of 3000 ms begins.
  RxEmbeddedObjectRemote::FreeAllImageResources(3000);
  EXPECT_FALSE(m_object->GetCurrentContentBitmap());
  EXPECT_FALSE(m_object->HasPlatformImage());
  EXPECT_EQ(m_object->GetRgbQueueLength(), 0u);
  Frame(3);
  EXPECT_EQ(m_object->GetRgbQueueLength(), 0u);  // acknowledged, not queued
  // The pause is over once exactly 3000 ms have passed, so frame 4 is queued again. Frame 3 was
  // still acknowledged during the pause, which makes four acks in all.
  m_clock.AdvanceMillis(3000);
  Frame(4);
  EXPECT_EQ(m_object->GetRgbQueueLength(), 1u);
  EXPECT_EQ(Acks(*m_rep, kId).size(), 4u);
}

TEST_F(RxEmbeddedObjectQueueTest, MemoryPressureSkipsDecoding) {
  RxEmbeddedObjectRemote::SetMemoryStatusSourceForTesting([] {
    MemoryStatus s;
    s.physical = 16ull << 30;    // more than 32 bits can hold half of
    s.processResident = 9ull << 30;
    s.free = 8 * 1024 * 1024;    // minus the content's 8 KB: below 8 MiB
    return s;
  });
  // Here the process holds more than half of the physical memory and little is free, so the frame
  // is not decoded. The second source reports no free memory at all but a process under half, and
  // that frame is decoded: low free memory alone does not stop it.
  Frame(1);
  EXPECT_EQ(m_object->GetRgbQueueLength(), 0u);
  RxEmbeddedObjectRemote::SetMemoryStatusSourceForTesting([] {
    MemoryStatus s;
    s.physical = 16ull << 30;
    s.processResident = 7ull << 30;  // under half
    s.free = 0;
    return s;
  });
  Frame(2);
  EXPECT_EQ(m_object->GetRgbQueueLength(), 1u);
}

TEST_F(RxEmbeddedObjectQueueTest, FramesPastTheSessionBudgetAreDroppedWithOneLogLine) {
  // Two 64 x 32 frames fit.
  const SmartPointer<GxImageBudget>& budget = m_context->GetImageBudget();
  // One frame takes 64 * 32 * 4 = 8192 bytes, so the capacity is 16384. Frames 3 and 4 are refused
  // but still acknowledged, and the two refusals share one log line.
  budget->SetCapacity(2 * 64 * 32 * 4);
  testing_support::LogCapture log;
  for (uint32_t id = 1; id <= 4; ++id) Frame(id);
  EXPECT_EQ(m_object->GetRgbQueueLength(), 2u);
  EXPECT_EQ(budget->GetCharged(), 2u * 64 * 32 * 4);
  EXPECT_EQ(Acks(*m_rep, kId).size(), 4u);
  size_t lines = 0;
  for (const std::string& line : log.Lines()) {
    lines += line.find("frames [64x32] refused by the image memory budget") != std::string::npos;
  }
  EXPECT_EQ(lines, 1u);
  // Frames that are shown and replaced give their bytes back.
  m_object->DecompressContentCompleted(1, TickTimestamp(0));
  // Showing frame 2 replaces frame 1, whose bytes go back to the budget; only the 8192 bytes of
  // the shown frame stay charged.
  m_object->DecompressContentCompleted(2, TickTimestamp(0));
  EXPECT_EQ(budget->GetCharged(), 64u * 32 * 4);
  Frame(5);
  EXPECT_EQ(m_object->GetRgbQueueLength(), 1u);
  // Releases both the shown frame 2 and the queued frame 5, which brings the charge down to zero.
  m_object->FreeImageResource(0);
  EXPECT_EQ(budget->GetCharged(), 0u);
}

TEST_F(RxEmbeddedObjectTest, FramesPerSecond) {
  Create();
  // The window started at creation (time 0 here).
  struct Step {
    int advance;
    bool deliver;
  };
  for (const Step& s : {Step{100, true}, Step{400, true}, Step{400, true}}) {
    m_clock.AdvanceMillis(s.advance);
    m_object->DelegateUpdate(RxIntRect(0, 0, 1, 1));
  }
  m_clock.AdvanceMillis(600);  // 1500 ms
  // The updates came at 100, 500 and 900 ms, all within the first second. The rate is that
  // second's count of 3, not 3 divided by the 1.5 seconds passed. By 2600 ms a full second without
  // updates has gone by, so it falls to 0.
  EXPECT_FLOAT_EQ(m_object->GetFPS(), 3.0f);
  m_clock.AdvanceMillis(1100);  // 2600 ms
  EXPECT_FLOAT_EQ(m_object->GetFPS(), 0.0f);
}

TEST_F(RxEmbeddedObjectTest, PauseFeedsTheDecoderButQueuesNothing) {
  Create();
  Configure(kCodecTypeVP8, RxIntRect(0, 0, 64, 32), RxIntRect(0, 0, 64, 32));
  // Both frames are stamped far ahead, so a queued one is still there when the queue length is
  // checked.
  m_object->SetTimingForTesting(TickTimestamp(0), RxEmbeddedObjectRemote::Now(), false);
  auto frames = Vp8Frames(64, 32, 2, false);
  m_object->FreeImageResource(1000);
  m_object->DecompressContent(1, TickTimestamp(500000), RxIntRect(), frames[0].release());
  EXPECT_EQ(m_object->GetRgbQueueLength(), 0u);
  m_clock.AdvanceMillis(1000);
  // The second frame depends on the first: it decodes only because the
  // paused key frame was fed.
  m_object->DecompressContent(2, TickTimestamp(500000), RxIntRect(), frames[1].release());
  EXPECT_EQ(m_object->GetRgbQueueLength(), 1u);
}

TEST_F(RxEmbeddedObjectTest, LateTransparentFrameIsDroppedOnlyOnTheRgbPath) {
  Create();
  Configure(kCodecTypeTransparentVP8, RxIntRect(0, 0, 32, 16), RxIntRect(0, 0, 32, 16));
  auto frames = Vp8Frames(32, 16, 2, true);
  // Estimate -1 ms.
  m_object->SetTimingForTesting(TickTimestamp(1000), RxEmbeddedObjectRemote::Now(), false);
  m_clock.AdvanceMillis(1);
  m_object->DecompressContent(1, TickTimestamp(1000), RxIntRect(), frames[0].release());
  // One millisecond late is enough for the RGB path to leave the transparent frame out of the
  // queue.
  EXPECT_EQ(m_object->GetRgbQueueLength(), 0u);

  m_object->SetPreferYuvBitmap(true);
  EXPECT_TRUE(m_object->IsUseYuvBitmap());
  m_object->SetTimingForTesting(TickTimestamp(1000), RxEmbeddedObjectRemote::Now(), false);
  m_clock.AdvanceMillis(1);
  m_object->DecompressContent(2, TickTimestamp(1000), RxIntRect(), frames[1].release());
  ASSERT_TRUE(RunMainUntil([&] { return Delegate().Count("yuv") == 1; }));
  // The frame is just as late as the one above, yet it arrives with both its colour and its alpha
  // bitmap. It goes straight to the delegate as YUV, so no ordinary update follows.
  EXPECT_EQ(Delegate().Last("yuv"), "ca");
  EXPECT_EQ(Delegate().Count("update"), 0u);
}

TEST_F(RxEmbeddedObjectTest, PreferYuvFollowsTheCodec) {
  Create();
  m_object->UpdateCodecType(kCodecTypeJpeg);
  // The preference is remembered but has no effect with JPEG. It applies as soon as the codec
  // becomes VP8, without being set again.
  m_object->SetPreferYuvBitmap(true);
  EXPECT_FALSE(m_object->IsUseYuvBitmap());
  m_object->UpdateCodecType(kCodecTypeVP8);
  EXPECT_TRUE(m_object->IsUseYuvBitmap());
}

TEST_F(RxEmbeddedObjectTest, DeletionTellsTheDelegateAndReleasesTheObject) {
  Create();
  // The pointer is taken now because the object's delegate is null after deletion, and Delegate()
  // would then dereference null. It stays valid since m_factory owns the delegate.
  RecordingDelegate* delegate = &Delegate();
  m_object->SetClipRect(RxFloatRect(3, 4, 50, 60));
  ASSERT_TRUE(RunMainUntil([&] { return delegate->Count("clip") == 1; }));
  EXPECT_EQ(delegate->Last("clip"), "3,50");
  // The test's own m_object keeps the object alive after deletion, so the release by the others
  // can only be seen as a falling count.
  const int refs = m_object->GetRefCountForTesting();
  ASSERT_TRUE(m_rep->DeleteRemote(kId));
  ASSERT_TRUE(DrainSharedRunner());
  ASSERT_TRUE(RunMainUntil([&] { return delegate->Count("delete") == 1; }));
  EXPECT_EQ(m_object->GetDelegate(), nullptr);
  EXPECT_TRUE(RunMainUntil([&] { return m_object->GetRefCountForTesting() < refs; }));
}

}  // namespace
}  // namespace quorvex
