/*
 * Checks a display's replicated attributes and the queue that cuts audio samples into blocks, with
 * FakeRepContext playing the host. The display tests bind a PlainDisplay to the context, then
 * either change attributes from the host's side or call the setters, and compare what the getters
 * return. Creation is checked down to the byte by rebuilding the message from the recorded event.
 * The queue tests need no context: they push numbered samples, then read and pop blocks from the
 * front. Tests that use a context drop their display before shutting the context down.
 */
#include "pepper/PrDisplay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pepper/BlockQueue.h"
#include "protocol/RepMessage.h"
#include "tests/pepper/PrDisplayTestSupport.h"

namespace quorvex {
namespace {

using pepper_test::Bytes;
using testing_support::FakeRepContext;

// The replicated half alone, with handlers that do nothing.
class PlainDisplay : public PrDisplay {
 public:
  PlainDisplay() = default;

 protected:
  // The handler receives a raw pointer and has to free it, even though it ignores the contents.
  void OnReceivePackage(SmartPointer<RepObject>, BlockStream* package) override { delete package; }
  void OnObjectDeleted(SmartPointer<RepObject>) override {}
};

// Rebuilds the wire message from the recorded priority, id and attributes, since the fake records
// the parts and not the encoded bytes. The buffer is sized to the whole stream first because
// PeekData copies into memory the caller supplies.
Bytes CreateMessageBytes(const FakeRepContext::Sent& sent) {
  SmartPointer<RepSendCreateMessage> message(new RepSendCreateMessage(static_cast<int>(sent.priority), sent.objectId));
  for (const auto& [key, value] : sent.attributes) message->SetAttribute(key.GetKey(), value);
  BlockStream& stream = message->DataStream();
  Bytes out(stream.GetSize());
  stream.GetIterator().PeekData(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

TEST(PrDisplayTest, InitFromLocalSendsEveryCreationAttributeInOneCreateMessage) {
  SmartPointer<FakeRepContext> context = FakeRepContext::Create();
  SmartPointer<PlainDisplay> display(new PlainDisplay);
  display->InitFromLocal(context.get(), 7);
  const std::vector<FakeRepContext::Sent> sent = context->SentEvents();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].kind, FakeRepContext::Sent::kCreate);
  // The context picks the id, so it is read back here. The expected bytes hold only its low byte
  // followed by three zeros, which requires an id below 256.
  const uint32_t id = sent[0].objectId;
  // Numbers are little-endian. Each key is a 0x00 byte and four key bytes, so key 4 is 00 04 00 00
  // 00. In the values, 0x02 precedes a four-byte integer, 0x03 an eight-byte double and 0x0B a
  // one-byte length with its characters. Zoom 1.0 therefore ends in F0 3F, the high bytes of
  // 0x3FF0000000000000.
  const Bytes expected = {
      static_cast<uint8_t>(id), 0, 0, 0, 0x03,               // object id, create
      0x10, 0, 0, 0,                                         // send priority 16
      0x00, 0xFF, 0xFF, 0xFF, 0xFF,                          // key -1
      0x0B, 0x09, 'P', 'r', 'D', 'i', 's', 'p', 'l', 'a', 'y',  // "PrDisplay"
      0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x07, 0, 0, 0,     // 0: instance id 7
      0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0, 0, 0,     // 1: visible
      0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01, 0, 0, 0,     // 2: active
      0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,  // 3: zoom 1.0
      0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x02, 0, 0, 0,     // 4: 2
      0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0, 0, 0,     // 7: true
  };
  EXPECT_EQ(CreateMessageBytes(sent[0]), expected);
  EXPECT_TRUE(display->IsVisible());
  EXPECT_TRUE(display->IsActive());
  EXPECT_EQ(display->GetVideoQuality(), 0);  // not part of the creation
  display = nullptr;
  // The last reference deletes the replicated object.
  const std::vector<FakeRepContext::Sent> after = context->SentEvents();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].kind, FakeRepContext::Sent::kDelete);
  EXPECT_EQ(after[1].objectId, id);
  context->Shutdown();
}

// Getters must cope with whatever type the host stored. Zoom falls back to 1.0 for a missing,
// textual or zero value, while flags and integers fall back to false and 0 for text.
TEST(PrDisplayTest, AttributesReadAsTheHostWroteThem) {
  SmartPointer<FakeRepContext> context = FakeRepContext::Create();
  SmartPointer<PlainDisplay> display(new PlainDisplay);
  // Without an object: defaults, and setters do nothing.
  display->SetZoomScale(3.0);
  EXPECT_FALSE(display->IsVisible());
  EXPECT_FALSE(display->IsActive());
  EXPECT_EQ(display->GetZoomScale(), 1.0);
  EXPECT_EQ(display->GetVideoQuality(), 0);

  display->InitFromLocal(context.get(), 1);
  const uint32_t id = display->GetRepObject()->GetObjectId();
  struct ZoomCase {
    const char* name;
    PackValue value;
    double expected;
  };
  const ZoomCase zooms[] = {
      {"absent", PackValue(), 1.0},
      {"string", PackValue("2.0"), 1.0},
      {"int32 zero", PackValue(0), 1.0},
      {"double zero", PackValue(0.0), 1.0},
      {"double", PackValue(2.5), 2.5},
      {"int32", PackValue(3), 3.0},
      {"int64", PackValue(static_cast<long long>(4)), 4.0},
  };
  for (const ZoomCase& c : zooms) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(context->SetRemoteAttribute(id, PrDisplay::kAttributeZoomScale, c.value));
    EXPECT_EQ(display->GetZoomScale(), c.expected);
  }
  struct FlagCase {
    const char* name;
    PackValue value;
    bool expected;
    int asInt;
  };
  // An int64 is cut to its low 32 bits, so 0x100000003 reads as 3. A double is truncated toward
  // zero, so -2.75 reads as -2, and as a flag it is true. The text "1" is not parsed.
  const FlagCase flags[] = {
      {"int32 1", PackValue(1), true, 1},
      {"int32 0", PackValue(0), false, 0},
      {"int64 high bits", PackValue(static_cast<long long>(0x100000003LL)), true, 3},
      {"double", PackValue(-2.75), true, -2},
      {"string", PackValue("1"), false, 0},
  };
  // Each value goes into both a flag and an integer attribute, so one table covers both
  // conversions.
  for (const FlagCase& c : flags) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(context->SetRemoteAttribute(id, PrDisplay::kAttributeVisible, c.value));
    ASSERT_TRUE(context->SetRemoteAttribute(id, PrDisplay::kAttributeVideoQuality, c.value));
    EXPECT_EQ(display->IsVisible(), c.expected);
    EXPECT_EQ(display->GetVideoQuality(), c.asInt);
  }
  // The loop left other values behind, and creation left the display active, so each setter has
  // something to change. The type check matters because zoom has to stay a double, while quality
  // is stored as a 32-bit integer.
  display->SetActive(false);
  display->SetZoomScale(1.5);
  display->SetVideoQuality(5);
  EXPECT_FALSE(display->IsActive());
  EXPECT_EQ(display->GetZoomScale(), 1.5);
  EXPECT_EQ(display->GetRepObject()->GetAttribute(PrDisplay::kAttributeZoomScale).GetType(), PackValue::TYPE_DOUBLE);
  EXPECT_EQ(display->GetRepObject()->GetAttribute(PrDisplay::kAttributeVideoQuality), PackValue(5));
  display = nullptr;
  context->Shutdown();
}

TEST(PrDisplayTest, InitFromRemoteBindsTheHostsObject) {
  SmartPointer<FakeRepContext> context = FakeRepContext::Create();
  // Key 3 is the zoom scale, so the 2.0 announced here must be what GetZoomScale returns once the
  // display is bound.
  ASSERT_TRUE(context->Announce(900, PackValue("PrDisplay"), {{3, PackValue(2.0)}}));
  SmartPointer<PlainDisplay> display(new PlainDisplay);
  display->InitFromRemote(context->FindObject(900));
  EXPECT_EQ(display->GetZoomScale(), 2.0);
  // Delete marks the object as deleted but leaves it attached to the display, which is why
  // GetRepObject can still be used on the next line.
  display->Delete();
  EXPECT_TRUE(display->GetRepObject()->IsDeleted());
  display = nullptr;
  context->Shutdown();
}

using SampleQueue = BlockQueue<int16_t, 1920>;

TEST(BlockQueueTest, CutsPushedSamplesIntoWholeBlocks) {
  struct Case {
    const char* name;
    std::vector<unsigned long> pushes;
    size_t fullBlocks;
    size_t fill;
  };
  // Fill is the remainder after whole blocks: 5000 is 2 * 1920 + 1160. Splitting it into 1000,
  // 1000 and 3000 must give the same result, because a partial block carries over to the next
  // push.
  const Case cases[] = {
      {"1919 samples close no block", {1919}, 0, 1919},
      {"one more closes one", {1919, 1}, 1, 0},
      {"5000 at once close two", {5000}, 2, 1160},
      {"pieces across blocks", {1000, 1000, 3000}, 2, 1160},
      {"exactly two blocks", {3840}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleQueue queue;
    // Numbering runs on across pushes, so a sample lost, repeated or reordered at a push boundary
    // shows up below. The largest total, 5000, fits in int16_t.
    int16_t next = 0;
    for (unsigned long n : c.pushes) {
      std::vector<int16_t> samples(n);
      for (int16_t& s : samples) s = next++;
      queue.Push(samples.data(), n);
    }
    EXPECT_EQ(queue.FullBlockCount(), c.fullBlocks);
    EXPECT_EQ(queue.CurrentFill(), c.fill);
    // Blocks come out in order, each holding the next 1920 samples.
    int16_t expected = 0;
    // Front returns null once no full block is left, which ends the loop; a partly filled block is
    // not handed out. The block is read before PopBlock, which gives it up for reuse.
    while (const int16_t* block = queue.Front()) {
      for (size_t i = 0; i < 1920; ++i) ASSERT_EQ(block[i], expected++) << i;
      EXPECT_TRUE(queue.PopBlock());
    }
  }
}

TEST(BlockQueueTest, PoppedBlocksAreReused) {
  SampleQueue queue;
  // Popping with no full block returns false, both on a new queue and after the last full block
  // has gone.
  EXPECT_FALSE(queue.PopBlock());
  std::vector<int16_t> samples(1920, 5);
  queue.Push(samples.data(), samples.size());
  const int16_t* full = queue.Front();
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(queue.PopBlock());
  EXPECT_FALSE(queue.PopBlock());
  EXPECT_EQ(queue.FreeBlockCount(), 1u);
  // GetBlock takes the recycled block instead of allocating, so the address matches and the free
  // count drops to 0. ReleaseBlock hands it back to the queue. After the pop, the old pointer is
  // only compared, not read.
  int16_t* reused = queue.GetBlock();
  EXPECT_EQ(reused, full);
  EXPECT_EQ(queue.FreeBlockCount(), 0u);
  queue.ReleaseBlock(reused);
  EXPECT_EQ(queue.FreeBlockCount(), 1u);
}

// A new input stream already has a decoder, whereas an output stream has no encoder and a rate of
// 0. Both sequence counters start equal at 0, so nothing counts as sent but unacknowledged.
TEST(PrDisplayTest, AudioStreamsStartEmpty) {
  SmartPointer<PrDisplay::AudioInputStream> input(new PrDisplay::AudioInputStream);
  EXPECT_NE(input->GetDecoder(), nullptr);
  EXPECT_EQ(input->blockSize, 0u);
  SmartPointer<PrDisplay::AudioOutputStream> output(new PrDisplay::AudioOutputStream);
  EXPECT_EQ(output->rate, 0u);
  EXPECT_EQ(output->encoder, nullptr);
  EXPECT_EQ(output->sentSequence.load(), 0u);
  EXPECT_EQ(output->acknowledgedSequence.load(), 0u);
  EXPECT_EQ(output->samples.FullBlockCount(), 0u);
}

}  // namespace
}  // namespace quorvex
