#include "protocol/RepPacketController.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <string>
#include <vector>

#include "base/thread/WaitableEvent.h"
#include "protocol/RepConfig.h"
#include "protocol/RepDebug.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace {

using namespace protocol_test;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProtocolThreadEnvironment);

// A package message of exactly size bytes (5 of them header).
SmartPointer<RepSendMessage> MessageOfSize(int priority, uint32_t size, uint8_t fill = 0xAB) {
  Bytes body(size - 5, fill);
  BlockStream stream;
  stream.PushBack(body.data(), static_cast<uint32_t>(body.size()));
  return new RepSendPackageMessage(priority, 0x11, &stream);
}

// A package message of exactly size bytes whose body differs from packet to
// packet, so that a packet resent from the wrong bytes shows.
SmartPointer<RepSendMessage> PatternedMessage(int priority, uint32_t size, uint8_t seed) {
  Bytes body(size - 5);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + (i >> 8) + seed);
  BlockStream stream;
  stream.PushBack(body.data(), static_cast<uint32_t>(body.size()));
  return new RepSendPackageMessage(priority, 0x22, &stream);
}

// Stands in for the message controller: records what the packet layer
// reports and feeds it queued messages one packet at a time, or in runs of
// packets while it can send.
class Client : public RepPacketControllerCallback {
 public:
  void OnPacketControllerHasError(int error) override {
    waiter.Update([&] { errors.push_back(error); });
  }
  void OnPacketControllerCanSendMessage() override {
    waiter.Update([&] { ++canSend; });
    Pump();
  }
  void OnPacketControllerDidReceiveMessage(SmartPointer<RepRecvMessage> message) override {
    Bytes bytes = StreamBytes(message->DataStream());
    waiter.Update([&] {
      received.push_back(bytes);
      profiles.push_back(message->ProfileData());
    });
  }

  // On the controller's thread.
  void Pump() {
    while (!queue.empty()) {
      SmartPointer<RepSendMessage> front = queue.front();
      if (front->IsSendEOD()) {
        queue.pop_front();
        continue;
      }
      if (!controller || !controller->CanSend()) return;
      if (!runs) {
        controller->SendPacket(front.get());
        return;
      }
      controller->SendPackets(front.get(), nullptr);
      if (front->IsSendBOD()) return;
    }
  }

  std::vector<int> Errors() {
    std::lock_guard<std::mutex> guard(waiter.mutex());
    return errors;
  }
  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> guard(waiter.mutex());
    return received;
  }

  Waiter waiter;
  std::vector<int> errors;
  int canSend = 0;
  std::vector<Bytes> received;
  std::vector<RepMessageProfileData> profiles;
  std::deque<SmartPointer<RepSendMessage>> queue;  // controller's thread only
  RepPacketController* controller = nullptr;
  bool runs = false;  // controller's thread only
};

class RepPacketControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_thread = RepSession::GetDefaultThread();
    m_controller = new RepPacketController(&m_client);
    m_client.controller = m_controller.get();
  }
  void TearDown() override {
    m_controller->ResetCallback();
    m_controller->Detach();
    ASSERT_TRUE(Drain(m_thread));
    m_client.controller = nullptr;
    m_controller = nullptr;
    ASSERT_TRUE(Drain(m_thread));
  }

  // A fresh controller and client record, for each case of a table.
  void StartOver() {
    TearDown();
    m_client.received.clear();
    m_client.errors.clear();
    SetUp();
  }

  // Attaches a fresh pair and waits until the controller is ready.
  void AttachNew(std::unique_ptr<RawPeer>& peer) {
    SmartPointer<SocketStream> stream;
    ASSERT_TRUE(MakePair(m_thread, stream, peer));
    int before = CanSendCount();
    ASSERT_TRUE(m_controller->Attach(stream.get()));
    ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.canSend > before; }));
  }

  // Sends eight small messages, reads their packets at the peer (sequences
  // 1 to 8) and checks that all eight wait for an acknowledgement.
  void SendEightUnacknowledged(RawPeer& peer) {
    std::vector<SmartPointer<RepSendMessage>> messages;
    for (int i = 0; i < 8; ++i) messages.push_back(new RepSendAddRefMessage(0, i));
    Send(messages);
    for (int i = 0; i < 8; ++i) {
      RawPeer::Packet packet;
      ASSERT_TRUE(peer.ReadPacket(packet));
      EXPECT_EQ(i + 1, packet.sequence);
    }
    ASSERT_TRUE(Drain(m_thread));
    ASSERT_EQ(8u, m_controller->GetUnacknowledgedCountForTesting());
  }

  int CanSendCount() {
    std::lock_guard<std::mutex> guard(m_client.waiter.mutex());
    return m_client.canSend;
  }

  void Send(const std::vector<SmartPointer<RepSendMessage>>& messages) {
    ASSERT_TRUE(RunOn(m_thread, [&] {
      for (auto& m : messages) m_client.queue.push_back(m);
      m_client.Pump();
    }));
  }

  SocketThread* m_thread = nullptr;
  Client m_client;
  SmartPointer<RepPacketController> m_controller;
};

TEST_F(RepPacketControllerTest, HeadersOfOneAndTwoPacketMessagesMatchTheHandWrittenBytes) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  SmartPointer<RepSendMessage> fits = MessageOfSize(3, 1335);
  SmartPointer<RepSendMessage> splits = MessageOfSize(3, 1336, 0xCD);
  Bytes fitsBytes = StreamBytes(fits->DataStream());
  Bytes splitsBytes = StreamBytes(splits->DataStream());
  Send({fits, splits});

  RawPeer::Packet one, two, three;
  ASSERT_TRUE(peer->ReadPacket(one));
  ASSERT_TRUE(peer->ReadPacket(two));
  ASSERT_TRUE(peer->ReadPacket(three));
  // 1343 = 0x053F bytes; channel 3; bits 21 (last), 22, 23; sequence 1, ack 0.
  EXPECT_EQ((Bytes{0x3F, 0x05, 0xE3, 0x00, 0x01, 0x00, 0x00, 0x00}), Bytes(one.raw.begin(), one.raw.begin() + 8));
  EXPECT_EQ(fitsBytes, one.payload);
  // The 1336-byte message: 1343 bytes without bit 21, then 9 bytes with it.
  EXPECT_EQ((Bytes{0x3F, 0x05, 0xC3, 0x00, 0x02, 0x00, 0x00, 0x00}), Bytes(two.raw.begin(), two.raw.begin() + 8));
  EXPECT_EQ((Bytes{0x09, 0x00, 0xE3, 0x00, 0x03, 0x00, 0x00, 0x00, 0xCD}), three.raw);
  EXPECT_EQ(splitsBytes, Concat({two.payload, three.payload}));
  EXPECT_TRUE(m_client.Errors().empty());
}

TEST_F(RepPacketControllerTest, OutgoingPacketsCarryTheLastAcceptedSequenceNumber) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  ASSERT_TRUE(peer->Write(MakePacket(0, true, 1, 0, {9, 0, 0, 0, 6})));
  ASSERT_TRUE(peer->Write(MakePacket(0, true, 2, 0, {9, 0, 0, 0, 7})));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 2; }));
  Send({new RepSendAddRefMessage(0, 1)});
  RawPeer::Packet packet;
  ASSERT_TRUE(peer->ReadPacket(packet));
  EXPECT_EQ((Bytes{0x0D, 0x00, 0xE0, 0x00, 0x01, 0x00, 0x02, 0x00, 1, 0, 0, 0, 6}), packet.raw);
}

TEST_F(RepPacketControllerTest, InterleavedChannelsReassembleSeparately) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  Bytes low = {3, 0, 0, 0, 2, 'a', 'b', 'c', 'd', 'e', 'f'};
  Bytes urgent = {0, 0, 0, 0, 0xF1, 1, 2, 3, 4};
  Bytes wire = Concat({MakePacket(3, false, 1, 0, Bytes(low.begin(), low.begin() + 4)),
                       MakePacket(0, false, 2, 0, Bytes(urgent.begin(), urgent.begin() + 5)),
                       MakePacket(3, false, 3, 0, Bytes(low.begin() + 4, low.begin() + 8)),
                       MakePacket(0, true, 4, 0, Bytes(urgent.begin() + 5, urgent.end())),
                       MakePacket(3, true, 5, 0, Bytes(low.begin() + 8, low.end()))});
  // Byte by byte: packets cut anywhere by the transport still reassemble.
  for (uint8_t byte : wire) ASSERT_TRUE(peer->Write({byte}));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 2; }));
  EXPECT_EQ((std::vector<Bytes>{urgent, low}), m_client.Received());
}

TEST_F(RepPacketControllerTest, OutOfSequencePacketsAreDroppedButTheirAcknowledgementCounts) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  SendEightUnacknowledged(*peer);
  if (HasFatalFailure()) return;
  // Sequence 7 is not the expected 1: dropped, yet its acknowledgement of 5
  // removes packets 1 to 5 and stops at 6.
  Bytes stray = MakePacket(0, true, 7, 5, {1, 0, 0, 0, 6});
  Bytes next = MakePacket(0, true, 1, 5, {2, 0, 0, 0, 6});
  ASSERT_TRUE(peer->Write(Concat({stray, next})));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 1; }));
  EXPECT_EQ((Bytes{2, 0, 0, 0, 6}), m_client.Received()[0]);
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(3u, m_controller->GetUnacknowledgedCountForTesting());
  // A duplicate of an accepted packet is dropped too.
  ASSERT_TRUE(peer->Write(Concat({next, MakePacket(0, true, 2, 8, {3, 0, 0, 0, 6})})));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 2; }));
  EXPECT_EQ((Bytes{3, 0, 0, 0, 6}), m_client.Received()[1]);
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(0u, m_controller->GetUnacknowledgedCountForTesting());
}

// Whole-message packets read together are lent as one run; each new
// acknowledgement among them still counts.
TEST_F(RepPacketControllerTest, AcknowledgementsInsideARunOfPacketsCount) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  SendEightUnacknowledged(*peer);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(peer->Write(Concat({MakePacket(0, true, 1, 0, {1, 0, 0, 0, 6}),
                                  MakePacket(0, true, 2, 3, {2, 0, 0, 0, 6}),
                                  MakePacket(0, true, 3, 3, {3, 0, 0, 0, 6}),
                                  MakePacket(0, true, 4, 6, {4, 0, 0, 0, 6})})));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 4; }));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(2u, m_controller->GetUnacknowledgedCountForTesting());
}

TEST_F(RepPacketControllerTest, ReceiveSequenceWrapsFrom65535ToZero) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  Bytes wire;
  uint16_t sequence = 1;
  const int count = 65537;
  for (int i = 0; i < count; ++i, ++sequence) {
    Bytes packet = MakePacket(2, i == count - 1, sequence, 0, {static_cast<uint8_t>(i)});
    wire.insert(wire.end(), packet.begin(), packet.end());
  }
  EXPECT_EQ(2, sequence);  // the last packets carried 65535, 0 and 1
  {
    // Joined when the block ends, also when an assertion leaves it early.
    std::jthread writer([&] { peer->Write(wire); });
    ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 1; }, 60000));
  }
  Bytes message = m_client.Received()[0];
  // Every packet was accepted, the ones numbered 0 and 1 after 65535 too.
  ASSERT_EQ(static_cast<size_t>(count), message.size());
  for (int i = 65530; i < count; ++i) EXPECT_EQ(static_cast<uint8_t>(i), message[i]) << i;
}

TEST_F(RepPacketControllerTest, SendSequenceWrapsAndAcknowledgementsFollowIt) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  const int count = 65539;  // sequences 1 .. 65535, 0, 1, 2, 3
  // Made here: only handing them over runs on the controller's thread, so the
  // bounded wait for that covers no work that grows with the count.
  std::deque<SmartPointer<RepSendMessage>> messages;
  for (int i = 0; i < count; ++i) messages.push_back(new RepSendAddRefMessage(0, i));
  // Joined when the test leaves, also through a failed assertion; it ends
  // when the packets stop coming.
  std::jthread feeder([&] {
    // Keeps the window open: acknowledgement-only packets whose sequence
    // numbers the controller drops.
    for (int i = 0; i < count; ++i) {
      RawPeer::Packet packet;
      if (!peer->ReadPacket(packet)) return;
      if (i + 1 == count - 6) {
        peer->Write(MakePacket(0, true, 0, 65533, {}));
      } else if (i % 4096 == 4095 && i + 1 < count - 6) {
        peer->Write(MakePacket(0, true, 0, packet.sequence, {}));
      }
      if (i == count - 1) {
        EXPECT_EQ(3, packet.sequence);
      }
    }
  });
  ASSERT_TRUE(RunOn(m_thread, [&] {
    m_client.queue.swap(messages);
    m_client.Pump();
  }));
  feeder.join();
  // An accepted packet behind the acknowledgements shows they were applied.
  ASSERT_TRUE(peer->Write(MakePacket(0, true, 1, 65533, {1, 0, 0, 0, 6})));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 1; }));
  // Acknowledged up to 65533: 65534, 65535, 0, 1, 2, 3 remain.
  EXPECT_EQ(6u, m_controller->GetUnacknowledgedCountForTesting());
  ASSERT_TRUE(peer->Write(MakePacket(0, true, 2, 2, {2, 0, 0, 0, 6})));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 2; }));
  EXPECT_EQ(1u, m_controller->GetUnacknowledgedCountForTesting());
}

// A new stream gets every unacknowledged packet again, oldest first, with
// its old sequence number and the current acknowledgement, before anything
// new; half a packet left on the old stream is discarded.
TEST_F(RepPacketControllerTest, NewStreamResendsUnacknowledgedPacketsFirst) {
  for (bool useReattach : {false, true}) {
    SCOPED_TRACE(useReattach ? "Reattach" : "Detach then Attach");
    StartOver();
    std::unique_ptr<RawPeer> oldPeer;
    AttachNew(oldPeer);
    Send({new RepSendAddRefMessage(4, 1), MessageOfSize(4, 1400), new RepSendReleaseMessage(9, 3)});
    std::vector<RawPeer::Packet> originals(4);
    for (auto& p : originals) ASSERT_TRUE(oldPeer->ReadPacket(p));
    // The peer's packet 1 arrives, with packet 1 acknowledged; then half of
    // its packet 2.
    ASSERT_TRUE(oldPeer->Write(MakePacket(0, true, 1, 1, {7, 0, 0, 0, 6})));
    ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 1; }));
    Bytes second = MakePacket(0, true, 2, 1, {8, 0, 0, 0, 7});
    ASSERT_TRUE(oldPeer->Write(Bytes(second.begin(), second.begin() + 6)));
    ASSERT_TRUE(Drain(m_thread));

    SmartPointer<SocketStream> stream;
    std::unique_ptr<RawPeer> newPeer;
    ASSERT_TRUE(MakePair(m_thread, stream, newPeer));
    ASSERT_TRUE(RunOn(m_thread, [&] { m_client.queue.push_back(new RepSendAddRefMessage(0, 99)); }));
    if (useReattach) {
      ASSERT_TRUE(m_controller->Reattach(stream.get()));
    } else {
      ASSERT_TRUE(m_controller->Detach());
      ASSERT_TRUE(oldPeer->WaitForEnd());
      ASSERT_TRUE(m_controller->Attach(stream.get()));
    }
    for (size_t i = 1; i < originals.size(); ++i) {
      RawPeer::Packet resent;
      ASSERT_TRUE(newPeer->ReadPacket(resent));
      EXPECT_EQ(originals[i].sequence, resent.sequence);
      EXPECT_EQ(0, originals[i].ack);
      EXPECT_EQ(1, resent.ack);
      EXPECT_EQ(originals[i].payload, resent.payload);
      EXPECT_EQ(originals[i].word0, resent.word0);
    }
    RawPeer::Packet fresh;
    ASSERT_TRUE(newPeer->ReadPacket(fresh));
    EXPECT_EQ(5, fresh.sequence);
    EXPECT_EQ((Bytes{99, 0, 0, 0, 6}), fresh.payload);
    // The whole packet 2 on the new stream is accepted.
    ASSERT_TRUE(newPeer->Write(second));
    ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 2; }));
    EXPECT_EQ((Bytes{8, 0, 0, 0, 7}), m_client.Received()[1]);
    EXPECT_TRUE(m_client.Errors().empty());
  }
}

// The packet as it goes out again: its bytes with the acknowledgement then
// current.
Bytes WithAcknowledge(const Bytes& packet, uint16_t acknowledge) {
  Bytes out = packet;
  out[6] = static_cast<uint8_t>(acknowledge);
  out[7] = static_cast<uint8_t>(acknowledge >> 8);
  return out;
}

struct ResendCase {
  const char* name;
  bool reattach;
  // Packets sent and acknowledged first, so that the sequence numbers of the
  // packets resent wrap from 65535 to 0.
  int before;
};

// Unacknowledged packets lying in several batches, some written one small
// batch at a time, with acknowledgements that land in the middle of a
// batch: a new stream gets exactly the packets the peer has not
// acknowledged, byte for byte as first sent but for the current
// acknowledgement, then the next new packet.
TEST_F(RepPacketControllerTest, UnacknowledgedPacketsOfManyBatchesAreResentExactly) {
  const ResendCase cases[] = {
      {"Detach then Attach", false, 0},
      {"Reattach", true, 0},
      {"Reattach across the sequence wrap", true, 65480},
  };
  for (const ResendCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    std::unique_ptr<RawPeer> oldPeer;
    AttachNew(oldPeer);
    ASSERT_TRUE(RunOn(m_thread, [&] { m_client.runs = true; }));
    uint16_t peerSequence = 0;
    // A packet of the peer carrying its acknowledgement, once it has been
    // applied.
    auto acknowledge = [&](uint16_t acknowledged) {
      ++peerSequence;
      ASSERT_TRUE(oldPeer->Write(MakePacket(0, true, peerSequence, acknowledged, {static_cast<uint8_t>(peerSequence), 0, 0, 0, 6})));
      ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == peerSequence; }));
    };
    if (c.before > 0) {
      std::deque<SmartPointer<RepSendMessage>> messages;
      for (int i = 0; i < c.before; ++i) messages.push_back(new RepSendAddRefMessage(0, i));
      uint16_t last = 0;
      std::jthread reader([&] {
        for (int i = 0; i < c.before; ++i) {
          RawPeer::Packet packet;
          if (!oldPeer->ReadPacket(packet)) return;
          last = packet.sequence;
          // Acknowledgement-only packets keep the window open.
          if (i % 4096 == 4095) oldPeer->Write(MakePacket(0, true, 0, packet.sequence, {}));
        }
      });
      ASSERT_TRUE(RunOn(m_thread, [&] {
        m_client.queue.swap(messages);
        m_client.Pump();
      }));
      reader.join();
      ASSERT_EQ(static_cast<uint16_t>(c.before), last);
      ASSERT_NO_FATAL_FAILURE(acknowledge(last));
      EXPECT_EQ(0u, m_controller->GetUnacknowledgedCountForTesting());
    }
    // Three small messages, each written on its own, then one of 200
    // packets: several batches.
    std::vector<RawPeer::Packet> originals;
    for (int i = 0; i < 3; ++i) {
      Send({new RepSendAddRefMessage(2, 10 + i)});
      originals.emplace_back();
      ASSERT_TRUE(oldPeer->ReadPacket(originals.back()));
    }
    Send({PatternedMessage(5, 200 * 1335, 3)});
    for (int i = 0; i < 200; ++i) {
      originals.emplace_back();
      ASSERT_TRUE(oldPeer->ReadPacket(originals.back()));
    }
    for (size_t i = 0; i < originals.size(); ++i) {
      ASSERT_EQ(static_cast<uint16_t>(c.before + 1 + i), originals[i].sequence);
    }
    ASSERT_NO_FATAL_FAILURE(acknowledge(originals[0].sequence));
    const size_t kept = 71;
    ASSERT_NO_FATAL_FAILURE(acknowledge(originals[kept - 1].sequence));
    ASSERT_TRUE(Drain(m_thread));
    EXPECT_EQ(originals.size() - kept, m_controller->GetUnacknowledgedCountForTesting());

    SmartPointer<SocketStream> stream;
    std::unique_ptr<RawPeer> newPeer;
    ASSERT_TRUE(MakePair(m_thread, stream, newPeer));
    ASSERT_TRUE(RunOn(m_thread, [&] { m_client.queue.push_back(new RepSendAddRefMessage(0, 99)); }));
    if (c.reattach) {
      ASSERT_TRUE(m_controller->Reattach(stream.get()));
    } else {
      ASSERT_TRUE(m_controller->Detach());
      ASSERT_TRUE(oldPeer->WaitForEnd());
      ASSERT_TRUE(m_controller->Attach(stream.get()));
    }
    for (size_t i = kept; i < originals.size(); ++i) {
      RawPeer::Packet resent;
      ASSERT_TRUE(newPeer->ReadPacket(resent));
      ASSERT_EQ(originals[i].sequence, resent.sequence) << i;
      EXPECT_EQ(WithAcknowledge(originals[i].raw, peerSequence), resent.raw) << i;
    }
    RawPeer::Packet fresh;
    ASSERT_TRUE(newPeer->ReadPacket(fresh));
    EXPECT_EQ(static_cast<uint16_t>(originals.back().sequence + 1), fresh.sequence);
    EXPECT_EQ((Bytes{99, 0, 0, 0, 6}), fresh.payload);
    EXPECT_TRUE(m_client.Errors().empty());
  }
}

// An unacknowledged packet keeps its message, from which it is framed again
// if it has to be resent (time-stamped packets with a fresh time stamp): the
// message is let go once the peer has acknowledged its last packet, not
// before. Resending the first packets of a message and then the others
// reads each from its place in the message.
TEST_F(RepPacketControllerTest, AMessageIsKeptUntilThePeerHasAllOfIt) {
  for (bool profiling : {false, true}) {
    SCOPED_TRACE(profiling ? "time-stamped packets" : "plain packets");
    StartOver();
    RepDebug::Instance()->SetProfilingForTesting(profiling);
    std::unique_ptr<RawPeer> peer;
    AttachNew(peer);
    ASSERT_TRUE(RunOn(m_thread, [&] { m_client.runs = true; }));
    SmartPointer<RepSendMessage> message = PatternedMessage(5, 5 * 1335, 9);
    Send({message});
    // Five packets, or six with time stamps and profile tags.
    std::vector<RawPeer::Packet> originals;
    do {
      originals.emplace_back();
      ASSERT_TRUE(peer->ReadPacket(originals.back()));
    } while (!originals.back().last && originals.size() < 10);
    const size_t n = originals.size();
    ASSERT_EQ(profiling ? 6u : 5u, n);
    uint16_t peerSequence = 0;
    auto acknowledge = [&](uint16_t acknowledged) {
      ++peerSequence;
      ASSERT_TRUE(peer->Write(MakePacket(0, true, peerSequence, acknowledged,
                                         {static_cast<uint8_t>(peerSequence), 0, 0, 0, 6})));
      ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == peerSequence; }));
    };
    ASSERT_NO_FATAL_FAILURE(acknowledge(originals[1].sequence));
    EXPECT_EQ(n - 2, m_controller->GetUnacknowledgedCountForTesting());
    EXPECT_GT(message->GetRefCountForTesting(), 1);

    SmartPointer<SocketStream> stream;
    std::unique_ptr<RawPeer> newPeer;
    ASSERT_TRUE(MakePair(m_thread, stream, newPeer));
    const uint32_t before = GetTickTimestamp().GetMilliseconds();
    ASSERT_TRUE(m_controller->Reattach(stream.get()));
    for (size_t i = 2; i < n; ++i) {
      RawPeer::Packet resent;
      ASSERT_TRUE(newPeer->ReadPacket(resent));
      EXPECT_EQ(originals[i].word0, resent.word0) << i;
      EXPECT_EQ(originals[i].sequence, resent.sequence) << i;
      EXPECT_EQ(peerSequence, resent.ack) << i;
      EXPECT_EQ(originals[i].payload, resent.payload) << i;
      if (profiling) {
        EXPECT_GE(static_cast<int32_t>(GetU32(resent.raw.data() + 8) - before), 0) << i;
      }
    }
    peer = std::move(newPeer);
    ASSERT_NO_FATAL_FAILURE(acknowledge(originals[n - 2].sequence));
    EXPECT_GT(message->GetRefCountForTesting(), 1);
    ASSERT_NO_FATAL_FAILURE(acknowledge(originals[n - 1].sequence));
    EXPECT_EQ(0u, m_controller->GetUnacknowledgedCountForTesting());
    ASSERT_TRUE(Drain(m_thread));
    EXPECT_EQ(1, message->GetRefCountForTesting());
    EXPECT_TRUE(m_client.Errors().empty());
  }
  RepDebug::Instance()->SetProfilingForTesting(false);
}

// The peer acknowledges packets while they are being resent: those not yet
// resent are skipped, the others all follow in order, none twice.
TEST_F(RepPacketControllerTest, AcknowledgementsDuringAResendSkipWhatThePeerHas) {
  std::unique_ptr<RawPeer> oldPeer;
  AttachNew(oldPeer);
  ASSERT_TRUE(RunOn(m_thread, [&] { m_client.runs = true; }));
  constexpr int kCount = 400;
  Send({PatternedMessage(6, kCount * 1335, 9)});
  std::vector<RawPeer::Packet> originals(kCount);
  for (RawPeer::Packet& packet : originals) ASSERT_TRUE(oldPeer->ReadPacket(packet));
  ASSERT_EQ(kCount, originals.back().sequence);

  // The new connection holds far fewer than the packets to resend, so the
  // resend waits for room until the peer reads.
  SmartPointer<SocketStream> stream;
  std::unique_ptr<RawPeer> newPeer;
  ASSERT_TRUE(MakePair(m_thread, stream, newPeer));
  const int small = 64 * 1024;
  ASSERT_EQ(0, setsockopt(stream->GetSocket().GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_TRUE(m_controller->Reattach(stream.get()));
  pollfd arrived = {newPeer->fd(), POLLIN, 0};
  ASSERT_EQ(1, poll(&arrived, 1, kTimeoutMs));
  const uint16_t acknowledged = 300;
  ASSERT_TRUE(newPeer->Write(MakePacket(0, true, 1, acknowledged, {1, 0, 0, 0, 6})));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 1; }));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(static_cast<size_t>(kCount - acknowledged), m_controller->GetUnacknowledgedCountForTesting());

  std::vector<uint16_t> sequences;
  for (;;) {
    RawPeer::Packet resent;
    ASSERT_TRUE(newPeer->ReadPacket(resent));
    ASSERT_GE(resent.sequence, 1);
    ASSERT_LE(resent.sequence, kCount);
    if (!sequences.empty()) {
      ASSERT_GT(resent.sequence, sequences.back());
    }
    const RawPeer::Packet& original = originals[resent.sequence - 1];
    EXPECT_EQ(original.payload, resent.payload) << resent.sequence;
    EXPECT_EQ(original.word0, resent.word0) << resent.sequence;
    sequences.push_back(resent.sequence);
    if (resent.sequence == kCount) break;
  }
  // What went before the acknowledgement arrived, then every packet after it.
  const auto after = std::find_if(sequences.begin(), sequences.end(), [&](uint16_t s) { return s > acknowledged; });
  ASSERT_LT(after - sequences.begin(), acknowledged);
  EXPECT_EQ(static_cast<ptrdiff_t>(kCount - acknowledged), sequences.end() - after);
  for (auto it = sequences.begin(); it != after; ++it) EXPECT_EQ(it - sequences.begin() + 1, *it);
  EXPECT_TRUE(m_client.Errors().empty());
}

// The peer acknowledges every packet while a resend is still being written,
// and the stream is replaced before that write ends: the next stream has
// nothing to resend and takes new packets at once. (The resend used to stay
// marked as under way, so nothing was ever framed on that stream.)
TEST_F(RepPacketControllerTest, AResendLeftUnfinishedByItsStreamEndsWhenAllIsAcknowledged) {
  std::unique_ptr<RawPeer> firstPeer;
  AttachNew(firstPeer);
  ASSERT_TRUE(RunOn(m_thread, [&] { m_client.runs = true; }));
  constexpr int kCount = 2000;
  Send({PatternedMessage(6, kCount * 1335, 3)});
  RawPeer::Packet packet;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(firstPeer->ReadPacket(packet));

  // The second connection holds far fewer bytes than the resend, and its
  // peer does not read: the resend's write waits for room.
  SmartPointer<SocketStream> second;
  std::unique_ptr<RawPeer> secondPeer;
  ASSERT_TRUE(MakePair(m_thread, second, secondPeer));
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(second->GetSocket().GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_EQ(0, setsockopt(secondPeer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  ASSERT_TRUE(m_controller->Reattach(second.get()));
  pollfd arrived = {secondPeer->fd(), POLLIN, 0};
  ASSERT_EQ(1, poll(&arrived, 1, kTimeoutMs));
  ASSERT_TRUE(secondPeer->Write(MakePacket(0, true, 1, kCount, {1, 0, 0, 0, 6})));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 1; }));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(0u, m_controller->GetUnacknowledgedCountForTesting());
  EXPECT_EQ(RepPacketSender::State::kResendWriting, m_controller->GetSendStateForTesting());

  SmartPointer<SocketStream> third;
  std::unique_ptr<RawPeer> thirdPeer;
  ASSERT_TRUE(MakePair(m_thread, third, thirdPeer));
  const int before = CanSendCount();
  ASSERT_TRUE(m_controller->Reattach(third.get()));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.canSend > before; }));
  Send({new RepSendAddRefMessage(0, 77)});
  ASSERT_TRUE(thirdPeer->ReadPacket(packet));
  EXPECT_EQ(kCount + 1, packet.sequence);
  EXPECT_EQ((Bytes{77, 0, 0, 0, 6}), packet.payload);
  EXPECT_TRUE(m_client.Errors().empty());
  // The stream let go is its owner's to close.
  second->Shutdown();
  ASSERT_TRUE(Drain(m_thread));
}

// The link's state through an attachment, an error on it, and its detach;
// an attach asked for during a detach waits for its end.
TEST_F(RepPacketControllerTest, TheLinkStateFollowsAttachmentErrorAndDetach) {
  using State = RepPacketController::State;
  EXPECT_EQ(State::kDetached, m_controller->GetStateForTesting());
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  EXPECT_EQ(State::kAttached, m_controller->GetStateForTesting());
  peer->Close();
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return !m_client.errors.empty(); }));
  EXPECT_EQ(State::kFailed, m_controller->GetStateForTesting());
  EXPECT_FALSE(m_controller->CanSend());

  SmartPointer<SocketStream> next;
  std::unique_ptr<RawPeer> nextPeer;
  ASSERT_TRUE(MakePair(m_thread, next, nextPeer));
  ASSERT_TRUE(RunOn(m_thread, [&] {
    EXPECT_TRUE(m_controller->Detach());
    EXPECT_EQ(State::kFailedDetachRequested, m_controller->GetStateForTesting());
    EXPECT_TRUE(m_controller->Attach(next.get()));
  }));
  // The detach ran, then the waiting attach.
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.canSend > 1; }));
  EXPECT_EQ(State::kAttached, m_controller->GetStateForTesting());
  EXPECT_TRUE(m_controller->CanSend());
  ASSERT_TRUE(m_controller->Detach());
  ASSERT_TRUE(nextPeer->WaitForEnd());
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(State::kDetached, m_controller->GetStateForTesting());
  EXPECT_EQ(std::vector<int>{RepPacketController::ERR_SHUTDOWN}, m_client.Errors());
}

// A run of packets goes on until its message is done or the batch is full,
// and stops after one packet when it is interrupted.
TEST_F(RepPacketControllerTest, ARunOfPacketsEndsWithItsMessageTheBatchOrAnInterruption) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  SmartPointer<RepSendMessage> first = PatternedMessage(4, 10 * 1335, 1);
  SmartPointer<RepSendMessage> second = PatternedMessage(4, 100 * 1335, 2);
  Bytes firstBytes = StreamBytes(first->DataStream());
  Bytes secondBytes = StreamBytes(second->DataStream());
  constexpr size_t kPerBatch = RepPacketController::kBatchCapacity / RepPacketController::s_maxPacketSize;
  ASSERT_TRUE(RunOn(m_thread, [&] {
    std::atomic<bool> interrupt{true};
    EXPECT_TRUE(m_controller->SendPackets(first.get(), &interrupt));
    EXPECT_EQ(1u, m_controller->GetUnacknowledgedCountForTesting());
    interrupt = false;
    EXPECT_TRUE(m_controller->SendPackets(first.get(), &interrupt));
    EXPECT_TRUE(first->IsSendEOD());
    EXPECT_EQ(10u, m_controller->GetUnacknowledgedCountForTesting());
    EXPECT_TRUE(m_controller->CanSend());
    EXPECT_TRUE(m_controller->SendPackets(second.get(), &interrupt));
    EXPECT_EQ(kPerBatch, m_controller->GetUnacknowledgedCountForTesting());
    // The full batch is being written.
    EXPECT_FALSE(m_controller->CanSend());
    m_client.queue.push_back(second);
  }));
  Bytes message;
  uint32_t channel = 0;
  ASSERT_TRUE(peer->ReadMessage(message, &channel));
  EXPECT_EQ(firstBytes, message);
  ASSERT_TRUE(peer->ReadMessage(message, &channel));
  EXPECT_EQ(secondBytes, message);
  for (size_t i = 0; i < peer->packets.size(); ++i) EXPECT_EQ(i + 1, peer->packets[i].sequence);
  EXPECT_TRUE(m_client.Errors().empty());
}

TEST_F(RepPacketControllerTest, AttachDuringADetachWaitsForIt) {
  std::unique_ptr<RawPeer> oldPeer;
  AttachNew(oldPeer);
  Send({new RepSendAddRefMessage(1, 1)});
  RawPeer::Packet original;
  ASSERT_TRUE(oldPeer->ReadPacket(original));
  SmartPointer<SocketStream> stream;
  std::unique_ptr<RawPeer> newPeer;
  ASSERT_TRUE(MakePair(m_thread, stream, newPeer));
  SmartPointer<SocketStream> third;
  std::unique_ptr<RawPeer> thirdPeer;
  ASSERT_TRUE(MakePair(m_thread, third, thirdPeer));
  ASSERT_TRUE(RunOn(m_thread, [&] {
    EXPECT_TRUE(m_controller->Detach());
    EXPECT_FALSE(m_controller->Detach());
    EXPECT_TRUE(m_controller->Attach(stream.get()));
    EXPECT_FALSE(m_controller->Attach(third.get()));
  }));
  EXPECT_TRUE(oldPeer->WaitForEnd());
  RawPeer::Packet resent;
  ASSERT_TRUE(newPeer->ReadPacket(resent));
  EXPECT_EQ(original.raw, resent.raw);
  EXPECT_FALSE(m_controller->Attach(third.get()));
}

// A detach asked for after an attach that waits for the detach under way
// gives that attach up: the controller ends detached, and the waiting
// stream is never read or written.
TEST_F(RepPacketControllerTest, DetachAfterAWaitingAttachGivesItUp) {
  using State = RepPacketController::State;
  std::unique_ptr<RawPeer> oldPeer;
  AttachNew(oldPeer);
  SmartPointer<SocketStream> waiting;
  std::unique_ptr<RawPeer> waitingPeer;
  ASSERT_TRUE(MakePair(m_thread, waiting, waitingPeer));
  ASSERT_TRUE(RunOn(m_thread, [&] {
    EXPECT_TRUE(m_controller->Detach());
    EXPECT_TRUE(m_controller->Attach(waiting.get()));
    EXPECT_TRUE(m_controller->Detach());
    EXPECT_FALSE(m_controller->Detach());
  }));
  EXPECT_TRUE(oldPeer->WaitForEnd());
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(State::kDetached, m_controller->GetStateForTesting());
  // Only its owner holds the stream: the controller never took it.
  EXPECT_FALSE(waiting->HasOtherReferences());
}

TEST_F(RepPacketControllerTest, StateRulesOfAttachDetachAndSend) {
  EXPECT_FALSE(m_controller->Detach());
  EXPECT_FALSE(m_controller->CanSend());
  SmartPointer<RepSendMessage> message = new RepSendAddRefMessage(0, 1);
  EXPECT_FALSE(m_controller->SendPacket(message.get()));
  EXPECT_FALSE(m_controller->Attach(nullptr));
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  SmartPointer<SocketStream> other;
  std::unique_ptr<RawPeer> otherPeer;
  ASSERT_TRUE(MakePair(m_thread, other, otherPeer));
  EXPECT_FALSE(m_controller->Attach(other.get()));
}

TEST_F(RepPacketControllerTest, CancelledMessagesAreSkippedOnlyBeforeTheirFirstPacket) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  const int ready = CanSendCount();
  SmartPointer<RepSendMessage> large = MessageOfSize(7, 3000);
  SmartPointer<RepSendMessage> skipped = new RepSendAddRefMessage(7, 2);
  skipped->SetCancelled(true);
  ASSERT_TRUE(RunOn(m_thread, [&] {
    EXPECT_TRUE(m_controller->SendPacket(large.get()));
    // Cancelled after its first packet: the rest must still follow.
    large->SetCancelled(true);
    m_client.queue.push_back(large);
    m_client.queue.push_back(new RepSendAddRefMessage(7, 3));
    // Being written: nothing more may go until the write is done.
    m_controller->Flush();
    EXPECT_FALSE(m_controller->CanSend());
    EXPECT_FALSE(m_controller->SendPacket(skipped.get()));
  }));
  Bytes message;
  uint32_t channel = 0;
  ASSERT_TRUE(peer->ReadMessage(message, &channel));
  EXPECT_EQ(3000u, message.size());
  ASSERT_TRUE(peer->ReadMessage(message, &channel));
  EXPECT_EQ((Bytes{3, 0, 0, 0, 6}), message);
  // Three packets of the large message and one of the next have completed.
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.canSend >= ready + 4; }));
  int before = CanSendCount();
  ASSERT_TRUE(RunOn(m_thread, [&] { EXPECT_TRUE(m_controller->SendPacket(skipped.get())); }));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.canSend > before; }));
  EXPECT_TRUE(peer->Quiet(50));
}

// A detach asked for while packets are gathered but not yet written lets
// them out before the stream closes: a closing message among them must reach
// the peer.
TEST_F(RepPacketControllerTest, PacketsGatheredBeforeADetachGoOutBeforeTheStreamCloses) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  ASSERT_TRUE(RunOn(m_thread, [&] {
    EXPECT_TRUE(m_controller->Detach());
    m_client.queue.push_back(new RepSendDisconnectMessage(7));
    m_client.Pump();
  }));
  RawPeer::Packet packet;
  ASSERT_TRUE(peer->ReadPacket(packet));
  EXPECT_EQ(1, packet.sequence);
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0xFF, 7, 0, 0, 0}), packet.payload);
  EXPECT_TRUE(peer->WaitForEnd());
}

// On TCP the kernel keeps little unsent data, so that the packet layer, not
// the socket, holds back bulk data behind urgent packets.
TEST_F(RepPacketControllerTest, TcpStreamsKeepLittleUnsentDataInTheKernel) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 1));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
  int accepted = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(accepted, 0);
  RawPeer peer(accepted);
  SmartPointer<SocketStream> stream = PairStream::Make(client, m_thread);
  const int before = CanSendCount();
  ASSERT_TRUE(m_controller->Attach(stream.get()));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.canSend > before; }));
  int lowWater = 0;
  socklen_t size = sizeof lowWater;
  ASSERT_EQ(0, getsockopt(client, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, &size));
  EXPECT_EQ(RepPacketController::kNotSentLowWater, lowWater);
}

TEST_F(RepPacketControllerTest, LargePacketsGrowTheReceiveBuffer) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  EXPECT_EQ(RepPacketController::kInitialReceiveCapacity, m_controller->GetReceiveCapacityForTesting());
  static_assert(RepPacketController::kInitialReceiveCapacity < 40008u);
  Bytes payload = Concat({Bytes{5, 0, 0, 0, 2}, Bytes(40000, 'q')});
  ASSERT_TRUE(peer->Write(MakePacket(1, true, 1, 0, payload)));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 1; }));
  EXPECT_EQ(payload, m_client.Received()[0]);
  EXPECT_GE(m_controller->GetReceiveCapacityForTesting(), 40008u);
}

struct FatalCase {
  const char* name;
  Bytes wire;
  int error;
};

TEST_F(RepPacketControllerTest, FatalStreamConditionsAreReportedOnceAndEndReading) {
  Bytes good = MakePacket(0, true, 1, 0, {1, 0, 0, 0, 6});
  Bytes reserved = good;
  reserved[3] |= 0x02;  // bit 25
  Bytes shortLength = good;
  shortLength[0] = 7;
  shortLength[1] = 0;
  Bytes shortTimestamped = good;
  shortTimestamped[3] |= 0x01;  // bit 24: header is 12 bytes
  shortTimestamped[0] = 11;
  Bytes zeroLength = good;
  zeroLength[0] = 0;
  const FatalCase cases[] = {
      {"reserved header bit", reserved, -1002},
      {"length below the header", shortLength, -1002},
      {"length below the timestamped header", shortTimestamped, -1002},
      {"length zero", zeroLength, -1002},
      {"peer closes", {}, -1008},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver();
    std::unique_ptr<RawPeer> peer;
    AttachNew(peer);
    if (c.wire.empty()) {
      peer->Close();
    } else {
      // The bad packet comes with a good one behind it in the same write.
      ASSERT_TRUE(peer->Write(Concat({c.wire, MakePacket(0, true, 1, 0, {2, 0, 0, 0, 6})})));
    }
    ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return !m_client.errors.empty(); }));
    if (!c.wire.empty()) {
      ASSERT_TRUE(peer->Write(good));
    }
    ASSERT_TRUE(Drain(m_thread));
    EXPECT_EQ(std::vector<int>{c.error}, m_client.Errors());
    EXPECT_TRUE(m_client.Received().empty());
  }
}

// The peer goes while a packet waits for room: the read and the write both
// fail, and the loss is reported once. A second report, arriving after the
// owner had already moved on to a new stream, would end that one too.
TEST_F(RepPacketControllerTest, PeerLeavingWhileAPacketWaitsForRoomIsReportedOnce) {
  SmartPointer<SocketStream> stream;
  std::unique_ptr<RawPeer> peer;
  ASSERT_TRUE(MakePair(m_thread, stream, peer));
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(stream->GetSocket().GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_EQ(0, setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  ASSERT_TRUE(m_controller->Attach(stream.get()));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.canSend > 0; }));
  // Far more than the connection holds: the peer never reads, so a packet
  // is left waiting for room.
  Send({MessageOfSize(4, 1024 * 1024)});
  pollfd arrived = {peer->fd(), POLLIN, 0};
  ASSERT_EQ(1, poll(&arrived, 1, kTimeoutMs));
  ASSERT_TRUE(Drain(m_thread));
  peer->Close();
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return !m_client.errors.empty(); }));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(1u, m_client.Errors().size());
}

// A stream that counts its destructions.
class CountedStream : public SocketStream {
 public:
  static SmartPointer<SocketStream> Make(int fd, SocketThread* thread, std::atomic<int>* deaths) {
    Socket socket(fd);
    return SmartPointer<SocketStream>(new CountedStream(socket, thread, deaths));
  }

 private:
  CountedStream(Socket& socket, SocketThread* thread, std::atomic<int>* deaths)
      : SocketStream(socket, thread, STATE_CONNECTED), m_deaths(deaths) {}
  ~CountedStream() override { ++*m_deaths; }
  std::atomic<int>* m_deaths;
};

// A controller that counts its destructions.
class CountedController : public RepPacketController {
 public:
  CountedController(RepPacketControllerCallback* callback, std::atomic<int>* deaths)
      : RepPacketController(callback), m_deaths(deaths) {}

 private:
  ~CountedController() override { ++*m_deaths; }
  std::atomic<int>* m_deaths;
};

// A detach whose stream's loop ends before the detach is done still ends:
// the steps it posted, cut off by the stop or posted to the ended loop, let
// the stream go, so that the stream (whose pending read holds the
// controller) and the controller do not keep each other alive. Each case
// stops the loop at another point of the detach.
TEST(RepPacketControllerStopTest, ADetachCutOffByTheEndOfItsLoopLetsTheStreamAndTheControllerGo) {
  enum class Stop {
    // The loop has ended before the detach is asked for.
    kBeforeTheDetach,
    // The stop reaches the loop before the detach's first step.
    kBeforeTheFirstStep,
    // The detach's first step runs in the loop's last pass and writes the
    // gathered packets; the step after the write is posted to the ending
    // loop.
    kAfterTheFlush,
  };
  struct Case {
    const char* name;
    Stop stop;
  } cases[] = {
      {"loop ended before the detach", Stop::kBeforeTheDetach},
      {"stop taken before the detach's step", Stop::kBeforeTheFirstStep},
      {"detach flushes in the loop's last pass", Stop::kAfterTheFlush},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> deaths{0};
    SmartPointer<SocketThread> thread = SocketThread::Create("DetachStopTest");
    ASSERT_TRUE(thread->Start());
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    RawPeer peer(fds[1]);
    SmartPointer<SocketStream> stream = CountedStream::Make(fds[0], thread.get(), &deaths);
    Client client;
    SmartPointer<RepPacketController> controller(new CountedController(&client, &deaths));
    ASSERT_TRUE(controller->Attach(stream.get()));
    // Attached and reading: the stream's pending read holds the controller.
    ASSERT_TRUE(client.waiter.WaitUntil([&] { return client.canSend > 0; }));
    ASSERT_TRUE(Drain(thread.get()));
    ASSERT_TRUE(stream->HasOtherReferences());

    if (c.stop == Stop::kBeforeTheDetach) {
      ASSERT_TRUE(thread->Stop(false));
      EXPECT_TRUE(controller->Detach());
    } else {
      // The loop is held so that the stop and the detach's step arrive in
      // the order the case needs.
      WaitableEvent held(true), release(true);
      SmartPointer<RepSendMessage> message = new RepSendAddRefMessage(0, 1);
      thread->PostClosure(FROM_HERE, [&] {
        // Gathered, not yet written: the flush is posted behind this.
        if (c.stop == Stop::kAfterTheFlush) {
          EXPECT_TRUE(controller->SendPacket(message.get()));
        }
        held.Set();
        release.WaitForTimeout(kTimeoutMs);
      });
      ASSERT_TRUE(held.WaitForTimeout(kTimeoutMs));
      if (c.stop == Stop::kBeforeTheFirstStep) {
        thread->OnStopped();
        EXPECT_TRUE(controller->Detach());
      } else {
        EXPECT_TRUE(controller->Detach());
        thread->OnStopped();
      }
      release.Set();
      ASSERT_TRUE(thread->Stop(false));
      if (c.stop == Stop::kAfterTheFlush) {
        RawPeer::Packet packet;
        ASSERT_TRUE(peer.ReadPacket(packet));
        EXPECT_EQ(1, packet.sequence);
      }
    }
    EXPECT_EQ(RepPacketController::State::kDetached, controller->GetStateForTesting());
    EXPECT_TRUE(peer.WaitForEnd());
    // Only this test holds the stream. The thread object goes with it, and
    // with that a step posted after the loop ended.
    EXPECT_FALSE(stream->HasOtherReferences());
    stream = nullptr;
    thread = nullptr;
    EXPECT_EQ(1, deaths.load());
    EXPECT_FALSE(controller->HasOtherReferences());
    controller->ResetCallback();
    controller = nullptr;
    EXPECT_EQ(2, deaths.load());
  }
}

// Counts what the packet layer completes and keeps none of it.
class CountingClient : public RepPacketControllerCallback {
 public:
  void OnPacketControllerHasError(int) override {}
  void OnPacketControllerCanSendMessage() override {}
  void OnPacketControllerDidReceiveMessage(SmartPointer<RepRecvMessage> message) override {
    ++messages;
    bytes += message->DataStream().GetSize();
  }
  int messages = 0;
  uint64_t bytes = 0;
};

// Keeps the bytes of every message the packet layer completes, each lent
// one copied by the default delivery.
class KeepingClient : public RepPacketControllerCallback {
 public:
  void OnPacketControllerHasError(int) override {}
  void OnPacketControllerCanSendMessage() override {}
  void OnPacketControllerDidReceiveMessage(SmartPointer<RepRecvMessage> message) override {
    received.push_back(StreamBytes(message->DataStream()));
  }
  std::vector<Bytes> received;
};

// A packet with every header field given.
Bytes Packet(uint32_t channel, bool last, uint16_t sequence, const Bytes& payload, uint16_t ack = 0,
             bool hasSequence = true, bool timestamp = false, uint32_t extraBits = 0) {
  Bytes out;
  const uint32_t header = timestamp ? 12 : 8;
  PutU32(out, Word0(static_cast<uint32_t>(payload.size()) + header, channel, last, hasSequence, true, timestamp) |
                  extraBits);
  PutU16(out, sequence);
  PutU16(out, ack);
  if (timestamp) PutU32(out, 12345);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Messages that come whole in one packet are lent in runs of packets, and
// packets of the usual form join a run with fewer checks than the others:
// whatever the packets around them and however the reads cut the wire,
// the messages come out as when every packet is read on its own (one byte
// at a time), and as listed.
TEST(RepPacketControllerRunTest, LentRunsDeliverWhatPacketByPacketReadingDelivers) {
  const Bytes a = {1, 0, 0, 0, 2, 7}, b = {2, 0, 0, 0, 2, 8, 9}, c = {3, 0, 0, 0, 2};
  const Bytes d = {4, 0, 0, 0, 2, 1}, e = {5, 0, 0, 0, 2, 2}, f1 = {6, 0, 0}, f2 = {0, 0, 2, 3};
  const Bytes g = {7, 0, 0, 0, 2, 4}, h = {8, 0, 0, 0, 2, 5};
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<Bytes> expected;
    bool fatal = false;
  };
  const std::vector<Case> cases = {
      {"every form of packet among whole ones",
       {Packet(2, true, 1, a), Packet(3, true, 2, b),
        // A time stamp, a new acknowledgement, a packet out of sequence.
        Packet(2, true, 3, c, 0, true, true), Packet(2, true, 4, d, 5), Packet(2, true, 9, {9, 9, 9, 9, 9}, 5),
        // Without the sequence flag the next packet carries the same number.
        Packet(2, true, 5, e, 5, false),
        // Two packets of one message, then an empty message.
        Packet(4, false, 5, f1, 5), Packet(4, true, 6, f2, 5), Packet(2, true, 7, g, 5), Packet(2, true, 8, {}, 5),
        Packet(3, true, 9, h, 5)},
       {a, b, c, d, e, Concat({f1, f2}), g, {}, h}},
      {"a whole packet on a channel with an unfinished message ends that message",
       {Packet(5, false, 1, f1), Packet(6, true, 2, a), Packet(5, true, 3, f2), Packet(6, true, 4, b),
        Packet(6, true, 5, c)},
       {a, Concat({f1, f2}), b, c}},
      {"a bad header ends the stream after the run before it",
       {Packet(1, true, 1, a), Packet(1, true, 2, b), Packet(1, true, 3, c, 0, true, false, 1u << 25),
        Packet(1, true, 4, d)},
       {a, b},
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes wire;
    for (const Bytes& packet : test.packets) wire.insert(wire.end(), packet.begin(), packet.end());
    std::vector<Bytes> byPacket;
    for (size_t readSize : {size_t{1}, size_t{7}, size_t{23}, wire.size()}) {
      SCOPED_TRACE(readSize);
      KeepingClient client;
      SmartPointer<RepPacketController> controller(new RepPacketController(&client));
      bool ok = true;
      for (size_t at = 0; at < wire.size() && ok; at += readSize) {
        ok = controller->ReceiveBytesForTesting(wire.data() + at, std::min(readSize, wire.size() - at));
      }
      controller->ResetCallback();
      EXPECT_EQ(test.fatal, !ok);
      if (readSize == 1) byPacket = client.received;
      EXPECT_EQ(byPacket, client.received);
      EXPECT_EQ(test.expected, client.received);
    }
  }
}

// Unfinished messages on many channels together stay under a bound per
// connection, well below one largest message per channel; a finished
// message gives its share back.
TEST(RepPacketControllerBoundTest, UnfinishedMessagesAreBoundedPerConnection) {
  static_assert(RepPacketController::kMaxPartialTotal <
                uint64_t{RepPacketController::kChannelCount} * RepPacketController::kMaxMessageSize / 8);
  CountingClient client;
  SmartPointer<RepPacketController> controller(new RepPacketController(&client));
  constexpr uint32_t kPayload = 65535 - 8;
  constexpr int kPacketsPerMessage = 16;  // 1 MiB per unfinished message
  // The bound scaled down with the messages, so that the test stays light.
  const uint64_t bound = uint64_t{kPayload} * kPacketsPerMessage * 5 / 2;
  controller->SetMaxPartialTotalForTesting(bound);
  Bytes packet = MakePacket(0, false, 0, 0, Bytes(kPayload, 0x5A));
  uint16_t sequence = 0;
  auto feed = [&](uint32_t channel, bool last) {
    wire::StoreLE(packet.data(), Word0(65535, channel, last));
    wire::StoreLE<uint16_t>(packet.data() + 4, ++sequence);
    return controller->ReceiveBytesForTesting(packet.data(), packet.size());
  };
  auto feedMessage = [&](uint32_t channel, int packets) {
    for (int i = 0; i < packets; ++i) {
      if (!feed(channel, false)) return false;
    }
    return true;
  };
  ASSERT_TRUE(feedMessage(1, kPacketsPerMessage));
  ASSERT_TRUE(feedMessage(2, kPacketsPerMessage));
  ASSERT_TRUE(feed(1, true));
  EXPECT_EQ(1, client.messages);
  EXPECT_EQ(uint64_t{kPayload} * kPacketsPerMessage, controller->GetPartialTotalForTesting());
  ASSERT_TRUE(feedMessage(3, kPacketsPerMessage));
  // A fourth unfinished message passes the bound.
  EXPECT_FALSE(feedMessage(4, kPacketsPerMessage));
  EXPECT_LE(controller->GetPartialTotalForTesting(), bound);
  controller->ResetCallback();
}

TEST_F(RepPacketControllerTest, SocketOptionsFromTheConfigurationAreAppliedAndLogged) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/protocol.conf";
  FILE* file = fopen(path.c_str(), "w");
  fputs("SO_SNDBUF 65536\nSO_RCVLOWAT 1\nTCP_NODELAY yes\n", file);
  fclose(file);
  RepConfig::ResetForTesting(path.c_str());
  testing_support::LogCapture log;
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  RepConfig::ResetForTesting(nullptr);
  EXPECT_TRUE(log.Contains("RepPacketController set socket option SO_SNDBUF = 65536"));
  EXPECT_TRUE(log.Contains("RepPacketController set socket option SO_RCVLOWAT = 1"));
  // A socket pair has no TCP level.
  bool refused = false;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("RepPacketController set socket option TCP_NODELAY = 1 failed. Error = ", 0) == 0) refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(log.Contains("RepPacketController set socket option SO_RCVBUF = 0"));
}

// With the profiling switch on, packets carry a time stamp and messages the
// times of their first and last packets.
TEST_F(RepPacketControllerTest, ProfilingAddsTimestampsToPacketsAndMessages) {
  std::unique_ptr<RawPeer> peer;
  AttachNew(peer);
  RepDebug::Instance()->SetProfilingForTesting(true);
  SmartPointer<RepSendMessage> message = MessageOfSize(2, 1332);
  uint32_t before = GetTickTimestamp().GetMilliseconds();
  Send({message});
  RawPeer::Packet first, second;
  ASSERT_TRUE(peer->ReadPacket(first));
  ASSERT_TRUE(peer->ReadPacket(second));
  // 12-byte headers: 1331 payload bytes, then the rest (the message grew by
  // its profile tags).
  EXPECT_EQ(1343u, first.length);
  EXPECT_TRUE(first.hasTimestamp);
  EXPECT_FALSE(first.last);
  EXPECT_EQ(12u + message->DataStream().GetSize() - 1331u, second.length);
  EXPECT_EQ(18, first.payload[4]);
  EXPECT_TRUE(second.last);
  uint32_t stamp = GetU32(first.raw.data() + 8);
  EXPECT_GE(static_cast<int32_t>(stamp - before), 0);
  EXPECT_FALSE(message->ProfileData().GetTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET).IsNull());

  // Incoming: events 5 and 6 from the packets' stamps, 7 and 8 local.
  Bytes wire;
  for (int i = 0; i < 2; ++i) {
    Bytes packet;
    PutU32(packet, Word0(12 + 3, 6, i == 1, true, true, true));
    PutU16(packet, static_cast<uint16_t>(i + 1));
    PutU16(packet, 0);
    PutU32(packet, 1000u + i);
    packet.insert(packet.end(), {1, 2, 3});
    wire.insert(wire.end(), packet.begin(), packet.end());
  }
  ASSERT_TRUE(peer->Write(wire));
  ASSERT_TRUE(m_client.waiter.WaitUntil([&] { return m_client.received.size() == 1; }));
  EXPECT_EQ((Bytes{1, 2, 3, 1, 2, 3}), m_client.Received()[0]);
  RepDebug::Instance()->SetProfilingForTesting(false);
  RepMessageProfileData profile;
  {
    std::lock_guard<std::mutex> guard(m_client.waiter.mutex());
    profile = m_client.profiles[0];
  }
  EXPECT_EQ(m_controller->GetId(), profile.GetConnectionId());
  EXPECT_EQ(1, profile.GetFirstSequence());
  EXPECT_EQ(2, profile.GetLastSequence());
  EXPECT_EQ(1000u, profile.GetTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET).GetMilliseconds());
  EXPECT_EQ(1001u, profile.GetTimestamp(RepMessage::PROFILE_EVENT_LAST_PACKET).GetMilliseconds());
  EXPECT_FALSE(profile.GetTimestamp(RepMessage::PROFILE_EVENT_FIRST_PACKET_RECEIVED).IsNull());
  EXPECT_FALSE(profile.GetTimestamp(RepMessage::PROFILE_EVENT_LAST_PACKET_RECEIVED).IsNull());
}

}  // namespace
}  // namespace quorvex
