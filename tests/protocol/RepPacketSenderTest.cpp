#include "protocol/RepPacketSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/system/TickTimestamp.h"
#include "base/task/SequenceChecker.h"
#include "protocol/RepDebug.h"
#include "protocol/RepPacketFormat.h"

namespace quorvex {
namespace {

using State = RepPacketSender::State;
using Framed = RepPacketSender::Framed;
using F = RepPacketFormat;

constexpr uint32_t kPayload = F::kMaxPacketSize - F::kHeaderSize;

SmartPointer<RepSendMessage> Package(uint32_t bodySize) {
  std::vector<uint8_t> body(bodySize);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
  BlockStream stream;
  stream.PushBack(body.data(), bodySize);
  return new RepSendPackageMessage(9, 5, &stream);
}

TEST(RepPacketSenderTest, TransitionTableAllowsTheSendCycleOnly) {
  struct Step {
    State from;
    State to;
    bool legal;
  };
  const Step steps[] = {
      {State::kIdle, State::kWriting, true},
      {State::kWriting, State::kIdle, true},
      {State::kIdle, State::kEndWriting, true},
      {State::kEndWriting, State::kEnded, true},
      {State::kEnded, State::kIdle, true},
      {State::kEnded, State::kResending, true},
      {State::kIdle, State::kResending, true},
      {State::kResending, State::kResendWriting, true},
      {State::kResendWriting, State::kResending, true},
      {State::kResendWriting, State::kIdle, true},
      {State::kResending, State::kIdle, true},
      {State::kWriting, State::kWriting, true},
      // A write is never started from another write, nor after the end.
      {State::kWriting, State::kEndWriting, false},
      {State::kEnded, State::kWriting, false},
      {State::kEndWriting, State::kIdle, false},
      {State::kIdle, State::kResendWriting, false},
      {State::kIdle, State::kEnded, false},
      {State::kResending, State::kWriting, false},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.legal, RepPacketSender::IsLegalTransition(step.from, step.to))
        << RepPacketSender::StateName(step.from) << " -> " << RepPacketSender::StateName(step.to);
  }
}

#if QV_THREAD_CHECKS_ENABLED
TEST(RepPacketSenderDeathTest, AnIllegalTransitionTripsTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RepPacketSender sender;
        sender.SetState(State::kEnded);
      },
      "Illegal state transition at .*RepPacketSender.cpp:[0-9]+: RepPacketSender from idle to ended");
}
#endif

// A run of packets stops with its message, at maxPackets, at an interruption
// (after the first packet), or with a full batch, which is then to be
// written; every packet is numbered in turn and kept in the ring.
TEST(RepPacketSenderTest, FramingStopsWithTheMessageTheLimitAnInterruptionOrAFullBatch) {
  constexpr uint32_t kPerBatch = RepPacketSender::kBatchCapacity / F::kMaxPacketSize;
  struct Case {
    const char* name;
    uint32_t packets;
    uint32_t maxPackets;
    bool interrupted;
    Framed framed;
    uint32_t framedPackets;
  };
  const Case cases[] = {
      {"whole message", 3, 100, false, Framed::kGathered, 3},
      {"limit", 10, 4, false, Framed::kGathered, 4},
      {"interrupted", 10, 100, true, Framed::kGathered, 1},
      {"full batch", kPerBatch + 5, 1000, false, Framed::kWrite, kPerBatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepPacketSender sender;
    RepResendRing ring;
    // The body fills the packets but the last, which carries the header too.
    SmartPointer<RepSendMessage> message = Package(c.packets * kPayload - 5);
    std::atomic<bool> interrupt{c.interrupted};
    EXPECT_EQ(c.framed, sender.Frame(message.get(), &interrupt, c.maxPackets, 33, ring));
    ASSERT_EQ(c.framedPackets, ring.Size());
    EXPECT_EQ(c.framed == Framed::kWrite ? State::kWriting : State::kIdle, sender.GetState());
    const SmartPointer<RepPacketSender::Batch>& batch = sender.GetBatch();
    EXPECT_EQ(c.framedPackets * F::kMaxPacketSize, batch->size);
    for (uint32_t i = 0; i < c.framedPackets; ++i) {
      const uint8_t* packet = batch->data + i * F::kMaxPacketSize;
      EXPECT_EQ(i + 1, wire::LoadLE<uint16_t>(packet + 4));
      EXPECT_EQ(33, wire::LoadLE<uint16_t>(packet + 6));
      EXPECT_EQ(i + 1, ring.NextToResend().sequence);
      ring.MarkResent();
    }
    // Only a finished message's completion is held by the batch.
    EXPECT_EQ(c.framedPackets == c.packets ? 1u : 0u, batch->completions.size());
  }
}

// A package whose body lies in blocks of the given sizes.
SmartPointer<RepSendMessage> PackageInBlocks(int priority, const std::vector<uint32_t>& blocks) {
  BlockStream stream;
  uint32_t at = 0;
  for (uint32_t size : blocks) {
    AutoBlock* block = BlockStream::NewBlock(size, 0);
    for (uint32_t i = 0; i < size; ++i) block->GetMutableData()[i] = static_cast<uint8_t>((at + i) * 13 + 5);
    block->SetSize(size);
    stream.PushBack(block);
    at += size;
  }
  return new RepSendPackageMessage(priority, 77, &stream);
}

// Runs of packets framed into batches make the bytes the packets framed one
// by one with FramePacket make, for messages cut in packets and blocks in
// many ways, on channels, acknowledgements and sequence numbers (across
// their wrap) of several kinds, with runs cut short by a limit or an
// interruption, written after each run or gathered until the batch is full;
// the ring keeps each packet's first word and sequence number.
TEST(RepPacketSenderTest, RunsFrameTheBytesOfPacketsFramedOneByOne) {
  struct Case {
    const char* name;
    std::vector<uint32_t> blocks;
    int priority;
    uint16_t acknowledge;
    uint16_t firstSequence;
    uint32_t maxPackets;
    bool interrupted;
    bool writeEachRun;
    bool profiling;
  };
  const std::vector<uint32_t> tiny(300, 7);
  const Case cases[] = {
      {"header only", {}, 25, 0, 1, 1000, false, true, false},
      {"one short packet", {100}, 25, 9, 1, 1000, false, true, false},
      {"exactly one payload", {kPayload - 5}, 0, 1, 1, 1000, false, true, false},
      {"one byte over", {kPayload - 4}, 31, 0xFFFF, 1, 1000, false, true, false},
      {"many packets in one block", {20000}, 25, 500, 1, 1000, false, true, false},
      {"blocks cut inside packets", {700, 1, 2000, 1335, 1336, 5000}, 7, 3, 1, 1000, false, true, false},
      {"tiny blocks", tiny, 12, 4, 1, 1000, false, true, false},
      {"sequence wraps", {30000}, 25, 8, 65530, 1000, false, true, false},
      {"runs of three", {20000}, 25, 8, 1, 3, false, false, false},
      {"interrupted after each packet", {9000}, 2, 8, 1, 1000, true, false, false},
      {"batches filled across runs", {150000}, 25, 21, 100, 7, false, false, false},
      {"one run fills batches", {150000}, 25, 21, 100, 1000, false, true, false},
      {"time stamps", {700, 1, 2000, 5000}, 25, 6, 1, 1000, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepDebug::Instance()->SetProfilingForTesting(c.profiling);
    const uint32_t header = c.profiling ? F::kTimestampHeaderSize : F::kHeaderSize;
    // One packet at a time, as the path without runs frames them. With
    // time stamps the message carries its first packet's time as well.
    SmartPointer<RepSendMessage> reference = PackageInBlocks(c.priority, c.blocks);
    if (c.profiling) reference->SetProfileTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET, GetTickTimestamp());
    std::vector<uint8_t> expected;
    uint16_t sequence = c.firstSequence;
    while (!reference->IsSendEOD()) {
      const uint32_t remaining = reference->GetSendRemaining();
      const uint32_t size = F::PacketSize(remaining, header);
      std::vector<uint8_t> packet(size);
      ASSERT_TRUE(RepPacketSender::FramePacket(packet.data(), size, header, reference.get(), remaining, true,
                                               sequence++, c.acknowledge, 0));
      expected.insert(expected.end(), packet.begin(), packet.end());
    }
    // In runs, into batches.
    RepPacketSender sender;
    RepResendRing ring;
    for (uint16_t taken = 1; taken != c.firstSequence; ++taken) sender.TakeSequence();
    SmartPointer<RepSendMessage> message = PackageInBlocks(c.priority, c.blocks);
    std::atomic<bool> interrupt{c.interrupted};
    std::vector<uint8_t> framed;
    auto write = [&] {
      const SmartPointer<RepPacketSender::Batch>& batch = sender.GetBatch();
      framed.insert(framed.end(), batch->data + batch->start, batch->data + batch->size);
      std::vector<SmartPointer<RepSendMessage>> completions;
      sender.Written(batch.get(), batch->size - batch->written, completions);
    };
    for (int runs = 0; !message->IsSendEOD(); ++runs) {
      ASSERT_LT(runs, 100000);
      const Framed result = sender.Frame(message.get(), &interrupt, c.maxPackets, c.acknowledge, ring);
      ASSERT_NE(Framed::kFailed, result);
      if (result == Framed::kWrite || c.writeEachRun) write();
      if (result == Framed::kWrite) sender.SetState(State::kIdle);
    }
    if (!sender.GetBatch()->IsEmpty()) write();
    RepDebug::Instance()->SetProfilingForTesting(false);
    ASSERT_EQ(expected.size(), framed.size());
    for (size_t at = 0; at < framed.size();) {
      const uint32_t word0 = wire::LoadLE<uint32_t>(&expected[at]);
      const uint32_t length = word0 & F::kLengthMask;
      ASSERT_GE(length, header);
      ASSERT_LE(at + length, framed.size());
      if (c.profiling) {
        // Times differ: the packet's own stamp and the message's first
        // packet time in its payload; the header words are the same.
        ASSERT_EQ(word0, wire::LoadLE<uint32_t>(&framed[at])) << at;
        ASSERT_EQ(wire::LoadLE<uint32_t>(&expected[at + 4]), wire::LoadLE<uint32_t>(&framed[at + 4])) << at;
      } else {
        ASSERT_TRUE(std::equal(expected.begin() + at, expected.begin() + at + length, framed.begin() + at)) << at;
      }
      ASSERT_TRUE(ring.HasPacketToResend());
      const RepResendRing::Packet kept = ring.NextToResend();
      EXPECT_EQ(word0, kept.word0) << at;
      EXPECT_EQ(wire::LoadLE<uint16_t>(&expected[at + 4]), kept.sequence) << at;
      ring.MarkResent();
      at += length;
    }
    EXPECT_FALSE(ring.HasPacketToResend());
  }
}

// The connection's last message ends the batch: it is written at once and
// the sender takes nothing after it.
TEST(RepPacketSenderTest, TheConnectionsLastMessageEndsTheBatchAndTheStream) {
  RepPacketSender sender;
  RepResendRing ring;
  SmartPointer<RepSendMessage> closing = new RepSendDisconnectMessage(-1100);
  EXPECT_EQ(Framed::kWrite, sender.Frame(closing.get(), nullptr, 100, 0, ring));
  EXPECT_EQ(State::kEndWriting, sender.GetState());
  EXPECT_EQ(Framed::kNothing, sender.Frame(closing.get(), nullptr, 100, 0, ring));
  std::vector<SmartPointer<RepSendMessage>> completions;
  RepPacketSender::Batch* batch = sender.GetBatch().get();
  EXPECT_TRUE(sender.Written(batch, batch->size, completions));
  ASSERT_EQ(1u, completions.size());
  EXPECT_EQ(closing.get(), completions[0].get());
  EXPECT_TRUE(batch->IsEmpty());
}

// A resend frames the ring's packets again byte for byte but for the
// current acknowledgement, as many as fit in one batch.
TEST(RepPacketSenderTest, AResendFramesTheKeptPacketsAgainWithTheCurrentAcknowledgement) {
  constexpr uint32_t kPerBatch = RepPacketSender::kBatchCapacity / F::kMaxPacketSize;
  RepPacketSender sender;
  RepResendRing ring;
  SmartPointer<RepSendMessage> message = Package((kPerBatch + 3) * kPayload);
  std::vector<uint8_t> first;
  for (;;) {
    const Framed framed = sender.Frame(message.get(), nullptr, 1000, 7, ring);
    const SmartPointer<RepPacketSender::Batch>& batch = sender.GetBatch();
    first.insert(first.end(), batch->data + batch->start, batch->data + batch->size);
    std::vector<SmartPointer<RepSendMessage>> completions;
    sender.Written(batch.get(), batch->size - batch->written, completions);
    if (framed == Framed::kWrite) sender.SetState(State::kIdle);
    if (message->IsSendEOD()) break;
  }
  ASSERT_EQ(kPerBatch + 4, ring.Size());
  sender.SetState(State::kResending);
  ring.StartResend();
  std::vector<uint8_t> again;
  while (ring.HasPacketToResend()) {
    ASSERT_TRUE(sender.FrameResend(9, ring));
    EXPECT_EQ(State::kResendWriting, sender.GetState());
    const SmartPointer<RepPacketSender::Batch>& batch = sender.GetBatch();
    again.insert(again.end(), batch->data + batch->start, batch->data + batch->size);
    std::vector<SmartPointer<RepSendMessage>> completions;
    sender.Written(batch.get(), batch->size - batch->written, completions);
    sender.SetState(State::kResending);
  }
  ASSERT_EQ(first.size(), again.size());
  for (size_t at = 0; at < first.size();) {
    const uint32_t length = wire::LoadLE<uint32_t>(&first[at]) & F::kLengthMask;
    EXPECT_EQ(7, wire::LoadLE<uint16_t>(&first[at + 6]));
    EXPECT_EQ(9, wire::LoadLE<uint16_t>(&again[at + 6]));
    again[at + 6] = first[at + 6];
    again[at + 7] = first[at + 7];
    EXPECT_TRUE(std::equal(first.begin() + at, first.begin() + at + length, again.begin() + at)) << at;
    at += length;
  }
}

}  // namespace
}  // namespace quorvex
