// Plug-in display sessions against the rendering peer in its plug-in host
// mode: the handshake's bytes, TLS and its restart, refused certificates,
// time-outs and retries on the fake clock, sharing, ReconnectAll, a proxy
// with Basic authentication, the HTTP tunnel and lost connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "app/FastEventChannel.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/ServerAddressManager.h"
#include "pepper/PrDisplayRemote.h"
#include "pepper/PrSessionDisplay.h"
#include "platform/foundation/RunLoop.h"
#include "protocol/RepDebug.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/servers/Tinyproxy.h"
#include "tests/brindle/TunnelTestSupport.h"

namespace quorvex {
namespace {

using testing_support::RenderPeerProcess;

constexpr const char* kDomain = "zev.test";
constexpr const char* kSessionId = "0123456789abcdef";
// The request for kSessionId as the host must see it, written out by hand.
constexpr const char* kRequestHex =
    "21000000"
    "40000000"
    "30313233343536373839616263646566"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000";

// The rendering servers' certificate name, one without it, one from an
// unknown authority and an expired one, made once per process.
struct Certificates {
  testing_support::TempDir dir;
  testing_support::TestCertificates good;
  testing_support::TestCertificates wrongName;
  testing_support::TestCertificates unknownCa;
  testing_support::TestCertificates expired;
  bool ok = false;
};

const Certificates& SharedCertificates() {
  static Certificates* certs = [] {
    auto* c = new Certificates();
    const std::string name = std::string("*.") + kDomain;
    testing_support::TestCertificates other;
    c->ok = testing_support::MakeTestCa(c->dir.path() + "/good", c->good, {name}, {"127.0.0.1"}) &&
            testing_support::IssueServerCertificate(c->good, "wrong", {"other.test"}, {}, c->wrongName) &&
            testing_support::IssueServerCertificate(c->good, "expired", {name}, {}, c->expired, nullptr, -1) &&
            testing_support::MakeTestCa(c->dir.path() + "/other", c->unknownCa, {name}, {"127.0.0.1"});
    return c;
  }();
  return *certs;
}

class RecordingDelegate : public PrDisplayRemoteDelegate {
 public:
  void OnPrDisplayDidCreate(PrDisplayRemote*) override { ++created; }
  void OnPrDisplayWillDelete(PrDisplayRemote*) override { ++willDelete; }
  std::atomic<int> created{0};
  std::atomic<int> willDelete{0};
};

bool Has(const std::string& line, const std::string& fragment) { return line.find(fragment) != std::string::npos; }

class PrSessionDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SharedCertificates().ok);
    for (std::string& domain : ServerAddressDefaults::Get().domains) domain = kDomain;
    ServerAddressManager::ResetForTesting();
    PrSessionDisplay::ResetForTesting();
    PrSession::SetCACertificateFile(SharedCertificates().good.caCertDer);
  }
  void TearDown() override {
    for (SmartPointer<PrDisplayRemote>& display : m_displays) display->Delete();
    m_displays.clear();
    PrSessionDisplay::ResetForTesting();
    m_sessions.clear();
    m_peer.Stop();
    RepDebug::Instance()->SetProfilingForTesting(false);
    ServerAddressDefaults::RestoreForTesting();
    ServerAddressManager::ResetForTesting();
    platform::RunLoop::Main().RunUntilIdle();
    m_clock.reset();
  }

  void UseFakeClock() { m_clock = std::make_unique<testing_support::FakeClock>(); }

  // The peer as a plug-in host over TLS with the certificate.
  void StartHost(const testing_support::TestCertificates& certs, bool restartTls = false,
                 const std::vector<std::string>& arguments = {}) {
    ASSERT_TRUE(m_peer.StartPluginHost(certs.serverCert, certs.serverKey, restartTls, arguments));
  }
  HostAddr Host() const { return HostAddr("127.0.0.1", static_cast<unsigned short>(m_peer.Port())); }

  SmartPointer<PrSessionDisplay> Open(const HostAddr& host, const std::string& id = kSessionId,
                                      const std::vector<ProxySocketStream::ProxySetting>& proxies = {}) {
    SmartPointer<PrSessionDisplay> session = PrSessionDisplay::Create(host, id, proxies);
    if (session) m_sessions.push_back(session);
    return session;
  }
  SmartPointer<PrDisplayRemote> Display(PrSessionDisplay* session, uint32_t instanceId) {
    SmartPointer<PrDisplayRemote> display = session->CreateDisplay(&m_delegate, instanceId);
    m_displays.push_back(display);
    return display;
  }

  bool WaitState(PrSessionDisplay* session, int32_t state) {
    return testing_support::WaitOnLoop(session->GetSocketThread(),
                                       [&] { return session->GetState() == state; }, RenderPeerProcess::kPeerWaitMs);
  }
  bool Sync(PrSessionDisplay* session) { return testing_support::SyncLoop(session->GetSocketThread()); }
  // On the fake clock: a replication batch waits for its interval. Once the
  // session's thread has taken what was posted to it, any batch scheduled is
  // due within one interval.
  void LetBatchOut(PrSessionDisplay* session) {
    ASSERT_TRUE(Sync(session));
    m_clock->AdvanceMillis(session->GetContext()->GetReplicationInterval());
  }

  bool WaitEvent(const std::vector<std::string>& fragments, std::string* found = nullptr) {
    return m_peer.WaitFor(
        [&](const std::string& l) {
          for (const std::string& f : fragments) {
            if (!Has(l, f)) return false;
          }
          return true;
        },
        found);
  }
  size_t Count(const std::vector<std::string>& fragments) const { return m_peer.LinesWith(fragments).size(); }
  // A peer command carried out (its "done" event seen).
  bool Command(const std::string& json) {
    const std::string req = std::to_string(++m_req);
    std::string line = json;
    line.insert(line.size() - 1, ",\"req\":" + req);
    return m_peer.Send(line) && WaitEvent({"\"event\":\"done\"", "\"req\":" + req + "}"});
  }
  // The display's creation reached the host: type and instance id.
  bool WaitDisplayCreated(uint32_t instanceId) {
    return WaitEvent({"\"event\":\"message\"", "\"kind\":3", "\"v\":\"PrDisplay\"",
                      "{\"key\":0,\"value\":{\"t\":\"i32\",\"v\":" + std::to_string(instanceId) + "}}"});
  }

  std::unique_ptr<testing_support::FakeClock> m_clock;
  RenderPeerProcess m_peer;
  RecordingDelegate m_delegate;
  std::vector<SmartPointer<PrSessionDisplay>> m_sessions;
  std::vector<SmartPointer<PrDisplayRemote>> m_displays;
  int m_req = 0;
};

// The host sees the exact request over TLS (flags 0x48 with profiling); a
// display made while connecting joins when the handshake succeeds, one made
// later is connected at once, and the bytes are counted once connected. The
// handshake's time-out is left to the fake clock: a busy machine that used
// it up would add a second connection and TLS handshake.
TEST_F(PrSessionDisplayTest, HandshakeOverTlsCarriesTheRequestAndConnectsDisplays) {
  struct Case {
    bool profiling;
    const char* flagsHex;
  } cases[] = {{false, "40000000"}, {true, "48000000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flagsHex);
    UseFakeClock();
    RepDebug::Instance()->SetProfilingForTesting(c.profiling);
    m_delegate.created = 0;
    StartHost(SharedCertificates().good, false, {"--timestamps"});
    PrSessionDisplay::EnableNetworkProfile(true);
    SmartPointer<PrSessionDisplay> session = Open(Host());
    ASSERT_TRUE(session);
    Display(session.get(), 7);
    std::string request;
    ASSERT_TRUE(WaitEvent({"\"event\":\"handshake_request\""}, &request));
    std::string expected = kRequestHex;
    expected.replace(8, 8, c.flagsHex);
    EXPECT_TRUE(Has(request, "\"hex\":\"" + expected + "\"")) << request;
    EXPECT_TRUE(Has(request, "\"plugin_session_id\":\"0123456789abcdef\""));
    EXPECT_TRUE(Has(request, "\"zero_fill\":true"));
    ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
    EXPECT_EQ(1, m_delegate.created.load());
    LetBatchOut(session.get());
    ASSERT_TRUE(WaitDisplayCreated(7));

    Display(session.get(), 8);
    EXPECT_EQ(2, m_delegate.created.load());
    LetBatchOut(session.get());
    ASSERT_TRUE(WaitDisplayCreated(8));
    EXPECT_EQ(1u, Count({"\"event\":\"tls\""}));
    EXPECT_EQ(0u, Count({"\"event\":\"tls_restart\""}));
    unsigned long sent = 0;
    PrSessionDisplay::GetNetworkIOBytes(&sent, nullptr);
    EXPECT_GT(sent, 0u);
    PrSessionDisplay::EnableNetworkProfile(false);
    TearDown();
    SetUp();
  }
}

// A plug-in host the server names (not the rendering server's own address)
// is dialled only where the device's fetcher may go: a loopback, link-local
// or private address drops the session with one log line before anything
// is sent; with the fetcher's loopback allowance the same host connects.
TEST_F(PrSessionDisplayTest, ServerNamedHostsPassTheDestinationPolicyBeforeAnyConnection) {
  StartHost(SharedCertificates().good);
  const struct Case {
    const char* name;
    std::string host;
    bool allowLoopback;
    const char* refusal;  // null: connects
  } cases[] = {
      {"loopback", "127.0.0.1:" + std::to_string(m_peer.Port()), false, "loopback address"},
      {"localhost by name", "localhost:" + std::to_string(m_peer.Port()), false, "loopback address"},
      {"link-local", "169.254.169.254:443", false, "link-local address"},
      {"private", "10.1.2.3:443", false, "private address"},
      {"private v6", "[fd00::1]:443", false, "private address"},
      {"unspecified", "0.0.0.0:443", false, "unspecified address"},
      {"loopback allowed", "127.0.0.1:" + std::to_string(m_peer.Port()), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    DestinationAllowance allowance;
    allowance.loopback = c.allowLoopback;
    PrSessionDisplay::SetDestinationAllowance(allowance);
    HostAddr host;
    ASSERT_TRUE(host.FromString(c.host));
    SmartPointer<PrSessionDisplay> session = PrSessionDisplay::Create(host, kSessionId, {}, true);
    ASSERT_TRUE(session);
    m_sessions.push_back(session);
    if (c.refusal) {
      ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateDropped));
      EXPECT_EQ(0u, PrSessionDisplay::GetSessionCountForTesting());
      size_t lines = 0;
      for (const std::string& line : log.Lines()) {
        lines += Has(line, "refuses Pepper Host") && Has(line, c.refusal) ? 1 : 0;
      }
      EXPECT_EQ(1u, lines);
    } else {
      ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
    }
    PrSessionDisplay::ResetForTesting();
    PrSessionDisplay::SetDestinationAllowance(DestinationAllowance());
    PrSession::SetCACertificateFile(SharedCertificates().good.caCertDer);
  }
  // Only the allowed case reached the host.
  EXPECT_TRUE(WaitEvent({"\"event\":\"handshake_request\""}));
  EXPECT_EQ(1u, Count({"\"event\":\"handshake_request\""}));
}

// Bit 0 of the acknowledgement: a fresh TLS session on the same connection,
// over which the replication then runs. Two TLS handshakes and the exchange
// share the handshake's time-out, which a busy machine can use up: it is
// left to the fake clock, so that only the restart is checked here.
TEST_F(PrSessionDisplayTest, AcknowledgementBitZeroRestartsTls) {
  UseFakeClock();
  StartHost(SharedCertificates().good, true);
  SmartPointer<PrSessionDisplay> session = Open(Host());
  Display(session.get(), 3);
  ASSERT_TRUE(WaitEvent({"\"event\":\"tls_restart\""}));
  ASSERT_TRUE(WaitEvent({"\"event\":\"tls\"", "\"handshake\":2", "\"conn\":1"}));
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
  // The first replication batch waits for its interval.
  m_clock->AdvanceMillis(session->GetContext()->GetReplicationInterval());
  ASSERT_TRUE(WaitDisplayCreated(3));
  EXPECT_EQ(1u, Count({"\"event\":\"connected\""}));
}

// A host whose certificate does not verify sees no handshake byte; each
// failure is one warning and one retry 1000 ms later.
TEST_F(PrSessionDisplayTest, RefusedCertificatesFailBeforeTheHandshakeAndRetryAfterOneSecond) {
  struct Case {
    const char* name;
    const testing_support::TestCertificates* certs;
  } cases[] = {
      {"wrong name", &SharedCertificates().wrongName},
      {"unknown authority", &SharedCertificates().unknownCa},
      {"expired", &SharedCertificates().expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseFakeClock();
    testing_support::LogCapture log;
    StartHost(*c.certs);
    SmartPointer<PrSessionDisplay> session = Open(Host());
    ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateWaitingToReconnect));
    ASSERT_TRUE(WaitEvent({"\"event\":\"closed\"", "\"conn\":1"}));
    EXPECT_EQ(0u, Count({"\"event\":\"handshake_request\""}));
    size_t warnings = 0;
    for (const std::string& line : log.Lines()) {
      warnings += Has(line, "WARNING! PrSessionDisplay connect with Pepper Host 127.0.0.1") &&
                  Has(line, "TLS handshake failed. Retry later!");
    }
    EXPECT_EQ(1u, warnings);

    m_clock->AdvanceMillis(999);
    ASSERT_TRUE(Sync(session.get()));
    EXPECT_TRUE(session->IsReconnectPendingForTesting());
    EXPECT_EQ(1u, Count({"\"event\":\"connected\""}));
    m_clock->AdvanceMillis(1);
    ASSERT_TRUE(WaitEvent({"\"event\":\"connected\"", "\"conn\":2"}));
    TearDown();
    SetUp();
  }
}

// The certificate-error setting lets a wrong name through in debug builds
// only, and says so for every connection; release builds still refuse.
TEST_F(PrSessionDisplayTest, CertificateErrorsPassOnlyInDebugBuilds) {
  testing_support::LogCapture log;
  StartHost(SharedCertificates().wrongName);
  PrSessionDisplay::AllowCertificateError(true);
  SmartPointer<PrSessionDisplay> session = Open(Host());
#ifdef NDEBUG
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateWaitingToReconnect));
  EXPECT_EQ(0u, Count({"\"event\":\"handshake_request\""}));
  const std::string said = "release builds verify every host";
#else
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
  const std::string said = "accepts certificate errors of Pepper Host 127.0.0.1";
#endif
  bool logged = false;
  for (const std::string& line : log.Lines()) logged |= Has(line, said);
  EXPECT_TRUE(logged);
}

// A host that never acknowledges: the exchange times out after 8000 ms into
// a retry; failures that follow each other wait twice as long each time.
TEST_F(PrSessionDisplayTest, MuteHostTimesOutIntoRetriesWithBackOff) {
  UseFakeClock();
  testing_support::LogCapture log;
  StartHost(SharedCertificates().good);
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_auto\":false}"));
  SmartPointer<PrSessionDisplay> session = Open(Host());
  ASSERT_TRUE(WaitEvent({"\"event\":\"handshake_request\"", "\"conn\":1"}));
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateHandshaking));
  m_clock->AdvanceMillis(PrSessionDisplay::kHandshakeTimeoutMs - 1);
  ASSERT_TRUE(Sync(session.get()));
  EXPECT_EQ(PrSessionDisplay::kStateHandshaking, session->GetState());
  m_clock->AdvanceMillis(1);
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateWaitingToReconnect));
  EXPECT_TRUE(log.Contains("WARNING! PrSessionDisplay connect with Pepper Host 127.0.0.1:" +
                           std::to_string(m_peer.Port()) + ", handshake timed out. Retry later!"));

  const int delays[] = {1000, 2000, 4000};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(delays[i]);
    EXPECT_EQ(delays[i] * 2 > PrSessionDisplay::kMaxRetryDelayMs ? PrSessionDisplay::kMaxRetryDelayMs : delays[i] * 2,
              session->GetNextRetryDelayForTesting());
    m_clock->AdvanceMillis(delays[i] - 1);
    ASSERT_TRUE(Sync(session.get()));
    EXPECT_TRUE(session->IsReconnectPendingForTesting());
    m_clock->AdvanceMillis(1);
    const std::string conn = "\"conn\":" + std::to_string(i + 2);
    ASSERT_TRUE(WaitEvent({"\"event\":\"handshake_request\"", conn}));
    ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateHandshaking));
    m_clock->AdvanceMillis(PrSessionDisplay::kHandshakeTimeoutMs);
    ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateWaitingToReconnect));
  }
}

// A host that takes the connection but never answers TLS is given up on
// by the same time-out.
TEST_F(PrSessionDisplayTest, HostStallingTlsTimesOutIntoARetry) {
  UseFakeClock();
  testing_support::LogCapture log;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), length));
  ASSERT_EQ(0, listen(listener, 4));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  SmartPointer<PrSessionDisplay> session = Open(HostAddr("127.0.0.1", ntohs(address.sin_port)));
  // Connected (the kernel's backlog took it) and waiting for TLS.
  ASSERT_TRUE(testing_support::WaitOnLoop(session->GetSocketThread(),
                                          [&] { return session->IsExchangeTimeoutPendingForTesting(); }));
  m_clock->AdvanceMillis(PrSessionDisplay::kHandshakeTimeoutMs - 1);
  ASSERT_TRUE(Sync(session.get()));
  EXPECT_EQ(PrSessionDisplay::kStateConnecting, session->GetState());
  m_clock->AdvanceMillis(1);
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateWaitingToReconnect));
  bool timedOut = false;
  for (const std::string& line : log.Lines()) timedOut |= Has(line, "handshake timed out. Retry later!");
  EXPECT_TRUE(timedOut);
  close(listener);
}

// A session nobody holds ends while its connect through a dead tunnel (one
// that takes the connection and never answers) still hangs: the attempt
// does not keep it alive.
TEST_F(PrSessionDisplayTest, AbandonedSessionEndsWhileItsTunnelConnectHangs) {
  UseFakeClock();
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), length));
  ASSERT_EQ(0, listen(listener, 4));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  PrSessionDisplay::SetUseHttpTunnel(HostAddr("127.0.0.1", ntohs(address.sin_port)));

  const HostAddr host("127.0.0.1", 9);
  SmartPointer<PrSessionDisplay> session = PrSessionDisplay::Create(host, kSessionId, {});
  ASSERT_TRUE(session);
  ASSERT_TRUE(testing_support::WaitOnLoop(session->GetSocketThread(),
                                          [&] { return session->IsViaTunnelForTesting(); }));
  ASSERT_TRUE(Sync(session.get()));
  EXPECT_EQ(PrSessionDisplay::kStateConnecting, session->GetState());
  // Another proxy chain takes the map's place; the test holds the old one
  // alone.
  ProxySocketStream::ProxySetting proxy;
  proxy.kind = ProxySocketStream::KIND_HTTP_PROXY;
  proxy.host = "127.0.0.1";
  proxy.port = 1;
  SmartPointer<PrSessionDisplay> replacement = Open(host, kSessionId, {proxy});
  ASSERT_NE(replacement, session);
  EXPECT_FALSE(session->HasOtherReferences()) << "the pending connect holds the session";

  SmartPointer<WeakFlag> alive = session->GetWeakFlagOwner().GetFlag();
  session = nullptr;
  // Destroyed on its own thread, which nothing else wakes: watch the flag.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::kDefaultWaitMs);
  while (alive->IsValid() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(alive->IsValid());
  close(listener);
}

// Sessions are shared by (host, session id, proxy chain); another chain
// replaces the map's entry; an id past 80 bytes is refused with a log line.
TEST_F(PrSessionDisplayTest, SessionsAreSharedByHostIdAndProxies) {
  UseFakeClock();
  testing_support::RefusingPort refusing;
  const HostAddr host("127.0.0.1", refusing.Port());
  ProxySocketStream::ProxySetting proxy;
  proxy.kind = ProxySocketStream::KIND_HTTPS_PROXY;
  proxy.host = "127.0.0.1";
  proxy.port = refusing.Port();

  SmartPointer<PrSessionDisplay> first = Open(host);
  EXPECT_EQ(first, Open(host));
  EXPECT_NE(first, Open(host, "another id"));
  SmartPointer<PrSessionDisplay> proxied = Open(host, kSessionId, {proxy});
  EXPECT_NE(first, proxied);
  EXPECT_EQ(proxied, Open(host, kSessionId, {proxy}));
  EXPECT_EQ(2u, PrSessionDisplay::GetSessionCountForTesting());
  EXPECT_NE(first, Open(host));

  testing_support::LogCapture log;
  EXPECT_TRUE(Open(host, std::string(80, 'x')));
  EXPECT_FALSE(Open(host, std::string(81, 'x')));
  bool refused = false;
  for (const std::string& line : log.Lines()) refused |= Has(line, "refuses a plug-in session id of 81 bytes");
  EXPECT_TRUE(refused);
}

// A server opens at most kMaxSessions plug-in sessions (each a thread and a
// connection): the next new one is refused with one log line, while shared
// sessions and a replacement in the map still come.
TEST_F(PrSessionDisplayTest, TheNumberOfSessionsIsBounded) {
  UseFakeClock();
  testing_support::RefusingPort refusing;
  const HostAddr host("127.0.0.1", refusing.Port());
  testing_support::LogCapture log;
  for (size_t i = 0; i < PrSessionDisplay::kMaxSessions; ++i) ASSERT_TRUE(Open(host, "id " + std::to_string(i)));
  EXPECT_EQ(PrSessionDisplay::kMaxSessions, PrSessionDisplay::GetSessionCountForTesting());
  EXPECT_FALSE(Open(host, "one more"));
  EXPECT_FALSE(Open(host, "and another"));
  EXPECT_TRUE(Open(host, "id 3"));
  ProxySocketStream::ProxySetting proxy;
  proxy.kind = ProxySocketStream::KIND_HTTPS_PROXY;
  proxy.host = "127.0.0.1";
  proxy.port = refusing.Port();
  EXPECT_TRUE(Open(host, "id 4", {proxy}));
  EXPECT_EQ(PrSessionDisplay::kMaxSessions, PrSessionDisplay::GetSessionCountForTesting());
  size_t refusals = 0;
  for (const std::string& line : log.Lines()) refusals += Has(line, "refuses a plug-in session for Pepper Host") ? 1 : 0;
  EXPECT_EQ(2u, refusals);
}

// A session whose users have all let go waits kIdleGraceMs; then its
// connected display is deleted on the host, the connection closes, it leaves
// the map and its thread ends. A Create within the period keeps it; so does
// a user still left.
TEST_F(PrSessionDisplayTest, ASessionWithoutUsersClosesAfterTheGracePeriodUnlessUsedAgain) {
  enum class Then { kNothing, kReusedWithinThePeriod, kOneUserLeft };
  const struct Case {
    const char* name;
    Then then;
  } cases[] = {
      {"last user gone", Then::kNothing},
      {"reused within the period", Then::kReusedWithinThePeriod},
      {"one user left", Then::kOneUserLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseFakeClock();
    testing_support::LogCapture log;
    StartHost(SharedCertificates().good);
    SmartPointer<PrSessionDisplay> session = PrSessionDisplay::Create(Host(), kSessionId, {});
    ASSERT_TRUE(session);
    if (c.then == Then::kOneUserLeft) {
      ASSERT_EQ(session, PrSessionDisplay::Create(Host(), kSessionId, {}));
    }
    // Made as a plug-in object makes it; the host alone deletes it later.
    SmartPointer<PrDisplayRemote> display = session->CreateDisplay(nullptr, 4);
    ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
    LetBatchOut(session.get());
    ASSERT_TRUE(WaitDisplayCreated(4));
    const std::string id = std::to_string(display->GetRepObject()->GetObjectId());

    // The plug-in object goes: it lets go of its display and of the session.
    session->ReleaseDisplay(display);
    session->ReleaseUser();
    if (c.then == Then::kReusedWithinThePeriod) {
      ASSERT_TRUE(Sync(session.get()));
      m_clock->AdvanceMillis(PrSessionDisplay::kIdleGraceMs - 1);
      ASSERT_EQ(session, PrSessionDisplay::Create(Host(), kSessionId, {}));
    }
    ASSERT_TRUE(Sync(session.get()));
    // A Create meanwhile leaves the wait to find a user when it ends.
    EXPECT_EQ(c.then != Then::kOneUserLeft, session->IsIdleClosePendingForTesting());
    m_clock->AdvanceMillis(PrSessionDisplay::kIdleGraceMs - 1);
    ASSERT_TRUE(Sync(session.get()));
    EXPECT_EQ(PrSessionDisplay::kStateConnected, session->GetState());
    m_clock->AdvanceMillis(1);

    if (c.then != Then::kNothing) {
      ASSERT_TRUE(Sync(session.get()));
      EXPECT_EQ(PrSessionDisplay::kStateConnected, session->GetState());
      EXPECT_EQ(1u, PrSessionDisplay::GetSessionCountForTesting());
      EXPECT_FALSE(session->IsIdleClosePendingForTesting());
      EXPECT_EQ(0u, Count({"\"event\":\"closed\""}));
      display->Delete();
      TearDown();
      SetUp();
      continue;
    }
    // Closed in order: the display's deletion reaches the host, then the
    // connection closes.
    ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateDropped));
    ASSERT_TRUE(WaitEvent({"\"event\":\"message\"", "\"kind\":4", "\"id\":" + id}));
    ASSERT_TRUE(WaitEvent({"\"event\":\"closed\"", "\"conn\":1"}));
    EXPECT_EQ(0u, PrSessionDisplay::GetSessionCountForTesting());
    size_t lines = 0;
    for (const std::string& line : log.Lines()) lines += Has(line, "closes the plug-in session with Pepper Host");
    EXPECT_EQ(1u, lines);
    EXPECT_NE(session, PrSessionDisplay::Create(Host(), kSessionId, {}));

    // Nothing else holds the session: it is destroyed and its thread ends.
    SmartPointer<SocketThread> thread(session->GetSocketThread());
    SmartPointer<WeakFlag> alive = session->GetWeakFlagOwner().GetFlag();
    display = nullptr;
    session = nullptr;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::kDefaultWaitMs);
    while ((alive->IsValid() || !thread->IsStopped()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(alive->IsValid());
    EXPECT_TRUE(thread->IsStopped());
    TearDown();
    SetUp();
  }
}

// ReconnectAll reconnects a connected session at once and leaves one that
// waits for its retry alone.
TEST_F(PrSessionDisplayTest, ReconnectAllTouchesOnlyConnectedSessions) {
  UseFakeClock();
  StartHost(SharedCertificates().good);
  testing_support::RefusingPort refusing;
  SmartPointer<PrSessionDisplay> connected = Open(Host());
  SmartPointer<PrSessionDisplay> waiting = Open(HostAddr("127.0.0.1", refusing.Port()));
  ASSERT_TRUE(WaitState(connected.get(), PrSessionDisplay::kStateConnected));
  ASSERT_TRUE(WaitState(waiting.get(), PrSessionDisplay::kStateWaitingToReconnect));

  PrSessionDisplay::ReconnectAll();
  ASSERT_TRUE(WaitEvent({"\"event\":\"handshake_request\"", "\"conn\":2"}));
  ASSERT_TRUE(WaitState(connected.get(), PrSessionDisplay::kStateConnected));
  ASSERT_TRUE(Sync(waiting.get()));
  EXPECT_EQ(PrSessionDisplay::kStateWaitingToReconnect, waiting->GetState());
  EXPECT_TRUE(waiting->IsReconnectPendingForTesting());
}

// Through tinyproxy with Basic authentication: TLS end to end.
TEST_F(PrSessionDisplayTest, HostReachedThroughAProxyWithBasicAuthentication) {
  StartHost(SharedCertificates().good);
  testing_support::Tinyproxy tinyproxy;
  ASSERT_TRUE(tinyproxy.Start(static_cast<unsigned short>(m_peer.Port()), "user", "secret"));
  ProxySocketStream::ProxySetting proxy;
  proxy.kind = ProxySocketStream::KIND_HTTPS_PROXY;
  proxy.host = "127.0.0.1";
  proxy.port = tinyproxy.Port();
  proxy.userName = "user";
  proxy.password = "secret";
  SmartPointer<PrSessionDisplay> session = Open(Host(), kSessionId, {proxy});
  Display(session.get(), 5);
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
  ASSERT_TRUE(WaitEvent({"\"event\":\"tls\"", "\"handshake\":1"}));
  ASSERT_TRUE(WaitDisplayCreated(5));
}

// Through the HTTP tunnel: the tunnel's own TLS, no TLS step of the
// session's, and the acknowledgement's bit 0 leaves the connection alone.
TEST_F(PrSessionDisplayTest, HostReachedThroughTheTunnelIgnoresTheTlsRestart) {
  ASSERT_TRUE(m_peer.StartPluginHost("", "", true));
  tunnel_test::TunnelServer tunnel;
  ASSERT_TRUE(tunnel.Start(SharedCertificates().good.serverCert, SharedCertificates().good.serverKey));
  PrSessionDisplay::SetUseHttpTunnel(HostAddr("127.0.0.1", tunnel.Port()));
  SmartPointer<PrSessionDisplay> session = Open(Host());
  Display(session.get(), 9);
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
  ASSERT_TRUE(WaitEvent({"\"event\":\"session\"", "\"options\":1"}));
  ASSERT_TRUE(WaitDisplayCreated(9));
  ASSERT_TRUE(testing_support::RunOnLoop(session->GetSocketThread(),
                                         [&] { EXPECT_TRUE(session->IsViaTunnelForTesting()); }));
  EXPECT_EQ(0u, Count({"\"event\":\"tls\""}));
  EXPECT_EQ(0u, Count({"\"event\":\"tls_restart\""}));
  // The host ends the session in order before the tunnel goes, so that no
  // reconnect through a stopped tunnel is still under way when the test
  // process ends.
  ASSERT_TRUE(Command("{\"cmd\":\"disconnect\"}"));
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateDropped));
  tunnel.Stop();
}

// A connection killed under the session comes back, displays and all; one
// the host closes in order drops the session. The time-outs and the retry's
// wait run on the fake clock: a busy machine that used up the handshake's
// time-out would shift the connections' numbers.
TEST_F(PrSessionDisplayTest, KilledConnectionReconnectsAndAnOrderlyCloseDrops) {
  UseFakeClock();
  testing_support::LogCapture log;
  StartHost(SharedCertificates().good);
  SmartPointer<PrSessionDisplay> session = Open(Host());
  Display(session.get(), 4);
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
  LetBatchOut(session.get());
  ASSERT_TRUE(WaitDisplayCreated(4));

  ASSERT_TRUE(Command("{\"cmd\":\"reset\",\"now\":true}"));
  // The loss is retried after the first retry delay.
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateWaitingToReconnect));
  m_clock->AdvanceMillis(PrSessionDisplay::kRetryDelayMs);
  ASSERT_TRUE(WaitEvent({"\"event\":\"handshake_request\"", "\"conn\":2"}));
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
  bool lost = false;
  for (const std::string& line : log.Lines()) lost |= Has(line, "WARNING! PrSessionDisplay lost connection with Pepper Host");
  EXPECT_TRUE(lost);
  Display(session.get(), 6);
  LetBatchOut(session.get());
  ASSERT_TRUE(WaitDisplayCreated(6));

  ASSERT_TRUE(Command("{\"cmd\":\"disconnect\"}"));
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateDropped));
  EXPECT_EQ(0u, PrSessionDisplay::GetSessionCountForTesting());
  EXPECT_NE(session, Open(Host()));
}

// The host switches capture on and then ends the session in order: the
// display's capture threads end by themselves.
TEST_F(PrSessionDisplayTest, CaptureEndsWhenTheHostDropsTheSession) {
  StartHost(SharedCertificates().good);
  SmartPointer<PrSessionDisplay> session = Open(Host());
  SmartPointer<PrDisplayRemote> display = Display(session.get(), 4);
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
  ASSERT_TRUE(WaitDisplayCreated(4));
  const std::string id = std::to_string(display->GetRepObject()->GetObjectId());
  ASSERT_TRUE(Command("{\"cmd\":\"display_capture\",\"mic\":true,\"camera\":true,\"id\":" + id + "}"));
  // The microphone's first packet: the threads run.
  ASSERT_TRUE(WaitEvent({"\"event\":\"message\"", "\"id\":" + id + ",", "\"data_hex\":\"0c00000000"}));
  ASSERT_TRUE(display->HasMicThreadForTesting());
  ASSERT_TRUE(display->HasCameraThreadForTesting());

  ASSERT_TRUE(Command("{\"cmd\":\"disconnect\"}"));
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateDropped));
  EXPECT_TRUE(display->WaitForCaptureThreadsToEndForTesting(RenderPeerProcess::kPeerWaitMs));
}

// The host announces a fast event channel: the session makes its client, and
// a display's full-screen input goes in the session and as a datagram that
// names the display's object; a later announcement replaces the channel.
TEST_F(PrSessionDisplayTest, AnnouncedFastEventChannelCarriesADisplaysFullScreenInput) {
  StartHost(SharedCertificates().good);
  SmartPointer<PrSessionDisplay> session = Open(Host());
  ASSERT_TRUE(session);
  SmartPointer<PrDisplayRemote> display = Display(session.get(), 7);
  ASSERT_TRUE(WaitState(session.get(), PrSessionDisplay::kStateConnected));
  ASSERT_TRUE(WaitDisplayCreated(7));
  EXPECT_FALSE(session->GetFastEventChannelClient());

  const int port = m_peer.StartFastEvents();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483700,\"priority\":16,\"type\":\"FastEventChannel\","
                      "\"attributes\":{\"0\":" + std::to_string(port) + "}}"));
  ASSERT_TRUE(testing_support::WaitOnLoop(session->GetSocketThread(),
                                          [&] { return session->GetFastEventChannelClient().get() != nullptr; },
                                          RenderPeerProcess::kPeerWaitMs));
  SmartPointer<FastEventChannelClient> first = session->GetFastEventChannelClient();
  EXPECT_EQ(first->GetServerAddress().ToString(), "127.0.0.1:" + std::to_string(port));

  const uint32_t objectId = display->GetRepObject()->GetObjectId();
  display->SendFullscreenInputEvent(BrowserInputEvent(BrowserInputEvent::kMouseDown, 1, 2, 1, 2, 0));
  EXPECT_TRUE(WaitEvent({"\"event\":\"fast_datagram\"", "\"kind\":1,", "\"object_id\":" + std::to_string(objectId)}));

  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483701,\"priority\":16,\"type\":\"FastEventChannel\","
                      "\"attributes\":{\"0\":" + std::to_string(port) + "}}"));
  ASSERT_TRUE(testing_support::WaitOnLoop(
      session->GetSocketThread(), [&] { return session->GetFastEventChannelClient() != first; },
      RenderPeerProcess::kPeerWaitMs));
  EXPECT_FALSE(first->SendFlashFullscreenEvent(display.get(), BrowserInputEvent(BrowserInputEvent::kMouseDown, 1, 2, 1, 2, 0)));
}

}  // namespace
}  // namespace quorvex
