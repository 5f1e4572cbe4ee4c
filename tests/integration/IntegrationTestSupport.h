#pragma once

// Shared by the integration tests that run a client session against the
// Python rendering peer: the test CA made once per suite, the session with
// an observer that writes every event down, the connection to the peer,
// the commands and waits on the peer's event lines, and the remote
// rendering context bound to the session.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/SockAddr.h"
#include "base/net/SocketStream.h"
#include "platform/foundation/RunLoop.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepObject.h"
#include "protocol/RepSession.h"
#include "protocol/RepSessionClient.h"
#include "remote/context/RxContext.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/ProcessCertificates.h"
#include "tests/protocol/SessionTestSupport.h"

namespace quorvex {
namespace integration_test {

inline bool Has(const std::string& line, const std::string& fragment) {
  return line.find(fragment) != std::string::npos;
}

// A client session under a fixed device id, with the rendering peer the
// test starts. TearDown closes the session, stops the peer and waits for the
// protocol thread to finish what it was doing.
class PeerSessionTest : public ::testing::Test {
 protected:
  explicit PeerSessionTest(std::string deviceId) : m_deviceId(std::move(deviceId)) {}

  static void SetUpTestSuite() {
    s_dir = new testing_support::TempDir;
    s_ok = testing_support::MakeTestCa(s_dir->path() + "/ca", s_certs);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_ok);
    RepContext::ResetFactoryForTesting();
    RepContext::SetFactory(&m_factory);
    m_thread = RepSession::GetDefaultThread();
    m_session = RepSessionClient::Create(nullptr, true);
    m_session->SetDeviceId(m_deviceId);
    m_session->RegisterSessionCallback(&m_observer);
    m_session->RegisterContextCallback(&m_observer);
  }

  void TearDown() override {
    CloseSession();
    StopPeer();
  }

  // Disconnects the session and lets go of it.
  void CloseSession() {
    m_session->UnregisterSessionCallback(&m_observer);
    m_session->UnregisterContextCallback(&m_observer);
    m_session->Disconnect(false, true);
    m_session = nullptr;
  }

  // Stops the peer and waits until the protocol thread is idle.
  void StopPeer() {
    m_peer.Stop();
    EXPECT_TRUE(protocol_test::Drain(m_thread));
    RepContext::ResetFactoryForTesting();
  }

  // A plain stream connected to the peer the test started; null (and a
  // failure) when the connection fails.
  SmartPointer<SocketStream> ConnectToPeer() {
    SmartPointer<SocketStream> stream = SocketStream::Create(m_thread);
    const long result = testing_support::ConnectAndWait(
        stream.get(), HostAddr(SockAddr(0x7F000001ul, static_cast<unsigned short>(m_peer.Port()))),
        protocol_test::kTimeoutMs);
    EXPECT_EQ(0, result);
    return result == 0 ? stream : nullptr;
  }

  // Starts the peer with the replication handshake and connects the session
  // to it.
  void Connect() {
    ASSERT_TRUE(m_peer.Start({"--handshake"}));
    SmartPointer<SocketStream> stream = ConnectToPeer();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(m_session->ConnectWithSocketStream(stream, "", false, false));
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
  }

  // Sends a command and waits until the peer has carried it out.
  bool Command(const std::string& json) {
    const std::string req = std::to_string(++m_req);
    std::string line = json;
    line.insert(line.size() - 1, ",\"req\":" + req);
    if (!m_peer.Send(line)) return false;
    return m_peer.WaitFor([&](const std::string& l) {
      return Has(l, "\"event\":\"done\"") && Has(l, "\"req\":" + req + "}");
    });
  }

  // Waits for a peer event line holding every one of the fragments.
  bool WaitForEvent(const std::vector<std::string>& fragments, std::string* found = nullptr) {
    return m_peer.WaitFor(
        [&](const std::string& l) {
          for (const std::string& f : fragments) {
            if (!Has(l, f)) return false;
          }
          return true;
        },
        found);
  }

  // From now on every delay and time-out of the session (its supervision,
  // its replication batches, the graceful wait) moves only as the test moves
  // the clock, so that no outcome depends on how fast the machine runs the
  // session or the peer. Before the connect.
  void UseFakeClock() { m_clock = std::make_unique<testing_support::FakeClock>(); }

  // On the fake clock: once the session's thread has taken what was posted
  // to it, any replication batch scheduled is due within one interval.
  bool LetBatchOut() {
    if (!protocol_test::Drain(m_thread)) return false;
    m_clock->AdvanceMillis(m_session->GetContext()->GetReplicationInterval());
    return protocol_test::Drain(m_thread);
  }

  // On the fake clock: moves the clock on by ms, lets out the batch that
  // carries the probes that became due, and waits until every probe sent so
  // far has reached the peer and its answer has come back and been measured.
  // Each probe is answered before the clock moves on, however slowly the
  // peer runs. The probes sent so far; -1 when one was never seen or
  // answered.
  int AdvanceAndAnswerProbes(int ms) {
    if (!protocol_test::Drain(m_thread)) return -1;
    m_clock->AdvanceMillis(ms);
    int probes = -1;
    if (!protocol_test::Drain(m_thread) ||
        !protocol_test::RunOn(m_thread, [&] { probes = m_session->GetProbesSentForTesting(); }) || !LetBatchOut()) {
      return -1;
    }
    const bool answered =
        m_peer.WaitForCount({"\"event\":\"message\"", "\"kind\":240,"}, static_cast<size_t>(probes)) &&
        replication_test::Eventually([&] { return m_observer.rtt.load() >= probes; });
    return answered ? probes : -1;
  }

  SmartPointer<RepObject> WaitForObject(uint32_t id) {
    SmartPointer<RepObject> object;
    replication_test::Eventually([&] {
      SmartPointer<RepContext> context = m_session->GetContext();
      object = context ? context->GetObject(id) : nullptr;
      return object.get() != nullptr;
    });
    return object;
  }

  static inline testing_support::TempDir* s_dir = nullptr;
  static inline testing_support::TestCertificates s_certs;
  static inline bool s_ok = false;

  // Declared first: the real clock comes back only once everything else is
  // gone.
  std::unique_ptr<testing_support::FakeClock> m_clock;
  const std::string m_deviceId;
  RepContextClientFactory m_factory;
  session_test::SessionObserver m_observer;
  SocketThread* m_thread = nullptr;
  SmartPointer<RepSessionClient> m_session;
  testing_support::RenderPeerProcess m_peer;
  int m_req = 0;
};

// A peer session mirrored by the remote rendering context: the objects the
// peer creates become remote rendering objects.
class RemotePeerSessionTest : public PeerSessionTest {
 protected:
  using PeerSessionTest::PeerSessionTest;

  void SetUp() override {
    PeerSessionTest::SetUp();
    RxContext::Instance()->ResetForTesting();
  }

  void TearDown() override {
    RxContext::Instance()->ResetForTesting();
    PeerSessionTest::TearDown();
    platform::RunLoop::Main().RunUntilIdle();
  }

  // Starts the peer, connects the session to it and binds the remote
  // rendering context (with the font directory and budget given) to the
  // session's context.
  void Connect(const FileSystem::PathString& fontDirectory = FileSystem::PathString(),
               unsigned long fontByteBudget = 0) {
    ASSERT_TRUE(m_peer.Start({"--handshake"}));
    SmartPointer<SocketStream> stream = ConnectToPeer();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(m_session->ConnectWithSocketStream(stream, "", false, false));
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
    ASSERT_EQ("complete 0", m_observer.With("complete").back());
    RxContext::Instance()->InitRemote(m_session->GetContext().get(), HostAddr(), {}, fontDirectory, fontByteBudget);
  }
};

}  // namespace integration_test
}  // namespace quorvex
