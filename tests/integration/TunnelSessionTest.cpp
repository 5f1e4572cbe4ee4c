// A replication session over the HTTP tunnel, run the way the session
// manager runs it: a tunnel stream on the session's thread, connected through
// the Python tunnel server over TLS (directly, or through tinyproxy) with the
// rendering peer as its target, and handed to the session as it is, since the
// tunnel's two requests already run over TLS. The peer behind the tunnel
// speaks plain TCP.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/memory/MemoryBucketManager.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SocketErrorCode.h"
#include "base/net/SocketStream.h"
#include "brindle/BrindleSocketStream.h"
#include "protocol/RepObject.h"
#include "protocol/RepSession.h"
#include "testing/Hex.h"
#include "tests/brindle/TunnelTestSupport.h"
#include "tests/integration/IntegrationTestSupport.h"

namespace quorvex {
namespace {

using integration_test::Has;
using protocol_test::kTimeoutMs;
using replication_test::Eventually;
using testing_support::RenderPeerProcess;

constexpr uint32_t kPeerPage = 0x80000001u;
constexpr uint32_t kPeerImage = 0x80000002u;
constexpr char kDeviceId[] = "talvo-tunnel";
// What the session manager gives a tunnel connect.
constexpr int kTunnelConnectTimeoutMs = 32000;
constexpr BrindleSocketStream::StreamType kTunnelStreamType = 1;
constexpr int kTunnelGroup = 33;

// Established IPv4 connections opened to 127.0.0.1:port (the kernel's table
// lists the connecting end with the port as its far end).
size_t ConnectionsTo(unsigned short port) {
  char remote[32];
  snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  size_t count = 0;
  while (std::getline(table, line)) {
    char local[64], far[64], state[8];
    if (sscanf(line.c_str(), " %*[^:]: %63s %63s %7s", local, far, state) == 3) {
      count += std::string(far) == remote && std::string(state) == "01";
    }
  }
  return count;
}

class TunnelSessionTest : public integration_test::PeerSessionTest {
 protected:
  TunnelSessionTest() : PeerSessionTest(kDeviceId) {}

  void SetUp() override {
    PeerSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_peer.Start({"--handshake", "--expect-device-id", kDeviceId, "--expect-flags", "0"}));
    std::string listening;
    ASSERT_TRUE(WaitForEvent({"\"event\":\"listening\""}, &listening));
    m_peerPort = static_cast<unsigned short>(RenderPeerProcess::IntField(listening, "port"));
    ASSERT_TRUE(m_tunnel.Start(s_certs.serverCert, s_certs.serverKey));
  }

  void TearDown() override {
    CloseSession();
    if (m_stream) {
      m_stream->Shutdown();
      EXPECT_TRUE(Released());
      m_stream = nullptr;
    }
    StopPeer();
  }

  // Connects a tunnel stream to the peer the way the session manager does;
  // the connect's result.
  long ConnectTunnel(const std::vector<ProxySocketStream::ProxySetting>& proxies) {
    m_stream = BrindleSocketStream::Create(m_thread, HostAddr("127.0.0.1", m_tunnel.Port()), kTunnelStreamType,
                                           kTunnelGroup);
    m_stream->UseCAFile(s_certs.caCertDer);
    m_stream->SetServerName("localhost");
    m_stream->SetProxySettings(proxies);
    tunnel_test::CallbackLog log;
    const long started = m_stream->ConnectWithTimeout(HostAddr("127.0.0.1", m_peerPort), kTunnelConnectTimeoutMs,
                                                      tunnel_test::Record(&log, "connect"));
    if (started != SocketErrorCode::ERR_IO_PENDING) return started;
    if (!log.WaitForCount(1, kTunnelConnectTimeoutMs + kTimeoutMs)) return 1;
    return log.Entries()[0].result;
  }

  // True once nothing but this test holds the tunnel stream: its requests
  // have ended and let go of it.
  bool Released() {
    return tunnel_test::WaitOnLoop(m_thread, [&] { return m_stream->GetRefCountForTesting() == 1; });
  }

  // The whole session over a connected tunnel stream: handshake, the peer's
  // objects with their attributes, a client object, heartbeats both ways,
  // the orderly disconnect, and the tunnel closed behind it. On the fake
  // clock (UseFakeClock before the tunnel's connect): the batches and the
  // supervision's timers run as the test moves the clock.
  void RunFullSession() {
    constexpr int kIntervalMs = 100;
    constexpr int kLostTimeoutMs = 5000;
    // Round trips at a longer interval than the heartbeat's leave intervals
    // without data, in which the heartbeat probes and arms its loss timer:
    // the answer that follows must cancel it.
    constexpr int kRoundTripIntervalMs = 3 * kIntervalMs;
    ASSERT_TRUE(m_session->EnableHeartbeatDetection(kIntervalMs, kLostTimeoutMs));
    ASSERT_TRUE(m_session->EnableRoundTripTimeTest(kRoundTripIntervalMs));
    ASSERT_TRUE(m_session->ConnectWithSocketStream(SmartPointer<SocketStream>(m_stream.get()), "", false, false));
    ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
    ASSERT_EQ("complete 0", m_observer.With("complete").back());
    EXPECT_EQ(RepSession::STATE_CONNECTED, m_session->GetSessionState());

    // The 88-byte request reached the peer intact, and the 24-byte reply
    // came back: the session id the client holds is the one the peer made.
    std::string request;
    ASSERT_TRUE(WaitForEvent({"\"event\":\"handshake_request\""}, &request));
    EXPECT_TRUE(Has(request, "\"level\":33,\"flags\":0,\"first_option\":false,\"second_option\":false,"
                             "\"profiling\":false,\"session_id\":\"00000000000000000000000000000000\""));
    EXPECT_TRUE(Has(request, "\"client_name\":\"" + std::string(kDeviceId) + "\""));
    std::string reply;
    ASSERT_TRUE(WaitForEvent({"\"event\":\"session\"", "\"outcome\":\"new\""}, &reply));
    EXPECT_TRUE(Has(reply, "\"session_id\":\"" + testing_support::ToHex(m_session->GetConnectedSessionId()) + "\""));

    // The peer's objects arrive with their attributes; the second one is
    // large enough to cross many tunnel chunks.
    const std::string image = tunnel_test::RandomBytes(48 * 1024, 7);
    ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483649,\"priority\":25,\"type\":1001,"
                        "\"attributes\":{\"title\":\"through the tunnel\",\"url\":\"https://example.com/\"}}"));
    ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483650,\"priority\":25,\"type\":1002,"
                        "\"attributes\":{\"width\":1280,\"height\":800,\"pixels\":{\"t\":\"blob\",\"hex\":\"" +
                        testing_support::ToHex(image) + "\"}}}"));
    SmartPointer<RepObject> page = WaitForObject(kPeerPage);
    ASSERT_TRUE(page);
    EXPECT_EQ(1001, page->GetAttribute(RepObject::kTypeAttribute).GetInt32());
    EXPECT_EQ("through the tunnel", page->GetAttribute(RepObject::Attribute("title")).GetString());
    EXPECT_EQ("https://example.com/", page->GetAttribute(RepObject::Attribute("url")).GetString());
    SmartPointer<RepObject> picture = WaitForObject(kPeerImage);
    ASSERT_TRUE(picture);
    EXPECT_EQ(1002, picture->GetAttribute(RepObject::kTypeAttribute).GetInt32());
    EXPECT_EQ(1280, picture->GetAttribute(RepObject::Attribute("width")).GetInt32());
    EXPECT_EQ(800, picture->GetAttribute(RepObject::Attribute("height")).GetInt32());
    const PackValue pixels = picture->GetAttribute(RepObject::Attribute("pixels"));
    ASSERT_TRUE(pixels.IsBlob());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(pixels.GetBlobData()), pixels.GetBlobSize()) == image);
    EXPECT_TRUE(
        Eventually([&] { return m_observer.contextLog.Has("created " + std::to_string(kPeerImage)); }));

    // A client object reaches the peer with its attributes.
    SmartPointer<RepObject> own = m_session->GetContext()->NewObject(25);
    ASSERT_TRUE(own);
    own->SetAttribute(RepObject::kTypeAttribute, PackValue(2001));
    own->SetAttribute("title", PackValue(std::string("made on the device")));
    const std::string ownId = std::to_string(own->GetObjectId());
    ASSERT_TRUE(LetBatchOut());
    ASSERT_TRUE(WaitForEvent({"\"event\":\"message\"", "\"id\":" + ownId + ",", "made on the device"}));
    ASSERT_TRUE(Command("{\"cmd\":\"report\"}"));
    std::string report;
    ASSERT_TRUE(WaitForEvent({"\"event\":\"report\""}, &report));
    EXPECT_TRUE(Has(report, "{\"id\":" + ownId + ",\"created\":1,\"priority\":25,\"attributes\":["
                            "{\"key\":-1,\"value\":{\"t\":\"i32\",\"v\":2001}},"
                            "{\"name\":\"title\",\"value\":{\"t\":\"str\",\"v\":\"made on the device\"}}]"))
        << report;
    EXPECT_TRUE(Has(report, "\"protocol_errors\":[]")) << report;

    // Heartbeats both ways: the client's probes are answered, each before
    // the clock moves on, and their round trips reach the observers while
    // twice the lost time-out goes by; the peer's probe is answered.
    int probes = 0;
    for (int elapsed = 0; elapsed < 2 * kLostTimeoutMs; elapsed += kIntervalMs) {
      probes = AdvanceAndAnswerProbes(kIntervalMs);
      ASSERT_GE(probes, 0) << "after " << elapsed << " ms";
    }
    ASSERT_TRUE(m_peer.WaitForCount({"\"event\":\"message\"", "\"kind\":240,"}, 3, 20000));
    EXPECT_TRUE(Eventually([&] { return m_observer.rtt.load() >= 2; }, 20000));
    EXPECT_EQ(probes, m_observer.rtt.load());
    ASSERT_TRUE(Command("{\"cmd\":\"heartbeat\",\"value\":77}"));
    // The peer sends its probe ahead of its answer to the next one, so the
    // client has read it after the next step that sends a probe (within a
    // round-trip interval); its answer leaves with the batch after that.
    int sent = probes;
    for (int elapsed = 0; sent == probes && elapsed < kRoundTripIntervalMs; elapsed += kIntervalMs) {
      sent = AdvanceAndAnswerProbes(kIntervalMs);
      ASSERT_GE(sent, 0);
    }
    ASSERT_GT(sent, probes);
    ASSERT_TRUE(LetBatchOut());
    EXPECT_TRUE(WaitForEvent({"\"event\":\"message\"", "\"kind\":241,", "\"value\":77"}));
    EXPECT_TRUE(m_observer.With("heartbeat").empty());

    // The orderly disconnect: the message goes through the tunnel before
    // the tunnel closes, and the tunnel's requests end and let go. The
    // disconnect waits for its message, which leaves with a batch: the
    // clock is moved on once the request has been made.
    std::future<bool> disconnected =
        std::async(std::launch::async, [this] { return m_session->Disconnect(true, true); });
    ASSERT_TRUE(Eventually([&] { return m_session->GetSessionState() != RepSession::STATE_CONNECTED; }));
    ASSERT_TRUE(LetBatchOut());
    EXPECT_TRUE(disconnected.get());
    EXPECT_EQ(RepSession::STATE_DISCONNECTED, m_session->GetSessionState());
    EXPECT_TRUE(WaitForEvent({"\"event\":\"message\"", "\"kind\":255,", "\"reason\":-1100"}));
    EXPECT_TRUE(WaitForEvent({"\"event\":\"closed\"", "\"conn\":1"}));
    EXPECT_TRUE(m_observer.With("lost").empty());
    EXPECT_EQ(SocketStream::STATE_CLOSED, m_stream->GetState());
    EXPECT_TRUE(Released());
    // One connection, made through the tunnel with the peer as the target.
    EXPECT_EQ(1u, m_peer.LinesWith({"\"event\":\"connected\""}).size());
    const std::string segment = "/" + m_stream->GetSessionIdForTesting() + "/127.0.0.1:" +
                                std::to_string(m_peerPort) + "?type=1&group=33 HTTP/1.1\r\n";
    const std::vector<std::string> downlinks = m_tunnel.Heads("downlink");
    const std::vector<std::string> uplinks = m_tunnel.Heads("uplink");
    ASSERT_EQ(1u, downlinks.size());
    ASSERT_EQ(1u, uplinks.size());
    EXPECT_TRUE(Has(downlinks[0], "GET /downlink" + segment)) << downlinks[0];
    EXPECT_TRUE(Has(uplinks[0], "POST /uplink" + segment)) << uplinks[0];
  }

  unsigned short m_peerPort = 0;
  tunnel_test::TunnelServer m_tunnel;
  tunnel_test::Tinyproxy m_proxy;
  SmartPointer<BrindleSocketStream> m_stream;
};

TEST_F(TunnelSessionTest, FullSessionThroughTheTunnelServerOverTls) {
  UseFakeClock();
  ASSERT_EQ(0, ConnectTunnel({}));
  HostAddr peer;
  ASSERT_EQ(0, m_stream->GetPeerName(peer));
  EXPECT_EQ(HostAddr("127.0.0.1", m_peerPort), peer);
  RunFullSession();
}

TEST_F(TunnelSessionTest, FullSessionThroughTinyproxy) {
  UseFakeClock();
  ASSERT_TRUE(m_proxy.Start(m_tunnel.Port()));
  ProxySocketStream::ProxySetting setting;
  setting.kind = ProxySocketStream::KIND_HTTP_PROXY;
  setting.host = "127.0.0.1";
  setting.port = m_proxy.Port();
  ASSERT_EQ(0, ConnectTunnel({setting}));
  // Both requests run through the proxy: two connections end there.
  EXPECT_EQ(2u, ConnectionsTo(m_proxy.Port()));
  RunFullSession();
}

// The orderly disconnect right behind a large client object: the session
// hands its last message to the tunnel and shuts the tunnel down while the
// uplink is still sending; the message still reaches the peer.
TEST_F(TunnelSessionTest, GracefulDisconnectBehindALargeObjectStillArrives) {
  ASSERT_EQ(0, ConnectTunnel({}));
  ASSERT_TRUE(m_session->ConnectWithSocketStream(SmartPointer<SocketStream>(m_stream.get()), "", false, false));
  ASSERT_TRUE(m_observer.WaitForCount("complete", 1));
  ASSERT_EQ("complete 0", m_observer.With("complete").back());
  const std::string bytes = tunnel_test::RandomBytes(2 * 1024 * 1024, 8);
  PackValue blob;
  void* data = BucketMalloc(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  blob.AssignVariantData(data, static_cast<uint32_t>(bytes.size()), BucketFree);
  SmartPointer<RepObject> own = m_session->GetContext()->NewObject(25);
  own->SetAttribute("pixels", blob);
  // The uplink is busy with the object.
  ASSERT_TRUE(WaitForEvent({"\"event\":\"packet\"", "\"channel\":25,"}));
  EXPECT_TRUE(m_session->Disconnect(true, true));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"message\"", "\"kind\":255,", "\"reason\":-1100"}));
  EXPECT_TRUE(WaitForEvent({"\"event\":\"closed\"", "\"conn\":1,", "\"cause\":\"eof\""}));
  EXPECT_TRUE(m_observer.With("lost").empty());
  EXPECT_TRUE(Released());
}

}  // namespace
}  // namespace quorvex
