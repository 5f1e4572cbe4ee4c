// A client session against the independent Python rendering peer over real
// loopback TCP and TLS: the handshake as the peer reads it, replies in
// pieces, resume and replacement of the context, the orderly close,
// heartbeats, round trips, the TLS restart and the graceful disconnect.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net/SecureSocketStreamMac.h"
#include "base/net/SockAddr.h"
#include "base/net/SocketStream.h"
#include "protocol/RepObject.h"
#include "protocol/RepSession.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using namespace protocol_test;
using namespace session_test;
using integration_test::Has;
using replication_test::Eventually;
using testing_support::RenderPeerProcess;

// Stops the protocol thread at the end (waiting for its clean-up, which gives
// back its TLS library state) so nothing of it is left for the leak check.
class IntegrationEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { RepSession::SetDefaultThreadForTesting(nullptr); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new IntegrationEnvironment);

constexpr unsigned long kLoopback = 0x7F000001ul;
constexpr uint32_t kPeerObject1 = 0x80000001u;
constexpr uint32_t kPeerObject2 = 0x80000002u;

int NoDelay(SocketStream* stream) {
  int on = -1;
  socklen_t length = sizeof on;
  if (getsockopt(stream->GetSocket().GetHandle(), IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) return -1;
  return on;
}

class SessionIntegrationTest : public integration_test::PeerSessionTest {
 protected:
  SessionIntegrationTest() : PeerSessionTest("talvo-device") {}

  bool StartPeer(std::vector<std::string> arguments = {}, bool tls = false) {
    arguments.insert(arguments.begin(), "--handshake");
    if (tls) {
      arguments.insert(arguments.end(), {"--tls-cert", s_certs.serverChain, "--tls-key", s_certs.serverKey});
    }
    return m_peer.Start(arguments);
  }

  SmartPointer<SocketStream> ConnectPlain() { return ConnectToPeer(); }

  SmartPointer<SecureSocketStreamMac> ConnectTls() {
    SmartPointer<SecureSocketStreamMac> stream(
        SecureSocketStreamMac::Create(m_thread, SecureSocketStreamMac::kClientEndpoint));
    EXPECT_TRUE(RunOn(m_thread, [&] {
      EXPECT_TRUE(stream->UseCAFile(s_certs.caCertDer));
      EXPECT_TRUE(stream->SetPeerDomainName("localhost"));
    }));
    const long result =
        testing_support::ConnectAndWait(stream.get(), HostAddr(SockAddr(kLoopback, Port())), kTimeoutMs);
    EXPECT_EQ(0, result);
    return result == 0 ? stream : nullptr;
  }

  unsigned short Port() {
    std::string line;
    m_peer.WaitFor([](const std::string& l) { return Has(l, "\"event\":\"listening\""); }, &line);
    return static_cast<unsigned short>(RenderPeerProcess::IntField(line, "port"));
  }

  // Connects a plain stream and waits for the completion; returns its text.
  std::string ConnectAndComplete(const std::string& sessionId = "", bool first = false, bool second = false) {
    size_t completes = m_observer.With("complete").size();
    SmartPointer<SocketStream> stream = ConnectPlain();
    if (!stream || !m_session->ConnectWithSocketStream(stream, sessionId, first, second)) return "refused";
    if (!m_observer.WaitForCount("complete", completes + 1)) return "no completion";
    return m_observer.With("complete").back();
  }

  size_t PeerMessages(const std::string& kind) {
    return m_peer.LinesWith({"\"event\":\"message\"", "\"kind\":" + kind + ","}).size();
  }
};

// The peer reads the device id and the option flags as sent, and checks
// them against what it expects.
TEST_F(SessionIntegrationTest, PeerChecksTheHandshakeBytes) {
  ASSERT_TRUE(StartPeer({"--expect-device-id", "talvo-device", "--expect-flags", "0x402"}));
  EXPECT_EQ("complete 0", ConnectAndComplete("", true, true));
  std::string request;
  ASSERT_TRUE(WaitForEvent({"\"event\":\"handshake_request\""}, &request));
  EXPECT_TRUE(Has(request, "\"level\":33,\"flags\":1026,\"first_option\":true,\"second_option\":true,"
                           "\"profiling\":false,\"session_id\":\"00000000000000000000000000000000\""));
  EXPECT_TRUE(Has(request, "\"client_name\":\"talvo-device\""));
  ASSERT_TRUE(Command("{\"cmd\":\"report\"}"));
  EXPECT_EQ(1u, m_peer.LinesWith({"\"event\":\"report\"", "\"protocol_errors\":[]"}).size());

  // A device id the peer does not expect is caught.
  ASSERT_TRUE(m_session->Disconnect(false, true));
  m_session->SetDeviceId("another");
  EXPECT_EQ("complete 0", ConnectAndComplete("", true, false));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"protocol_error\"", "\"code\":\"handshake_device_id\""}));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"protocol_error\"", "\"code\":\"handshake_flags\""}));
}

// The peer delivers its reply in two pieces on command; the session waits
// for the rest and then connects.
TEST_F(SessionIntegrationTest, ReplyDeliveredInPiecesCompletes) {
  ASSERT_TRUE(StartPeer());
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_auto\":false}"));
  SmartPointer<SocketStream> stream = ConnectPlain();
  ASSERT_TRUE(m_session->ConnectWithSocketStream(stream, "", false, false));
  ASSERT_TRUE(WaitForEvent({"\"event\":\"handshake_request\""}));
  // The request goes out with no-delay on, not held back behind the
  // unacknowledged end of the TCP or TLS handshake.
  EXPECT_EQ(1, NoDelay(stream.get()));
  ASSERT_TRUE(Command("{\"cmd\":\"handshake_reply\",\"status\":0,\"bytes\":10}"));
  ASSERT_TRUE(Drain(m_thread));
  EXPECT_EQ(RepSession::STATE_WAIT_ACK, m_session->GetSessionState());
  ASSERT_TRUE(Command("{\"cmd\":\"handshake_continue\",\"bytes\":14}"));
  ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
  EXPECT_EQ("complete 0", m_observer.With("complete").back());
  EXPECT_EQ(16u, m_session->GetConnectedSessionId().size());
}

TEST_F(SessionIntegrationTest, RefusalsMapToTheirErrorStates) {
  ASSERT_TRUE(StartPeer());
  struct Case {
    int status;
    RepSession::ErrorState state;
  };
  const Case cases[] = {{-1, RepSession::ERROR_STATE_RESPONSE_PROTOCOL_LEVEL_ERROR},
                        {-2, RepSession::ERROR_STATE_RESPONSE_GENERIC_ERROR},
                        {-3, RepSession::ERROR_STATE_RESPONSE_TIMEOUT_ERROR},
                        {-4, RepSession::ERROR_STATE_RESPONSE_SESSION_ID_ERROR},
                        {-9, RepSession::ERROR_STATE_RESPONSE_FORMAT_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_status\":" + std::to_string(c.status) + "}"));
    EXPECT_EQ("complete -1", ConnectAndComplete());
    EXPECT_EQ(c.state, m_session->GetLastErrorState());
    EXPECT_EQ(c.status, m_session->GetLastErrorCode());
  }
}

// Reply 1 after a loss keeps every object; reply 0 replaces the context;
// after the peer's orderly close the next request asks for nothing.
TEST_F(SessionIntegrationTest, ResumeAfterALossKeepsObjectsAndNewSessionReplacesThem) {
  ASSERT_TRUE(StartPeer());
  EXPECT_EQ("complete 0", ConnectAndComplete());
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483649,\"priority\":25,\"type\":1001,"
                      "\"attributes\":{\"title\":\"first\"}}"));
  SmartPointer<RepObject> object = WaitForObject(kPeerObject1);
  ASSERT_TRUE(object);
  EXPECT_EQ("first", object->GetAttribute(RepObject::Attribute("title")).GetString());
  SmartPointer<RepContext> context = m_session->GetContext();

  ASSERT_TRUE(m_peer.Send("{\"cmd\":\"close\"}"));
  ASSERT_TRUE(m_observer.WaitForCount("lost", 1));
  EXPECT_EQ(context, m_session->GetContext());

  EXPECT_EQ("complete 1", ConnectAndComplete(m_session->GetConnectedSessionId()));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"handshake_request\"", "\"conn\":2", "\"known_session\":true"}));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"session\"", "\"conn\":2", "\"outcome\":\"resumed\""}));
  EXPECT_EQ(context, m_session->GetContext());
  EXPECT_EQ(object, context->GetObject(kPeerObject1));
  EXPECT_FALSE(object->IsDeleted());
  // The resumed stream carries on: a further object arrives.
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483650,\"priority\":25,\"type\":1001}"));
  EXPECT_TRUE(WaitForObject(kPeerObject2));

  // The peer starts a new session: a new context without the objects.
  ASSERT_TRUE(m_peer.Send("{\"cmd\":\"close\"}"));
  ASSERT_TRUE(m_observer.WaitForCount("lost", 2));
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_status\":0}"));
  EXPECT_EQ("complete 0", ConnectAndComplete(m_session->GetConnectedSessionId()));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"handshake_request\"", "\"conn\":3", "\"resume_requested\":true"}));
  SmartPointer<RepContext> replaced = m_session->GetContext();
  ASSERT_TRUE(replaced);
  EXPECT_NE(context, replaced);
  EXPECT_FALSE(replaced->GetObject(kPeerObject1));
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_status\":null}"));

  // The orderly close.
  ASSERT_TRUE(Command("{\"cmd\":\"disconnect\",\"then\":\"close\"}"));
  ASSERT_TRUE(m_observer.WaitForCount("lost", 3));
  EXPECT_EQ("lost -1100", m_observer.With("lost").back());
  EXPECT_FALSE(m_session->GetContext());
  EXPECT_EQ("complete 0", ConnectAndComplete(m_session->GetConnectedSessionId()));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"handshake_request\"", "\"conn\":4",
                            "\"session_id\":\"00000000000000000000000000000000\""}));
}

// The supervision runs on the fake clock, and each probe is answered before
// the clock moves on: twice the lost time-out and five probes go by without
// a loss however slowly the machine runs the peer.
TEST_F(SessionIntegrationTest, AnsweringPeerNeverCausesALossAndDelaysReachObservers) {
  constexpr int kTestIntervalMs = 100;
  constexpr int kLostTimeoutMs = 1000;
  UseFakeClock();
  ASSERT_TRUE(StartPeer());
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(kTestIntervalMs, kLostTimeoutMs));
  EXPECT_EQ("complete 0", ConnectAndComplete());
  int probes = 0;
  // Bounded for a client that stops probing; the checks below catch it.
  for (int elapsed = 0; (elapsed < 2 * kLostTimeoutMs || probes < 5) && elapsed < 10 * kLostTimeoutMs;
       elapsed += kTestIntervalMs) {
    probes = AdvanceAndAnswerProbes(kTestIntervalMs);
    ASSERT_GE(probes, 0) << "after " << elapsed << " ms";
  }
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"kind\":240,"}, 5, 20000));
  ASSERT_TRUE(Eventually([&] { return m_observer.rtt.load() >= 4; }));
  EXPECT_EQ(probes, m_observer.rtt.load());
  EXPECT_TRUE(m_observer.With("heartbeat").empty());

  m_session->DisableHeartbeatDetection();
  ASSERT_TRUE(m_session->EnableRoundTripTimeTest(50));
  const int before = m_observer.rtt.load();
  for (int i = 0; i < 3; ++i) ASSERT_GE(AdvanceAndAnswerProbes(50), 0) << "round trip " << i;
  EXPECT_TRUE(Eventually([&] { return m_observer.rtt.load() >= before + 3; }));
}

TEST_F(SessionIntegrationTest, SilentPeerGivesOneLossAndItsFirstBytesRecover) {
  ASSERT_TRUE(StartPeer({"--acks", "piggyback"}));
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"auto_alive\":false}"));
  ASSERT_TRUE(m_session->EnableHeartbeatDetection(100, 300));
  EXPECT_EQ("complete 0", ConnectAndComplete());
  ASSERT_TRUE(m_observer.WaitForCount("heartbeat lost", 1));
  // Several more silent probes go by; the loss is not reported again.
  const size_t probes = PeerMessages("240");
  ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"kind\":240,"}, probes + 4, 20000));
  EXPECT_EQ(1u, m_observer.With("heartbeat lost").size());

  // The peer speaks: recovered, and the client answers its heartbeat.
  ASSERT_TRUE(Command("{\"cmd\":\"heartbeat\",\"value\":77}"));
  EXPECT_TRUE(m_observer.WaitForCount("heartbeat recovered", 1));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"message\"", "\"kind\":241,", "\"value\":77"}));
}

// Option bit 0 over TLS: a second TLS handshake on the same TCP connection,
// then the session runs over the new TLS session.
TEST_F(SessionIntegrationTest, TlsRestartRunsASecondTlsHandshakeOnTheSameConnection) {
  ASSERT_TRUE(StartPeer({}, true));
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_options\":1}"));
  SmartPointer<SecureSocketStreamMac> stream = ConnectTls();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(m_session->ConnectWithSocketStream(stream, "", false, false));
  ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
  EXPECT_EQ("complete 0", m_observer.With("complete").back());
  EXPECT_TRUE(WaitForEvent({"\"event\":\"tls\"", "\"conn\":1", "\"handshake\":1"}));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"tls_restart\"", "\"conn\":1"}));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"tls\"", "\"conn\":1", "\"handshake\":2"}));
  EXPECT_EQ(1u, m_peer.LinesWith({"\"event\":\"connected\""}).size());

  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483649,\"priority\":25,\"type\":1001}"));
  EXPECT_TRUE(WaitForObject(kPeerObject1));
  m_session->GetContext()->NewObject(25);
  EXPECT_TRUE(WaitForEvent({"\"event\":\"message\"", "\"kind\":3,", "\"id\":1,"}));
}

// The peer asks for a TLS restart but keeps its TLS session: the restart
// fails, the connect fails, and the context is detached from the broken
// stream but kept, so that the next connect resumes it.
TEST_F(SessionIntegrationTest, FailedTlsRestartDetachesTheContextAndReportsTheFailure) {
  ASSERT_TRUE(StartPeer({}, true));
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_options\":1,\"tls_restart\":false}"));
  SmartPointer<SecureSocketStreamMac> stream = ConnectTls();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(m_session->ConnectWithSocketStream(stream, "", false, false));
  ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
  EXPECT_EQ("complete -1", m_observer.With("complete").back());
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, m_session->GetSessionState());
  EXPECT_EQ(RepSession::ERROR_STATE_OK, m_session->GetLastErrorState());
  SmartPointer<RepContext> context = m_session->GetContext();
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->GetSocketStream());
  EXPECT_TRUE(m_observer.With("lost").empty());

  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_options\":0}"));
  SmartPointer<SecureSocketStreamMac> next = ConnectTls();
  ASSERT_TRUE(next);
  ASSERT_TRUE(m_session->ConnectWithSocketStream(next, m_session->GetConnectedSessionId(), false, false));
  ASSERT_TRUE(m_observer.WaitForCount("complete", 2));
  EXPECT_EQ("complete 1", m_observer.With("complete").back());
  EXPECT_EQ(context, m_session->GetContext());
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483649,\"priority\":25,\"type\":1001}"));
  EXPECT_TRUE(WaitForObject(kPeerObject1));
}

TEST_F(SessionIntegrationTest, TlsRestartOptionIsIgnoredOverPlainTcp) {
  ASSERT_TRUE(StartPeer());
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_options\":1}"));
  EXPECT_EQ("complete 0", ConnectAndComplete());
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483649,\"priority\":25,\"type\":1001}"));
  EXPECT_TRUE(WaitForObject(kPeerObject1));
  EXPECT_TRUE(m_peer.LinesWith({"\"event\":\"tls"}).empty());
}

// A graceful disconnect: the peer receives the orderly disconnect message,
// then the end of the connection; a new connect then gets a new session.
TEST_F(SessionIntegrationTest, GracefulDisconnectOverTls) {
  ASSERT_TRUE(StartPeer({}, true));
  SmartPointer<SecureSocketStreamMac> stream = ConnectTls();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(m_session->ConnectWithSocketStream(stream, "", false, false));
  ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
  EXPECT_EQ("complete 0", m_observer.With("complete").back());
  stream = nullptr;
  EXPECT_TRUE(m_session->Disconnect(true, true));
  EXPECT_EQ(RepSession::STATE_DISCONNECTED, m_session->GetSessionState());
  EXPECT_TRUE(WaitForEvent({"\"event\":\"message\"", "\"kind\":255,", "\"reason\":-1100"}));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"closed\"", "\"conn\":1"}));
  EXPECT_TRUE(m_observer.With("lost").empty());

  SmartPointer<SecureSocketStreamMac> next = ConnectTls();
  ASSERT_TRUE(next);
  ASSERT_TRUE(m_session->ConnectWithSocketStream(next, m_session->GetConnectedSessionId(), false, false));
  ASSERT_TRUE(m_observer.WaitForCount("complete", 2));
  EXPECT_EQ("complete 0", m_observer.With("complete").back());
}

}  // namespace
}  // namespace quorvex
