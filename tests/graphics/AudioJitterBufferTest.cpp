/*
 * Checks a ring of timestamped audio blocks from the side of its producer and its consumer.
 * PushData copies the bytes in, GetData hands out the oldest block without removing it, and
 * PopData drops it, so a consumer calls the last two in turn. Playback starts once 100 ms are
 * buffered and stops when the ring runs dry. The fixture sets the format before each test, and the
 * block duration given there decides the capacity and how many blocks make up those 100 ms.
 */
#include "graphics/AudioJitterBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorvex {
namespace {

// At this duration 45 whole blocks fit in a second (1000 / 21.7687 = 45.9, rounded down), and the
// fifth block is the first to pass 100 ms.
constexpr double kMicBlockMs = 3840.0 / (44100.0 * 4.0) * 1000.0;  // 21.7687...

class AudioJitterBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { m_buffer.SetFormat(0, 44100, 2, 3840, kMicBlockMs); }

  void Push(uint32_t ts, const std::string& bytes) {
    m_buffer.PushData(ts, bytes.data(), bytes.size());
  }
  void PushN(int n, uint32_t first = 0) {
    for (int i = 0; i < n; ++i) Push(first + static_cast<uint32_t>(i), "b" + std::to_string(first + i));
  }
  // The oldest block's text, or "" when GetData refuses.
  std::string Get(uint32_t* ts = nullptr) {
    // The size and the stamp start at odd values so that a refusal can be told apart: it must
    // reset the size to 0 but leave the stamp alone.
    const uint8_t* data = nullptr;
    unsigned long size = 7;
    uint32_t stamp = 0xDEADBEEF;
    if (!m_buffer.GetData(&stamp, &data, &size)) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(stamp, 0xDEADBEEFu);
      return "";
    }
    if (ts) *ts = stamp;
    return std::string(reinterpret_cast<const char*>(data), size);
  }

  AudioJitterBuffer m_buffer;
};

TEST_F(AudioJitterBufferTest, CapacityFollowsTheBlockDuration) {
  EXPECT_EQ(m_buffer.GetCapacity(), 45);
  AudioJitterBuffer fresh;
  EXPECT_EQ(fresh.GetCapacity(), 32);
  // 1000 / 250 = 4 slots would be too few: the capacity stays.
  m_buffer.SetFormat(0, 8000, 2, 8000, 250);
  EXPECT_EQ(m_buffer.GetCapacity(), 45);
  m_buffer.SetFormat(0, 8000, 2, 320, 20);
  EXPECT_EQ(m_buffer.GetCapacity(), 50);
}

TEST_F(AudioJitterBufferTest, StartThresholdAndUnderrun) {
  PushN(4);
  EXPECT_EQ(Get(), "");  // 87.1 ms
  PushN(1, 4);
  EXPECT_EQ(Get(), "b0");  // 108.8 ms
  EXPECT_TRUE(m_buffer.IsPlaying());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Get(), "b" + std::to_string(i));
    EXPECT_TRUE(m_buffer.PopData());
  }
  EXPECT_FALSE(m_buffer.PopData());
  // The ring ran empty while playing: wait for 100 ms again.
  EXPECT_EQ(Get(), "");
  EXPECT_FALSE(m_buffer.IsPlaying());
  PushN(3, 10);
  EXPECT_EQ(Get(), "");
  PushN(2, 13);
  EXPECT_EQ(Get(), "b10");
}

TEST_F(AudioJitterBufferTest, LatencyTrimEveryHundredthCall) {
  struct Case {
    int buffered;
    int afterHundredCalls;
  };
  // Nothing is popped here, so only the trim can change the count. Ten blocks are 217.7 ms and
  // lose one; nine are 195.9 ms and stay. Twenty are 435 ms and still lose just one per hundred
  // calls.
  for (const Case& c : {Case{10, 9}, Case{9, 9}, Case{20, 19}}) {
    AudioJitterBuffer b;
    b.SetFormat(0, 44100, 2, 3840, kMicBlockMs);
    for (int i = 0; i < c.buffered; ++i) b.PushData(0, "x", 1);
    const uint8_t* d;
    unsigned long n;
    uint32_t ts;
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(b.GetData(&ts, &d, &n));
    EXPECT_EQ(b.GetCount(), c.buffered);
    ASSERT_TRUE(b.GetData(&ts, &d, &n));
    EXPECT_EQ(b.GetCount(), c.afterHundredCalls) << c.buffered;
  }
}

TEST_F(AudioJitterBufferTest, FullRingDropsTheOldestAndKeepsPushOrder) {
  // Out-of-order stamps come back in push order.
  const uint32_t stamps[] = {30, 10, 20};
  for (uint32_t s : stamps) Push(s, "s" + std::to_string(s));
  // With the three above this makes 44 blocks, one fewer than the capacity of 45, and the ring is
  // full. The next push therefore has to drop "s30".
  PushN(41, 100);
  EXPECT_EQ(m_buffer.GetCount(), 44);
  Push(999, "overflow");
  EXPECT_EQ(m_buffer.GetCount(), 44);
  uint32_t ts = 0;
  EXPECT_EQ(Get(&ts), "s10");  // the second block pushed
  EXPECT_EQ(ts, 10u);
  m_buffer.PopData();
  EXPECT_EQ(Get(&ts), "s20");
  EXPECT_EQ(ts, 20u);
}

TEST_F(AudioJitterBufferTest, PushFromAStream) {
  BlockStream stream;
  stream.PushBack("headerpayload-one", 17);
  BlockStream::Iterator it = stream.GetIterator();
  it.Move(6);
  m_buffer.PushData(1, &it, 0);  // everything that remains
  EXPECT_TRUE(it.IsEnd());
  BlockStream other;
  other.PushBack("abc", 3);
  BlockStream::Iterator it2 = other.GetIterator();
  m_buffer.PushData(2, &it2, 100);  // more than remains: what remains
  BlockStream third;
  third.PushBack("defgh", 5);
  BlockStream::Iterator it3 = third.GetIterator();
  m_buffer.PushData(3, &it3, 2);
  EXPECT_EQ(it3.GetRemainSize(), 3u);
  // Two more blocks bring the count to five, enough for GetData to start. The later reads work
  // with fewer, because playback has already begun.
  PushN(2);
  EXPECT_EQ(Get(), "payload-one");
  m_buffer.PopData();
  EXPECT_EQ(Get(), "abc");
  m_buffer.PopData();
  EXPECT_EQ(Get(), "de");
}

// The producer overflows the ring twice around while the consumer still
// reads the block it was handed: those bytes stay intact, and the
// consumer's PopData then drops nothing it has not read.
TEST_F(AudioJitterBufferTest, OverflowNeverRewritesTheBlockBeingRead) {
  PushN(44);
  const uint8_t* data = nullptr;
  unsigned long size = 0;
  uint32_t ts = 0;
  ASSERT_TRUE(m_buffer.GetData(&ts, &data, &size));
  const std::string handedOut(reinterpret_cast<const char*>(data), size);
  ASSERT_EQ(handedOut, "b0");
  // Of the 144 blocks pushed in all, the last 44 remain. These are i = 56 to 99, so the oldest one
  // left has the stamp 1056 and the letter 'A' + 4.
  for (int i = 0; i < 100; ++i) Push(1000 + i, std::string(3000, char('A' + i % 26)));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), handedOut);
  EXPECT_EQ(m_buffer.GetCount(), 44);
  EXPECT_TRUE(m_buffer.PopData());
  EXPECT_EQ(m_buffer.GetCount(), 44);  // the read block was already dropped
  EXPECT_EQ(Get(&ts), std::string(3000, char('A' + 56 % 26)));
  EXPECT_EQ(ts, 1056u);
  EXPECT_TRUE(m_buffer.PopData());
  EXPECT_EQ(m_buffer.GetCount(), 43);
}

TEST_F(AudioJitterBufferTest, SetFormatWhileABlockIsHandedOut) {
  PushN(6);
  const uint8_t* data = nullptr;
  unsigned long size = 0;
  uint32_t ts = 0;
  ASSERT_TRUE(m_buffer.GetData(&ts, &data, &size));
  m_buffer.SetFormat(0, 48000, 2, 1 << 16, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "b0");
  EXPECT_EQ(m_buffer.GetCount(), 0);
  Push(1, "n");
  // The new format emptied the ring, so the block handed out is no longer in it. PopData must not
  // take "n" in its place.
  EXPECT_TRUE(m_buffer.PopData());  // releases only
  EXPECT_EQ(m_buffer.GetCount(), 1);
}

}  // namespace
}  // namespace quorvex
