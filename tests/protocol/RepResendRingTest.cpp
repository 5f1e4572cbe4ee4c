#include "protocol/RepResendRing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/memory/BlockStream.h"

namespace quorvex {
namespace {

SmartPointer<RepSendMessage> Message() {
  BlockStream body;
  body.PushBack("0123456789", 10);
  return new RepSendPackageMessage(4, 1, &body);
}

// A ring holding count packets numbered from first on, each of its own
// message.
void Fill(RepResendRing& ring, uint16_t first, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    ring.Push({Message(), 0, 0, static_cast<uint16_t>(first + i)});
  }
}

std::vector<uint16_t> Sequences(RepResendRing& ring) {
  std::vector<uint16_t> sequences;
  ring.StartResend();
  for (; ring.HasPacketToResend(); ring.MarkResent()) sequences.push_back(ring.NextToResend().sequence);
  return sequences;
}

struct AcknowledgeCase {
  const char* name;
  uint16_t first;
  size_t count;
  uint16_t acknowledge;
  size_t left;
};

// An acknowledgement drops the run at the front it covers, across the wrap
// of the sequence numbers; one from before the oldest packet drops nothing.
TEST(RepResendRingTest, AnAcknowledgementDropsTheRunItCovers) {
  const AcknowledgeCase cases[] = {
      {"the oldest", 10, 5, 10, 4},
      {"some", 10, 5, 12, 2},
      {"all", 10, 5, 14, 0},
      {"beyond the newest", 10, 5, 20, 0},
      {"one before the oldest", 10, 5, 9, 5},
      {"long before the oldest", 10, 5, 65000, 5},
      {"across the wrap", 65533, 6, 1, 1},
      {"up to the wrap", 65533, 6, 65535, 3},
  };
  for (const AcknowledgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RepResendRing ring;
    Fill(ring, c.first, c.count);
    EXPECT_FALSE(ring.Acknowledge(c.acknowledge));
    ASSERT_EQ(c.left, ring.Size());
    const std::vector<uint16_t> left = Sequences(ring);
    for (size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(static_cast<uint16_t>(c.first + c.count - c.left + i), left[i]);
    }
  }
}

// A full ring says so until an acknowledgement makes room, which it reports
// once.
TEST(RepResendRingTest, OnlyTheAcknowledgementThatMakesRoomInAFullRingReportsIt) {
  RepResendRing ring;
  Fill(ring, 1, RepResendRing::kMaxPackets - 1);
  EXPECT_FALSE(ring.IsFull());
  Fill(ring, static_cast<uint16_t>(RepResendRing::kMaxPackets), 1);
  EXPECT_TRUE(ring.IsFull());
  EXPECT_FALSE(ring.Acknowledge(0));
  EXPECT_TRUE(ring.Acknowledge(1));
  EXPECT_FALSE(ring.IsFull());
  EXPECT_FALSE(ring.Acknowledge(2));
  EXPECT_EQ(RepResendRing::kMaxPackets - 2, ring.Size());
}

// A resend under way goes on with the oldest packet the peer still lacks:
// what an acknowledgement drops is neither resent nor skipped twice.
TEST(RepResendRingTest, AcknowledgementsDuringAResendSkipOnlyWhatThePeerHas) {
  RepResendRing ring;
  Fill(ring, 1, 10);
  ring.StartResend();
  for (int i = 0; i < 3; ++i) ring.MarkResent();
  EXPECT_EQ(4, ring.NextToResend().sequence);
  ring.Acknowledge(2);
  EXPECT_EQ(4, ring.NextToResend().sequence);
  ring.Acknowledge(6);
  EXPECT_EQ(7, ring.NextToResend().sequence);
  ring.MarkResent();
  ring.Acknowledge(10);
  EXPECT_FALSE(ring.HasPacketToResend());
  EXPECT_TRUE(ring.IsEmpty());
}

// The ring keeps every message it holds alive and lets each go with its
// acknowledgement; it grows past its first storage in order.
TEST(RepResendRingTest, KeepsItsMessagesUntilAcknowledgedAndGrowsInOrder) {
  RepResendRing ring;
  SmartPointer<RepSendMessage> message = Message();
  const RepSendMessage* raw = message.get();
  ring.Push({message, 0, 0, 1});
  Fill(ring, 2, 999);
  message = nullptr;
  EXPECT_EQ(raw, ring.NextToResend().message.get());
  ring.Acknowledge(500);
  std::vector<uint16_t> expected;
  for (uint16_t s = 501; s <= 1000; ++s) expected.push_back(s);
  EXPECT_EQ(expected, Sequences(ring));
}

// Packets of a few messages pushed in runs, some acknowledged: a message
// stays alive exactly while a packet of it is kept, whether its packets came
// in one run or several, and a resend walks the kept packets with their
// messages and places; the ring let go with packets in it lets their
// messages go.
TEST(RepResendRingTest, AMessageLivesWhileAnyOfItsPacketsIsKept) {
  struct Case {
    const char* name;
    const char* packets;  // the message of each packet, in push order
    uint16_t acknowledge;  // packets are numbered from 1; 0 acknowledges none
  };
  const Case cases[] = {
      {"one run, none acknowledged", "AAAA", 0},
      {"one run, partly acknowledged", "AAAA", 3},
      {"one run, all acknowledged", "AAAA", 4},
      {"runs of two messages, up to the first's end", "AAABB", 3},
      {"runs of two messages, into the second", "AAABB", 4},
      {"a message in two runs, the first one acknowledged", "AABBA", 2},
      {"a message in two runs, up to the second", "AABBA", 4},
      {"alternating packets", "ABABAB", 3},
      {"single packets", "ABC", 1},
      {"everything", "AABBBCA", 7},
  };
  for (const Case& c : cases) {
    for (const bool asPacket : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (asPacket ? ", pushed as packets" : ", pushed by pointer"));
      SmartPointer<RepSendMessage> messages[3] = {Message(), Message(), Message()};
      const std::string order = c.packets;
      std::vector<uint32_t> offsets;
      {
        RepResendRing ring;
        uint32_t offset[3] = {0, 0, 0};
        for (size_t i = 0; i < order.size(); ++i) {
          const int m = order[i] - 'A';
          const uint16_t sequence = static_cast<uint16_t>(i + 1);
          offsets.push_back(offset[m]);
          if (asPacket) {
            ring.Push({messages[m], offset[m], 100u + static_cast<uint32_t>(i), sequence});
          } else {
            ring.Push(messages[m].get(), offset[m], 100u + static_cast<uint32_t>(i), sequence);
          }
          offset[m] += 3;
        }
        if (c.acknowledge) ring.Acknowledge(c.acknowledge);
        for (int m = 0; m < 3; ++m) {
          const bool kept = order.find(static_cast<char>('A' + m), c.acknowledge) != std::string::npos;
          EXPECT_EQ(kept, messages[m]->GetRefCountForTesting() > 1) << static_cast<char>('A' + m);
        }
        ring.StartResend();
        for (size_t i = c.acknowledge; i < order.size(); ++i, ring.MarkResent()) {
          ASSERT_TRUE(ring.HasPacketToResend());
          const RepResendRing::Packet packet = ring.NextToResend();
          EXPECT_EQ(messages[order[i] - 'A'].get(), packet.message.get()) << i;
          EXPECT_EQ(offsets[i], packet.offset) << i;
          EXPECT_EQ(100u + i, packet.word0) << i;
          EXPECT_EQ(i + 1, packet.sequence) << i;
        }
        EXPECT_FALSE(ring.HasPacketToResend());
      }
      for (int m = 0; m < 3; ++m) EXPECT_EQ(1, messages[m]->GetRefCountForTesting()) << static_cast<char>('A' + m);
    }
  }
}

}  // namespace
}  // namespace quorvex
