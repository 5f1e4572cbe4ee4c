// Heartbeat detection and the round-trip test of a connected session, on a
// manually advanced clock against a raw peer that answers or stays silent.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepSession.h"
#include "protocol/RepSessionClient.h"
#include "testing/fakes/FakeClock.h"
#include "tests/protocol/SessionTestSupport.h"

namespace quorvex {
namespace {

using namespace protocol_test;
using namespace session_test;
using replication_test::Eventually;

constexpr uint8_t kHeartbeatKind = 0xf0;

class RepHeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RepContext::ResetFactoryForTesting();
    RepContext::SetFactory(&m_factory);
    m_thread = RepSession::GetDefaultThread();
    m_session = RepSessionClient::Create(nullptr, true);
    m_session->SetDeviceId("hb");
    m_session->RegisterSessionCallback(&m_observer);
    m_session->RegisterContextCallback(&m_observer);
  }

  void TearDown() override {
    m_session->UnregisterSessionCallback(&m_observer);
    m_session->UnregisterContextCallback(&m_observer);
    m_session->Disconnect(false, true);
    m_session = nullptr;
    EXPECT_TRUE(Drain(m_thread));
    RepContext::ResetFactoryForTesting();
  }

  void Connect() {
    ASSERT_TRUE(m_pair.Make(m_thread));
    ASSERT_TRUE(m_session->ConnectWithSocketStream(SmartPointer<SocketStream>(m_pair.stream.get()), "", false, false));
    Bytes request;
    ASSERT_TRUE(m_pair.peer->ReadExact(RepSession::kRequestSize, request));
    ASSERT_TRUE(m_pair.peer->Write(Reply(0, 0, SessionId(0x30))));
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
    ASSERT_EQ(RepSession::STATE_CONNECTED, m_session->GetSessionState());
    m_connectedAt = m_now;
  }

  // Moves the clock and lets the protocol thread run what became due.
  void Advance(int ms) {
    m_clock.AdvanceMillis(ms);
    m_now += ms;
    ASSERT_TRUE(Drain(m_thread));
  }

  // Moves the clock to t ms after the connect in 10 ms steps, so that every
  // timer (all multiples of 10 ms here) runs exactly when it is due.
  void AdvanceTo(int t) {
    while (m_now < m_connectedAt + t) Advance(10);
  }

  // The messages the client has written so far (everything it sent before
  // the last drain is already in the socket).
  std::vector<Bytes> TakeMessages() {
    std::vector<Bytes> messages;
    while (!m_pair.peer->Quiet(0)) {
      RawPeer::Packet packet;
      if (!m_pair.peer->ReadPacket(packet)) break;
      if (packet.hasSequence) m_clientSequence = packet.sequence;
      if (packet.payload.empty()) continue;
      Bytes& partial = m_partial[packet.channel];
      partial.insert(partial.end(), packet.payload.begin(), packet.payload.end());
      if (packet.last) {
        messages.push_back(partial);
        partial.clear();
      }
    }
    return messages;
  }

  std::vector<Bytes> TakeHeartbeats() {
    std::vector<Bytes> heartbeats;
    for (const Bytes& m : TakeMessages()) {
      if (m.size() == 9 && m[4] == kHeartbeatKind) heartbeats.push_back(m);
    }
    return heartbeats;
  }

  // One packet from the peer on channel 0.
  void PeerSends(const Bytes& message) {
    ASSERT_TRUE(m_pair.peer->Write(MakePacket(0, true, ++m_peerSequence, m_clientSequence, message)));
  }

  // Echoes the heartbeat and waits until the context has measured it.
  void Answer(const Bytes& heartbeat) {
    int before = m_observer.rtt.load();
    PeerSends(AliveMessage(GetU32(heartbeat.data() + 5)));
    ASSERT_TRUE(Eventually([&] { return m_observer.rtt.load() > before; }));
  }

  size_t Losses() { return m_observer.With("heartbeat lost").size(); }

  testing_support::FakeClock m_clock;
  RepContextClientFactory m_factory;
  SessionObserver m_observer;
  SocketThread* m_thread = nullptr;
  SmartPointer<RepSessionClient> m_session;
  Pair m_pair;
  int m_now = 0;
  int m_connectedAt = 0;
  uint16_t m_peerSequence = 0;
  uint16_t m_clientSequence = 0;
  std::map<uint32_t, Bytes> m_partial;
};

TEST_F(RepHeartbeatTest, IntervalsBelowOneAreRefusedAndChangeNothing) {
  EXPECT_TRUE(m_session->EnableHeartbeatDetection(6000, 10000));
  EXPECT_FALSE(m_session->EnableHeartbeatDetection(0, 10000));
  EXPECT_FALSE(m_session->EnableHeartbeatDetection(6000, 0));
  EXPECT_FALSE(m_session->EnableHeartbeatDetection(1, -5));
  EXPECT_FALSE(m_session->EnableRoundTripTimeTest(0));
  Connect();
  AdvanceTo(5990);
  EXPECT_TRUE(TakeHeartbeats().empty());
  AdvanceTo(6010);  // the probe and the replication batch that carries it
  EXPECT_EQ(1u, TakeHeartbeats().size());
}

// 6000 ms / 10000 ms against a silent peer, enabled before the connect: the
// probe at 6 s, one loss at 16 s however long the silence lasts, recovery
// with the first byte.
TEST_F(RepHeartbeatTest, SilentPeerGivesExactlyOneLossAndTheFirstByteRecovers) {
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(6000, 10000));
  Connect();
  AdvanceTo(5990);
  EXPECT_TRUE(TakeHeartbeats().empty());
  AdvanceTo(6010);
  EXPECT_EQ(1u, TakeHeartbeats().size());
  AdvanceTo(15990);
  EXPECT_EQ(0u, Losses());
  AdvanceTo(16000);
  EXPECT_EQ(1u, Losses());
  EXPECT_TRUE(m_session->IsHeartbeatLost());

  for (int i = 0; i < 60; ++i) Advance(1000);
  EXPECT_EQ(1u, Losses());
  EXPECT_FALSE(TakeHeartbeats().empty());  // the probes go on

  PeerSends(SuspendMessage(false));
  ASSERT_TRUE(m_observer.WaitForCount("heartbeat recovered", 1));
  EXPECT_FALSE(m_session->IsHeartbeatLost());
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(1u, m_observer.With("heartbeat recovered").size());
}

TEST_F(RepHeartbeatTest, AnsweringPeerNeverCausesALoss) {
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(1000, 2000));
  Connect();
  int answered = 0;
  for (int t = 0; t < 30000; t += 100) {
    Advance(100);
    for (const Bytes& heartbeat : TakeHeartbeats()) {
      Answer(heartbeat);
      ++answered;
    }
  }
  EXPECT_EQ(0u, Losses());
  // Every other interval is silent and gets its probe.
  EXPECT_GE(answered, 10);
  EXPECT_EQ(answered, m_observer.rtt.load());
}

// The round-trip test probes every interval while enabled; each answer
// reaches the context observers as a delay.
TEST_F(RepHeartbeatTest, RoundTripTestProbesEveryIntervalAndDelaysReachObservers) {
  ASSERT_TRUE(m_session->EnableRoundTripTimeTest(1000));
  Connect();
  for (int i = 1; i <= 3; ++i) {
    AdvanceTo(1000 * i);
    EXPECT_TRUE(TakeHeartbeats().empty());
    AdvanceTo(1000 * i + 10);
    std::vector<Bytes> heartbeats = TakeHeartbeats();
    ASSERT_EQ(1u, heartbeats.size());
    Answer(heartbeats[0]);
  }
  EXPECT_EQ(3, m_observer.rtt.load());
  m_session->DisableRoundTripTimeTest();
  AdvanceTo(8000);
  EXPECT_TRUE(TakeHeartbeats().empty());
}

// Data between the probe and the next test cancels the lost timer there; a
// later silent interval probes again and its loss comes on time.
TEST_F(RepHeartbeatTest, DataAfterTheProbeCancelsTheLostTimerAtTheNextTest) {
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(1000, 3000));
  Connect();
  AdvanceTo(1010);  // probe at 1000, loss due at 4000
  std::vector<Bytes> heartbeats = TakeHeartbeats();
  ASSERT_EQ(1u, heartbeats.size());
  Answer(heartbeats[0]);
  AdvanceTo(4000);  // the test at 2000 cancelled it
  EXPECT_EQ(0u, Losses());
  // The test at 3000 found a silent interval: probe, loss due at 6000.
  EXPECT_EQ(1u, TakeHeartbeats().size());
  AdvanceTo(5990);
  EXPECT_EQ(0u, Losses());
  AdvanceTo(6000);
  EXPECT_EQ(1u, Losses());
}

// Bytes that arrive after the last test before the lost timer still prevent
// the loss report.
TEST_F(RepHeartbeatTest, DataJustBeforeTheLostTimerPreventsTheLoss) {
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(1000, 2500));
  Connect();
  AdvanceTo(1010);  // probe at 1000, loss due at 3500
  std::vector<Bytes> heartbeats = TakeHeartbeats();
  ASSERT_EQ(1u, heartbeats.size());
  AdvanceTo(3200);  // after the silent tests at 2000 and 3000
  EXPECT_TRUE(TakeHeartbeats().empty());
  Answer(heartbeats[0]);
  AdvanceTo(3990);
  EXPECT_EQ(0u, Losses());
}

TEST_F(RepHeartbeatTest, RecoveryIsReportedEvenAfterDetectionWasDisabled) {
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(100, 200));
  Connect();
  AdvanceTo(400);
  ASSERT_EQ(1u, Losses());
  m_session->DisableHeartbeatDetection();
  EXPECT_TRUE(m_session->IsHeartbeatLost());
  PeerSends(SuspendMessage(false));
  EXPECT_TRUE(m_observer.WaitForCount("heartbeat recovered", 1));
}

// Enabling again restarts the interval from that moment and cancels a
// running lost timer.
TEST_F(RepHeartbeatTest, EnablingAgainRestartsTheIntervalAndCancelsTheLostTimer) {
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(1000, 2000));
  Connect();
  AdvanceTo(1010);  // probe at 1000, loss due at 3000
  ASSERT_EQ(1u, TakeHeartbeats().size());
  AdvanceTo(1500);
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(1000, 2000));
  AdvanceTo(2490);
  EXPECT_TRUE(TakeHeartbeats().empty());
  AdvanceTo(2510);  // probe at 2500, loss due at 4500
  EXPECT_EQ(1u, TakeHeartbeats().size());
  AdvanceTo(4490);
  EXPECT_EQ(0u, Losses());
  AdvanceTo(4500);
  EXPECT_EQ(1u, Losses());
}

// The timers run only while connected.
TEST_F(RepHeartbeatTest, NoProbesOrLossesOutsideTheConnectedState) {
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(100, 200));
  ASSERT_TRUE(m_session->EnableRoundTripTimeTest(100));
  for (int i = 0; i < 10; ++i) Advance(100);
  Connect();
  AdvanceTo(110);  // probes of both kinds; loss due at 300
  EXPECT_FALSE(TakeHeartbeats().empty());
  ASSERT_TRUE(m_session->Disconnect(false, true));
  AdvanceTo(2000);
  EXPECT_EQ(0u, Losses());
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, m_session->GetSessionState());
}

}  // namespace
}  // namespace quorvex
