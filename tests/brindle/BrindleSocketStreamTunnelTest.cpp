// The tunnel stream against the Python tunnel server over TLS, directly and
// through tinyproxy.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "brindle/BrindleSocketStream.h"
#include "platform/foundation/Clock.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/servers/ProcessCertificates.h"
#include "tests/brindle/TunnelTestSupport.h"

namespace quorvex {
namespace {

using namespace tunnel_test;

// The suite makes one certificate authority for all its tests, while each test gets a socket
// thread of its own from SetUp. NewStream registers the streams it makes in m_streams, and
// TearDown closes them there, so a test may return early from a failed ASSERT without leaving a
// stream open on a stopped thread.
class BrindleSocketStreamTunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new testing_support::TempDir();
    s_certificates = new testing_support::TestCertificates();
    s_haveCa = testing_support::MakeTestCa(s_dir->path() + "/ca", *s_certificates);
  }
  static void TearDownTestSuite() {
    delete s_certificates;
    delete s_dir;
  }

  void SetUp() override {
    // SetUpTestSuite merely stores whether the certificates could be made. Checking it here makes
    // the test itself fail at once, before it starts a thread or a server.
    ASSERT_TRUE(s_haveCa);
    m_thread = SocketThread::Create("TunnelTest");
    ASSERT_TRUE(m_thread->Start());
  }
  // The order matters: a stream is shut down and let go by its thread before the reference in
  // m_streams is dropped, and the thread stops last because the streams finish their work on it.
  void TearDown() override {
    for (SmartPointer<BrindleSocketStream>& stream : m_streams) {
      stream->Shutdown();
      // One is the reference that m_streams itself holds. A higher count means that something
      // still at work, such as a request, holds the stream.
      EXPECT_TRUE(WaitOnLoop(m_thread.get(), [&] { return stream->GetRefCountForTesting() == 1; }));
    }
    m_streams.clear();
    // An empty turn of the loop between dropping the streams and stopping the thread lets work
    // that was already queued there run.
    RunOnLoop(m_thread.get(), [] {});
    m_thread->Stop(false);
  }

  bool StartServer(TunnelServer& server, const std::vector<std::string>& arguments = {}) {
    return server.Start(s_certificates->serverCert, s_certificates->serverKey, arguments);
  }
  // The pointer returned is borrowed: m_streams owns the stream until TearDown, so it stays valid
  // for the whole test, even after Shutdown. Tests that need another CA, server name or proxy set
  // it on the result before they connect. The 1 and 33 come back as type=1 and group=33 in the
  // request line.
  BrindleSocketStream* NewStream(unsigned short port) {
    SmartPointer<BrindleSocketStream> stream =
        BrindleSocketStream::Create(m_thread.get(), HostAddr("127.0.0.1", port), 1, 33);
    stream->UseCAFile(s_certificates->caCertDer);
    stream->SetServerName("localhost");
    m_streams.push_back(stream);
    return stream.get();
  }
  // The connect's result.
  long Connect(BrindleSocketStream* stream, const HostAddr& target, int timeoutMs = 20000) {
    CallbackLog log;
    const long started = stream->ConnectWithTimeout(target, timeoutMs, Record(&log, "connect"));
    // Any other code is already the final result, and no callback is awaited for it.
    if (started != SocketErrorCode::ERR_IO_PENDING) return started;
    // The wait outlasts the connect's own time-out by ten seconds, 30000 ms for the default 20000,
    // so a time-out reported by the stream is seen as such. The 1 stands for a callback that never
    // came and differs from the 0 of success.
    if (!log.WaitForCount(1, timeoutMs + 10000)) return 1;
    EXPECT_TRUE(log.Entries()[0].onSocketThread);
    return log.Entries()[0].result;
  }
  // Sends payload to the echo target and checks what comes back.
  void ExpectEcho(BrindleSocketStream* stream, const std::string& payload) {
    SmartPointer<Exchange> exchange(new Exchange(stream, payload));
    exchange->Start();
    ASSERT_TRUE(exchange->Wait());
    EXPECT_EQ(0, exchange->Error());
    // The sizes are compared on their own so that a short or long answer shows by how much. The
    // contents go through EXPECT_TRUE because EXPECT_EQ would print both strings, which can be
    // megabytes of random bytes.
    EXPECT_EQ(payload.size(), exchange->Received().size());
    EXPECT_TRUE(exchange->Received() == payload);
  }
  // True once the reference in m_streams is the last one, meaning that no request or pending
  // callback keeps the stream alive.
  bool Released(BrindleSocketStream* stream) {
    return WaitOnLoop(m_thread.get(), [&] { return stream->GetRefCountForTesting() == 1; });
  }
  // Passes as soon as at least count lines of the server's record contain the fragment. The server
  // is a separate process, so its record is polled; poll without descriptors is just a 10 ms
  // sleep.
  static bool WaitForRecord(const TunnelServer& server, const std::string& fragment, size_t count) {
    const int64_t deadline = NowMs() + kWaitMs;
    while (server.CountLines(fragment) < count) {
      if (NowMs() > deadline) return false;
      poll(nullptr, 0, 10);
    }
    return true;
  }

  // Shared by all tests of the suite: set before the first one and deleted after the last. Tests
  // that need a second CA make it in a subdirectory of s_dir.
  static testing_support::TempDir* s_dir;
  static testing_support::TestCertificates* s_certificates;
  static bool s_haveCa;
  SmartPointer<SocketThread> m_thread;
  std::vector<SmartPointer<BrindleSocketStream>> m_streams;
};

testing_support::TempDir* BrindleSocketStreamTunnelTest::s_dir = nullptr;
testing_support::TestCertificates* BrindleSocketStreamTunnelTest::s_certificates = nullptr;
bool BrindleSocketStreamTunnelTest::s_haveCa = false;

TEST_F(BrindleSocketStreamTunnelTest, SeveralMegabytesBothWaysOverTls) {
  TunnelServer server;
  ASSERT_TRUE(StartServer(server));
  BrindleSocketStream* stream = NewStream(server.Port());
  const HostAddr target("127.0.0.1", server.EchoPort());
  ASSERT_EQ(0, Connect(stream, target));
  EXPECT_EQ(SocketStream::STATE_CONNECTED, stream->GetState());
  HostAddr peer;
  ASSERT_EQ(0, stream->GetPeerName(peer));
  // The peer is the target at the far end of the tunnel, not the tunnel server that the stream is
  // really connected to; the two differ in their port.
  EXPECT_EQ(target, peer);

  // The large exchange is followed by a tiny one on the same stream, which shows that the tunnel
  // is still usable and has no stray bytes left over from the first.
  ExpectEcho(stream, RandomBytes(4 * 1024 * 1024, 1));
  ExpectEcho(stream, "and a few bytes more");

  // Both heads as the server received them.
  const std::string id = stream->GetSessionIdForTesting();
  const std::string port = std::to_string(server.Port());
  const std::string segment = "/" + id + "/127.0.0.1:" + std::to_string(server.EchoPort()) + "?type=1&group=33";
  // Comparing whole vectors checks two things: that exactly one such request was made, and that
  // its head matches byte for byte, so even a changed header order fails here.
  EXPECT_EQ((std::vector<std::string>{"GET /downlink" + segment + " HTTP/1.1\r\n"
                                      "Host: 127.0.0.1:" + port + "\r\n"
                                      "Connection: keep-alive\r\n"
                                      "User-Agent: BrindleDownlink/0\r\n"
                                      "Accept: */*\r\n"
                                      "X-Transfer-Encoding: chunked\r\n"
                                      "\r\n"}),
            server.Heads("downlink"));
  EXPECT_EQ((std::vector<std::string>{"POST /uplink" + segment + " HTTP/1.1\r\n"
                                      "Host: 127.0.0.1:" + port + "\r\n"
                                      "Transfer-Encoding: chunked\r\n"
                                      "Connection: close\r\n"
                                      "User-Agent: BrindleUplink/0\r\n"
                                      "Accept: */*\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\n"
                                      "\r\n"}),
            server.Heads("uplink"));

  // Shutdown with a receive pending: -1008, and both requests end.
  CallbackLog log;
  char buffer[16];
  // The echoes have been read to the end and nothing more was sent, so this receive has to wait.
  // The buffer must outlive it, as the bytes would be written there later.
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING, stream->Recv(buffer, sizeof buffer, Record(&log, "recv")));
  stream->Shutdown();
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_EQ(SocketErrorCode::ERR_SHUTDOWN, log.Entries()[0].result);
  EXPECT_TRUE(Released(stream));
  // Two records, one for the downlink and one for the uplink.
  EXPECT_TRUE(WaitForRecord(server, "\"event\": \"closed\"", 2));
}

// As over a socket, what Send accepted before Shutdown reaches the far end:
// the uplink delivers it, then both requests end.
TEST_F(BrindleSocketStreamTunnelTest, ShutdownStillDeliversWhatSendAccepted) {
  // Server, proxy and target are new for each round and go away at its end, whereas the stream
  // stays in m_streams until TearDown. The round therefore ends by waiting until the stream is
  // released and the server has seen both requests close.
  for (const bool throughProxy : {false, true}) {
    SCOPED_TRACE(throughProxy ? "through tinyproxy" : "direct");
    TunnelServer server;
    ASSERT_TRUE(StartServer(server));
    Tinyproxy proxy;
    RawServer target;
    BrindleSocketStream* stream = NewStream(server.Port());
    if (throughProxy) {
      ASSERT_TRUE(proxy.Start(server.Port()));
      ProxySocketStream::ProxySetting setting;
      setting.kind = ProxySocketStream::KIND_HTTP_PROXY;
      setting.host = "127.0.0.1";
      setting.port = proxy.Port();
      stream->SetProxySettings({setting});
    }
    ASSERT_EQ(0, Connect(stream, HostAddr("127.0.0.1", target.Port())));
    ASSERT_TRUE(target.Accept());
    // Exactly the size of the send buffer, so that a single Send can accept all of it; the full
    // count is expected back below.
    const std::string payload = RandomBytes(BrindleSocketStream::kSendBufferLimit, 11);
    // Far more than the uplink can have taken when the close comes.
    ASSERT_TRUE(RunOnLoop(m_thread.get(), [&] {
      // Send and Shutdown run in one closure on the socket thread. The loop gets no turn between
      // them, so the close comes while most of the payload is still buffered.
      EXPECT_EQ(static_cast<long>(payload.size()), stream->Send(payload.data(), payload.size(), nullptr));
      stream->Shutdown();
    }));
    // The stream counts as closed at once, although its accepted bytes are still on their way;
    // anything sent from now on is refused.
    EXPECT_EQ(SocketStream::STATE_CLOSED, stream->GetState());
    EXPECT_EQ(SocketErrorCode::ERR_FAILED, stream->Send("late", 4, nullptr));
    // One byte more than the payload is asked for, so that surplus or repeated bytes would show in
    // the size.
    const std::string received = target.Read(payload.size() + 1);
    EXPECT_EQ(payload.size(), received.size());
    EXPECT_TRUE(received == payload);
    EXPECT_TRUE(target.WaitClosed());
    EXPECT_TRUE(Released(stream));
    EXPECT_TRUE(WaitForRecord(server, "\"event\": \"closed\"", 2));
  }
}

// The framing must be invisible to the user: whatever way the server cuts up the downlink's body,
// the same 300 KB have to come back. The framing is chosen when the server starts, hence a new
// server for each case.
TEST_F(BrindleSocketStreamTunnelTest, AwkwardChunkingsCarryTheSameBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"chunk extensions", {"--chunking", "ext"}},
      {"blanks, zeros and upper-case sizes", {"--chunking", "upper"}},
      {"zero-size chunks that do not end the body", {"--chunking", "zero"}},
      {"size lines and data split across writes", {"--chunking", "split"}},
      {"tiny chunks", {"--chunking", "tiny"}},
      {"no chunked coding", {"--chunking", "plain"}},
      {"transfer coding in mixed case", {"--te", "ChUnKeD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelServer server;
    ASSERT_TRUE(StartServer(server, c.arguments));
    BrindleSocketStream* stream = NewStream(server.Port());
    ASSERT_EQ(0, Connect(stream, HostAddr("127.0.0.1", server.EchoPort())));
    ExpectEcho(stream, RandomBytes(300 * 1024, 2));
  }
}

TEST_F(BrindleSocketStreamTunnelTest, EarlyBodyBytesReachTheFirstReceive) {
  TunnelServer server;
  // One complete chunk: the size 5, the five bytes and the closing line break. The receive below
  // must give just the five bytes without their framing. The test sends nothing itself, so they
  // cannot be an echo.
  ASSERT_TRUE(StartServer(server, {"--early", "5\r\nhello\r\n"}));
  BrindleSocketStream* stream = NewStream(server.Port());
  ASSERT_EQ(0, Connect(stream, HostAddr("127.0.0.1", server.EchoPort())));
  // The body bytes may be handed on just after the connect's callback.
  CallbackLog log;
  char buffer[16];
  long received = stream->Recv(buffer, sizeof buffer, Record(&log, "recv"));
  if (received == SocketErrorCode::ERR_IO_PENDING) {
    ASSERT_TRUE(log.WaitForCount(1));
    received = log.Entries()[0].result;
  }
  ASSERT_EQ(5, received);
  EXPECT_EQ("hello", std::string(buffer, 5));
}

TEST_F(BrindleSocketStreamTunnelTest, BadChunkTrailerDisconnects) {
  TunnelServer server;
  ASSERT_TRUE(StartServer(server, {"--chunking", "badtrailer"}));
  BrindleSocketStream* stream = NewStream(server.Port());
  ASSERT_EQ(0, Connect(stream, HostAddr("127.0.0.1", server.EchoPort())));
  ASSERT_EQ(5, stream->Send("hello", 5, nullptr));
  CallbackLog log;
  char buffer[16];
  long result = stream->Recv(buffer, sizeof buffer, Record(&log, "recv"));
  if (result == SocketErrorCode::ERR_IO_PENDING) {
    ASSERT_TRUE(log.WaitForCount(1));
    result = log.Entries()[0].result;
  }
  ASSERT_EQ(5, result);
  // Copied now because the next receive is given the same buffer.
  const std::string received(buffer, 5);
  // The malformed framing ends the downlink: a receive waiting then gets
  // -1004; one made after the close is refused.
  result = stream->Recv(buffer, sizeof buffer, Record(&log, "recv"));
  if (result == SocketErrorCode::ERR_IO_PENDING) {
    ASSERT_TRUE(log.WaitForCount(2));
    EXPECT_EQ(SocketErrorCode::ERR_DISCONNECTED, log.Entries()[1].result);
  } else {
    EXPECT_EQ(SocketErrorCode::ERR_FAILED, result);
  }
  EXPECT_EQ("hello", received);
  EXPECT_EQ(SocketStream::STATE_CLOSED, stream->GetState());
  EXPECT_TRUE(Released(stream));
}

// The tunnel server relays a target that sends its last bytes and closes:
// they are received after the close is known, then the close is reported.
TEST_F(BrindleSocketStreamTunnelTest, BytesBeforeTheServersCloseAreReceived) {
  TunnelServer server;
  ASSERT_TRUE(StartServer(server));
  RawServer target;
  BrindleSocketStream* stream = NewStream(server.Port());
  ASSERT_EQ(0, Connect(stream, HostAddr("127.0.0.1", target.Port())));
  ASSERT_TRUE(target.Accept());
  ASSERT_TRUE(target.Write("final"));
  target.CloseClient();
  // Waiting for the close before the first receive makes sure that the bytes are read from a
  // stream already closed.
  ASSERT_TRUE(WaitOnLoop(m_thread.get(), [&] { return stream->GetState() == SocketStream::STATE_CLOSED; }));
  EXPECT_EQ(5u, stream->GetReceiveBufferSizeForTesting());
  char buffer[16];
  // The five bytes are taken in two steps: 3 of them, then the 2 that are left although there is
  // room for 13. A closed stream keeps its buffer until it has been read out.
  ASSERT_EQ(3, stream->Recv(buffer, 3, nullptr));
  ASSERT_EQ(2, stream->Recv(buffer + 3, sizeof buffer - 3, nullptr));
  EXPECT_EQ("final", std::string(buffer, 5));
  // With the buffer empty and the stream closed, a receive fails at once instead of waiting for
  // bytes that cannot come.
  EXPECT_EQ(SocketErrorCode::ERR_FAILED, stream->Recv(buffer, sizeof buffer, nullptr));
  EXPECT_TRUE(Released(stream));
}

// Receives count bytes from a stream on its socket thread, as fast as they
// come.
class Drain : public SmartObjectBase {
 public:
  Drain(SocketStream* stream, size_t count) : m_stream(stream), m_count(count) {}
  // Posting the first Pump puts all receiving on the socket thread, where the callbacks run as
  // well, so the members need no lock.
  void Start() { m_stream->GetThread()->PostClosure(FROM_HERE, BindSmart(this, &Drain::Pump)); }
  // The event is set after the result is stored, so Received and Error are to be read only once
  // this has returned true.
  bool Wait(int timeoutMs = 60000) { return m_done.WaitForTimeout(timeoutMs); }
  const std::string& Received() const { return m_received; }
  long Error() const { return m_error; }

 private:
  // Results that are there at once are handled in this loop rather than by recursion, which keeps
  // the stack flat over megabytes. When a receive has to wait, the loop is left and OnReceived
  // takes it up again.
  void Pump() {
    while (!m_finished) {
      const long result = m_stream->Recv(
          m_buffer, sizeof m_buffer,
          BindSmart(this, &Drain::OnReceived));
      if (result == SocketErrorCode::ERR_IO_PENDING) return;
      Take(result);
    }
  }
  void OnReceived(SocketStream*, long result) {
    Take(result);
    Pump();
  }
  void Take(long result) {
    // A result of 0 also ends the drain, with Error() giving 0 although bytes may be missing. A
    // caller must therefore compare the size too.
    if (result <= 0) return Finish(result);
    m_received.append(m_buffer, static_cast<size_t>(result));
    // The last receive may bring more than was asked for. The surplus is kept, so that the
    // caller's comparison notices it.
    if (m_received.size() >= m_count) Finish(0);
  }
  void Finish(long error) {
    if (m_finished) return;
    m_finished = true;
    m_error = error;
    m_done.Set();
  }

  SocketStream* m_stream;
  const size_t m_count;
  std::string m_received;
  // A member and not a local of Pump, because a waiting receive fills it after Pump has returned.
  char m_buffer[65536];
  bool m_finished = false;
  long m_error = 0;
  WaitableEvent m_done{true};
};

// A target that floods the tunnel while nobody receives: the downlink stops
// reading at the bound, and everything arrives intact once the user reads.
TEST_F(BrindleSocketStreamTunnelTest, FloodWhileNobodyReceivesIsHeldAtTheBound) {
  TunnelServer server;
  ASSERT_TRUE(StartServer(server));
  RawServer target;
  BrindleSocketStream* stream = NewStream(server.Port());
  ASSERT_EQ(0, Connect(stream, HostAddr("127.0.0.1", target.Port())));
  ASSERT_TRUE(target.Accept());
  const std::string flood = RandomBytes(4 * 1024 * 1024, 7);
  // The flood is written from a thread of its own so that the test can watch the stream meanwhile.
  // Until the join below only EXPECT may be used: an ASSERT would return and destroy a joinable
  // std::thread, which ends the whole process.
  std::thread writer([&] { target.Write(flood); });

  // Held once the downlink gave up reading, or grown far past the bound.
  const uint32_t limit = BrindleSocketStream::kReceiveBufferLimit;
  const uint32_t slack = HTTPDownlinkRequestImpl::kReceiveBufferSize;
  // The second condition ends the wait early if the bound is not kept, so that the test fails on
  // the checks below and not on a time-out.
  EXPECT_TRUE(WaitOnLoop(m_thread.get(), [&] {
    return stream->IsReceivePausedForTesting() || stream->GetReceiveBufferSizeForTesting() > 4 * limit;
  }));
  EXPECT_TRUE(stream->IsReceivePausedForTesting());
  const uint32_t held = stream->GetReceiveBufferSizeForTesting();
  EXPECT_GE(held, limit);
  // The read that crosses the bound is still stored whole, so the buffer may exceed the limit by
  // up to one read buffer of the downlink.
  EXPECT_LE(held, limit + slack);
  // Nothing more is read while it waits.
  EXPECT_TRUE(testing_support::SyncLoop(m_thread.get()));
  EXPECT_EQ(held, stream->GetReceiveBufferSizeForTesting());

  SmartPointer<Drain> drain(new Drain(stream, flood.size()));
  drain->Start();
  EXPECT_TRUE(drain->Wait());
  EXPECT_EQ(0, drain->Error());
  EXPECT_EQ(flood.size(), drain->Received().size());
  EXPECT_TRUE(drain->Received() == flood);
  target.ShutdownClient();
  // The writer uses flood and target by reference, so it must have ended before they go out of
  // scope.
  writer.join();
}

TEST_F(BrindleSocketStreamTunnelTest, RefusalsFailTheConnect) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"status 500", {"--status", "500"}},
      {"status 407 from the tunnel server", {"--status", "407"}},
      {"a head without its blank line", {"--huge-head", "70000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelServer server;
    ASSERT_TRUE(StartServer(server, c.arguments));
    BrindleSocketStream* stream = NewStream(server.Port());
    // A 407 from the tunnel server is an ordinary failure like the 500; ERR_PROXY_AUTH is kept for
    // a proxy's own 407, as ProxyDemandingCredentialsGivesTheChallenges shows.
    EXPECT_EQ(SocketErrorCode::ERR_FAILED, Connect(stream, HostAddr("127.0.0.1", server.EchoPort())));
    // Only a proxy's challenges are handed on.
    EXPECT_TRUE(stream->GetProxyAuthRequests().empty());
    EXPECT_TRUE(Released(stream));
  }
}

TEST_F(BrindleSocketStreamTunnelTest, TimeOutStopsBothRequests) {
  TunnelServer server;
  // The delayed answer keeps the connect pending, so that the time-out alone can end it.
  ASSERT_TRUE(StartServer(server, {"--head-delay", "60"}));
  // The time-out runs on the fake clock, so that it falls once both requests
  // have reached the server however long their handshakes took.
  testing_support::FakeClock clock;
  BrindleSocketStream* stream = NewStream(server.Port());
  CallbackLog log;
  ASSERT_EQ(SocketErrorCode::ERR_IO_PENDING,
            stream->ConnectWithTimeout(HostAddr("127.0.0.1", server.EchoPort()), 500, Record(&log, "connect")));
  ASSERT_TRUE(WaitForRecord(server, "\"event\": \"downlink\"", 1));
  ASSERT_TRUE(WaitForRecord(server, "\"event\": \"uplink\"", 1));
  // The limit is 500 ms. At 499 nothing may be reported, even after the loop has had a turn to run
  // timers that are due; the one remaining millisecond must then bring the time-out.
  clock.AdvanceMillis(499);
  ASSERT_TRUE(RunOnLoop(m_thread.get(), [] {}));
  EXPECT_EQ(0u, log.Count());
  clock.AdvanceMillis(1);
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_EQ(SocketErrorCode::ERR_TIMEOUT, log.Entries()[0].result);
  EXPECT_EQ(SocketStream::STATE_CLOSED, stream->GetState());
  EXPECT_TRUE(Released(stream));
  // Both requests reached the server before the time-out, and both end there.
  EXPECT_TRUE(WaitForRecord(server, "\"event\": \"closed\"", 2));
}

TEST_F(BrindleSocketStreamTunnelTest, CertificateChecksStayOnUnlessAllowedLocally) {
  TunnelServer server;
  ASSERT_TRUE(StartServer(server));
  const HostAddr target("127.0.0.1", server.EchoPort());
  {
    SCOPED_TRACE("a name the certificate does not carry");
    BrindleSocketStream* stream = NewStream(server.Port());
    // Replaces the "localhost" that NewStream set. The trusted CA stays the same, so the name is
    // the sole reason for the refusal.
    stream->SetServerName("wrong.example.net");
    EXPECT_EQ(SocketErrorCode::ERR_SECURITY, Connect(stream, target));
  }
  {
    SCOPED_TRACE("a CA that did not issue the certificate");
    testing_support::TestCertificates other;
    ASSERT_TRUE(testing_support::MakeTestCa(s_dir->path() + "/other", other));
    BrindleSocketStream* stream = NewStream(server.Port());
    // Here the name is right and the CA is wrong: the server still presents the certificate issued
    // by the suite's CA.
    stream->UseCAFile(other.caCertDer);
    EXPECT_EQ(SocketErrorCode::ERR_SECURITY, Connect(stream, target));
  }
  {
    SCOPED_TRACE("allowed locally, and logged for each request");
    testing_support::LogCapture log;
    BrindleSocketStream* stream = NewStream(server.Port());
    stream->SetServerName("wrong.example.net");
    stream->AllowCertificateError(true);
    ASSERT_EQ(0, Connect(stream, target));
    ExpectEcho(stream, "checked");
    size_t uses = 0;
    for (const std::string& line : log.Lines()) {
      // The comparison adds 1 for each line that matches in full. Two are expected, as the
      // downlink and the uplink each make a TLS connection of their own.
      uses += line == "[BrindleSocketStream] certificate errors allowed for 127.0.0.1:" +
                          std::to_string(server.Port());
    }
    EXPECT_EQ(2u, uses);
  }
}

// Without a configured server name the tunnel server's own host is checked,
// directly and through a proxy: a certificate the trusted CA issued to
// another host is refused.
TEST_F(BrindleSocketStreamTunnelTest, WithoutServerNameTheServerHostIsChecked) {
  testing_support::TestCertificates elsewhere;
  ASSERT_TRUE(testing_support::MakeTestCa(s_dir->path() + "/elsewhere", elsewhere,
                                          {"elsewhere.test"}, {}));
  struct Case {
    const char* name;
    const testing_support::TestCertificates& certs;
    bool viaProxy;
    long result;
  };
  const Case cases[] = {
      {"certificate for the server's address", *s_certificates, false, 0},
      {"certificate for another host", elsewhere, false, SocketErrorCode::ERR_SECURITY},
      {"through a proxy, certificate for the server's address", *s_certificates, true, 0},
      {"through a proxy, certificate for another host", elsewhere, true,
       SocketErrorCode::ERR_SECURITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelServer server;
    ASSERT_TRUE(server.Start(c.certs.serverCert, c.certs.serverKey));
    Tinyproxy proxy;
    BrindleSocketStream* stream = NewStream(server.Port());
    // Each case trusts the very CA that issued its certificate, so a refusal can come only from
    // the host name.
    stream->UseCAFile(c.certs.caCertDer);
    stream->SetServerName("");
    if (c.viaProxy) {
      ASSERT_TRUE(proxy.Start(server.Port()));
      ProxySocketStream::ProxySetting setting;
      setting.kind = ProxySocketStream::KIND_HTTP_PROXY;
      setting.host = "127.0.0.1";
      setting.port = proxy.Port();
      stream->SetProxySettings({setting});
    }
    EXPECT_EQ(c.result, Connect(stream, HostAddr("127.0.0.1", server.EchoPort())));
    if (c.result == 0) ExpectEcho(stream, "checked");
    // Closed within the round so that the stream lets go of its connections while the proxy and
    // server of this case still exist.
    stream->Shutdown();
    EXPECT_TRUE(Released(stream));
  }
}

TEST_F(BrindleSocketStreamTunnelTest, ThroughTinyproxy) {
  TunnelServer server;
  ASSERT_TRUE(StartServer(server));
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start(server.Port()));
  BrindleSocketStream* stream = NewStream(server.Port());
  ProxySocketStream::ProxySetting setting;
  setting.kind = ProxySocketStream::KIND_HTTP_PROXY;
  setting.host = "127.0.0.1";
  setting.port = proxy.Port();
  stream->SetProxySettings({setting});
  ASSERT_EQ(0, Connect(stream, HostAddr("127.0.0.1", server.EchoPort())));
  ExpectEcho(stream, RandomBytes(4 * 1024 * 1024, 4));
  // One head of each kind shows that the requests went through the proxy without being repeated.
  EXPECT_EQ(1u, server.Heads("downlink").size());
  EXPECT_EQ(1u, server.Heads("uplink").size());
}

TEST_F(BrindleSocketStreamTunnelTest, ProxyDemandingCredentialsGivesTheChallenges) {
  TunnelServer server;
  ASSERT_TRUE(StartServer(server));
  // A plain server that answers every CONNECT with 407 and two challenges.
  TunnelServer refusingProxy;
  ASSERT_TRUE(refusingProxy.Start("", "", {"--status", "407"}));
  ProxySocketStream::ProxySetting setting;
  setting.kind = ProxySocketStream::KIND_HTTP_PROXY;
  setting.host = "127.0.0.1";
  setting.port = refusingProxy.Port();
  // Credentials are supplied but cannot help, since this proxy answers 407 whatever it is sent.
  setting.userName = "someone";
  setting.password = "wrong";
  BrindleSocketStream* stream = NewStream(server.Port());
  stream->SetProxySettings({setting});
  EXPECT_EQ(SocketErrorCode::ERR_PROXY_AUTH, Connect(stream, HostAddr("127.0.0.1", server.EchoPort())));
  const std::vector<ProxySocketStream::ProxyAuthRequest> challenges = stream->GetProxyAuthRequests();
  // A single entry is expected although the proxy's answer carries two challenges. It names the
  // proxy's host and port, not the tunnel server's, so that the user can tell who is asking.
  ASSERT_EQ(1u, challenges.size());
  EXPECT_EQ(ProxySocketStream::KIND_HTTP_PROXY, challenges[0].kind);
  EXPECT_EQ("127.0.0.1", challenges[0].host);
  EXPECT_EQ(refusingProxy.Port(), challenges[0].port);
  EXPECT_EQ("tunnel", challenges[0].realm);
  EXPECT_TRUE(Released(stream));
  // Nothing reached the tunnel server.
  EXPECT_TRUE(server.Heads("downlink").empty());
  EXPECT_TRUE(server.Heads("uplink").empty());
}

TEST_F(BrindleSocketStreamTunnelTest, ThroughTinyproxyWithCredentials) {
  TunnelServer server;
  ASSERT_TRUE(StartServer(server));
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start(server.Port(), "tunneluser", "tunnelpass"));
  ProxySocketStream::ProxySetting setting;
  setting.kind = ProxySocketStream::KIND_HTTP_PROXY;
  setting.host = "127.0.0.1";
  setting.port = proxy.Port();
  setting.userName = "tunneluser";
  setting.password = "tunnelpass";
  BrindleSocketStream* stream = NewStream(server.Port());
  stream->SetProxySettings({setting});
  ASSERT_EQ(0, Connect(stream, HostAddr("127.0.0.1", server.EchoPort())));
  ExpectEcho(stream, RandomBytes(100000, 6));
  // No challenge is left to hand on when the proxy accepts the credentials.
  EXPECT_TRUE(stream->GetProxyAuthRequests().empty());
}

}  // namespace
}  // namespace quorvex
