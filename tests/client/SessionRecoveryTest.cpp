// The session manager from the hand-off on, against the independent Python
// rendering peer over loopback TLS: the handshake and the ready state, the
// heartbeat and its 30 s abort, nested suspension, the idle discard after
// the background, loss and resume, network changes, Restart and a
// certificate the user accepted. The manager's timers and the session's run
// on the fake clock. Every fresh connect is a real race: the peer, a port
// nobody listens on and a listener that never answers; only the peer can
// win, whichever of them finishes first.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/net/SockAddr.h"
#include "base/system/FileSystem.h"
#include "client/session/GDManager.h"
#include "client/session/InternetConnectivityTest.h"
#include "client/session/LogManager.h"
#include "client/session/NetworkDetector.h"
#include "client/session/SessionManager.h"
#include "client/session/ZEVManager.h"
#include "platform/foundation/RunLoop.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepSession.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/SessionManagerFixtures.h"
#include "testing/fixtures/SessionPeerFixtures.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/ServicePeer.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/ProcessCertificates.h"
#include "tests/client/LoopbackUploads.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using Access = SessionManagerTestAccess;
using session_manager_test::RecordingDelegate;

constexpr uint32_t kNone = 0, kWiFi = 0x2, kData = 0x2 | 0x40000;
constexpr int kWaitMs = testing_support::RenderPeerProcess::kPeerWaitMs;
constexpr int kMinuteMs = 60000;
// The rendering servers' domain: the manager checks their certificates
// against "*." and this.
constexpr const char* kDomain = "recovery.test";

// The peer's certificates from the process's test CA: one that carries the
// rendering servers' name and one that does not.
struct PeerCertificates {
  testing_support::TestCertificates good;
  testing_support::TestCertificates wrong;
  bool ok = false;
};

const PeerCertificates& SharedPeerCertificates() {
  static const PeerCertificates certificates = [] {
    PeerCertificates made;
    const testing_support::TestCertificates* ca = testing_support::ProcessTestCertificates();
    made.ok = ca &&
              testing_support::IssueServerCertificate(*ca, "recovery-zev", {std::string("*.") + kDomain},
                                                      {"127.0.0.1"}, made.good) &&
              testing_support::IssueServerCertificate(*ca, "recovery-other", {"other.test"}, {}, made.wrong);
    return made;
  }();
  return certificates;
}

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new session_peer_test::ProtocolThreadEnvironment);

using session_peer_test::Has;

class SessionRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = testing_support::ProcessTestCertificates();
    ASSERT_TRUE(certs);
    ASSERT_TRUE(SharedPeerCertificates().ok);
    ASSERT_NE(0, mute.Port());
    ResetAll();
    for (std::string& domain : ServerAddressDefaults::Get().domains) domain = kDomain;
    ServerAddressManager::ResetForTesting();
    KeepLogUploadsOnLoopback();
    KeepDiscoveryOnLoopback();
    RepContext::ResetFactoryForTesting();
    RepContext::SetFactory(&factory);
    thread = RepSession::GetDefaultThread();
    network.SetFlags(kWiFi);
    delegate = RecordingDelegate();
    MakeManager({});
    AddCandidates();
  }

  void TearDown() override {
    manager->SetDelegate(nullptr);
    Access::Quiesce(manager.get());
    RunLoop::Main().RunUntilIdle();
    delegate.sessions.clear();
    delegate.onCall = nullptr;
    peer.Stop();
    EXPECT_TRUE(testing_support::RunOnLoop(thread, [] {}));
    EXPECT_TRUE(Drain());
    RepContext::ResetFactoryForTesting();
    ServerAddressDefaults::RestoreForTesting();
    ResetAll();
    Keep(std::move(manager));
  }

  static void Keep(SmartPointer<SessionManager> old) { session_peer_test::Keep(std::move(old)); }

  static void ResetAll() {
    NetworkDetector::ResetForTesting();
    ZEVManager::ResetForTesting();
    GDManager::ResetForTesting();
    LogManager::ResetForTesting();
    ServerAddressManager::ResetForTesting();
    FileSystem::Instance()->RemoveFile(ZEVManager::StoragePath());
  }

  // probes: the connectivity test's probe URLs (none: its verdict is a
  // failure, at once).
  void MakeManager(const std::vector<std::string>& probes) {
    if (manager) {
      manager->SetDelegate(nullptr);
      Access::Quiesce(manager.get());
      Keep(std::move(manager));
    }
    std::vector<InternetConnectivityTest::TestCase> cases;
    for (const std::string& url : probes) cases.push_back({url, "", ""});
    SessionManager::Dependencies deps;
    deps.connectivityTest = InternetConnectivityTest::Create(cases, true);
    manager = SessionManager::Create(std::move(deps));
    manager->SetDelegate(&delegate);
    manager->SetDeviceId("recovery-device");
    manager->SetCACertFile(certs->caCertDer);
    if (peer.Port() > 0) manager->SetDirectPort(static_cast<uint16_t>(peer.Port()));
  }

  // The registry's three candidates (no dispatch query is needed): the peer
  // on the direct port, the same port on an address nobody listens on, and
  // the mute listener.
  void AddCandidates() {
    ZEVManager::ZEVList list;
    int64_t now = WallClockMillis();
    for (const HostAddr& address : {HostAddr("127.0.0.1", ZEVManager::kPort), HostAddr("127.0.0.2", ZEVManager::kPort),
                                    HostAddr("127.0.0.3", mute.Port())}) {
      list.push_back(SmartPointer<ZEVManager::ZEVInfo>(new ZEVManager::ZEVInfo(address, "dc", now, now)));
    }
    ZEVManager::Instance()->AddZEV(list);
  }

  // The peer with a certificate the manager accepts (or serverCerts); the
  // direct port becomes its port.
  bool StartPeer(const testing_support::TestCertificates* serverCerts = nullptr) {
    if (!serverCerts) serverCerts = &SharedPeerCertificates().good;
    if (!peer.Start({"--handshake", "--tls-cert", serverCerts->serverChain, "--tls-key", serverCerts->serverKey})) {
      return false;
    }
    manager->SetDirectPort(static_cast<uint16_t>(peer.Port()));
    return true;
  }

  // Sends a command to the peer and waits until it has carried it out.
  bool Command(const std::string& json) { return session_peer_test::Command(peer, requests, json); }

  bool PeerEvent(const std::vector<std::string>& fragments) {
    return peer.WaitFor([&](const std::string& l) {
      for (const std::string& f : fragments) {
        if (!Has(l, f)) return false;
      }
      return true;
    });
  }

  // What the protocol thread was given has run, and what that posted to the
  // main thread too.
  bool Drain() { return session_peer_test::Drain(thread); }

  // Moves the fake clock on in steps, letting both threads run what became
  // due at each.
  void Advance(int64_t ms, int64_t step = 100) {
    while (ms > 0) {
      int64_t now = std::min(ms, step);
      clock.AdvanceMillis(now);
      ms -= now;
      ASSERT_TRUE(Drain());
    }
  }

  // On a time-out the session's log is shown, to tell where the road ended.
  bool Pump(const std::function<bool()>& predicate) {
    if (RunLoop::Main().RunUntil(predicate, std::chrono::milliseconds(kWaitMs))) return true;
    for (const std::string& line : ChannelLines("session")) ADD_FAILURE() << line;
    return false;
  }

  // PeerEvent while the main loop runs: for an event the manager's own
  // steps lead to.
  bool PumpUntilPeerEvent(const std::vector<std::string>& fragments) {
    // Each look reads what the peer has written by then.
    return Pump([&] { return peer.WaitForCount(fragments, 1, 10); });
  }

  // Moves the fake clock on in small steps until the peer has written an
  // event with the fragments (at most ten fake seconds).
  bool AdvanceUntilPeerEvent(const std::vector<std::string>& fragments) {
    for (int i = 0; i < 1000; ++i) {
      if (peer.WaitForCount(fragments, 1, 10)) return true;
      Advance(10, 10);
    }
    return PeerEvent(fragments);
  }

  HostAddr PeerAddress() const { return HostAddr(SockAddr(0x7F000001ul, static_cast<unsigned short>(peer.Port()))); }

  // Waits until the delegate has heard of the count-th ready session. The
  // winner left the registry for its used list: the test puts it back, as
  // the dispatch servers would keep the registry topped up.
  void WaitReady(size_t count) {
    ASSERT_TRUE(Pump([&] { return delegate.results.size() >= count; }));
    RunLoop::Main().RunUntilIdle();
    ASSERT_EQ(count, delegate.results.size());
    ASSERT_EQ(SessionManager::StateReady, manager->GetState());
    AddCandidates();
  }

  // Start to the first ready session.
  void ConnectFirst() {
    ASSERT_TRUE(StartPeer());
    ASSERT_TRUE(manager->Start());
    ASSERT_NO_FATAL_FAILURE(WaitReady(1));
  }

  void SetNetwork(uint32_t flags) {
    network.SetFlags(flags);
    network.Notify();
    RunLoop::Main().RunUntilIdle();
  }

  std::vector<std::string> ChannelLines(const std::string& channel) const {
    std::vector<std::string> out;
    const std::string marker = "[" + channel + "] ";
    for (const std::string& line : capture.Lines()) {
      size_t at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }
  bool Logged(const std::string& text) const { return CountLogged(text) > 0; }
  // A timed line: its text follows the object and the time.
  bool LoggedEnding(const std::string& text) const {
    for (const std::string& line : ChannelLines("session")) {
      if (line.size() > text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    }
    return false;
  }
  size_t CountLogged(const std::string& text) const {
    std::vector<std::string> lines = ChannelLines("session");
    return std::count(lines.begin(), lines.end(), text);
  }
  size_t Calls(const std::string& call) const {
    return std::count(delegate.calls.begin(), delegate.calls.end(), call);
  }

  testing_support::FakeClock clock;
  testing_support::FakeReachabilityNetwork network;
  testing_support::LogCapture capture;
  const testing_support::TestCertificates* certs = nullptr;
  RepContextClientFactory factory;
  SocketThread* thread = nullptr;
  testing_support::RenderPeerProcess peer;
  testing_support::MuteListener mute{"127.0.0.3"};
  int requests = 0;
  RecordingDelegate delegate;
  SmartPointer<SessionManager> manager;
};

TEST_F(SessionRecoveryTest, FirstRaceReachesReadyAndTellsSuccessBeforeFullProgress) {
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  EXPECT_EQ(std::vector<SessionManager::Result>{SessionManager::ResultFirstConnection}, delegate.results);
  // The peer won; the mute listener was still in play and was shut down,
  // and both losers went back to the registry.
  EXPECT_TRUE(LoggedEnding("Connecting socket success"));
  EXPECT_TRUE(LoggedEnding("Connecting socket cancel"));
  EXPECT_TRUE(Logged("Return not used ZEV"));
  EXPECT_EQ(PeerAddress(), manager->GetConnectedZEVAddr());
  std::vector<float> expected = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.8f, 1.0f};
  EXPECT_EQ(expected, delegate.progressValues);
  auto success = std::find(delegate.calls.begin(), delegate.calls.end(), "success") - delegate.calls.begin();
  auto full = std::find(delegate.calls.begin(), delegate.calls.end(), "progress 1.0") - delegate.calls.begin();
  EXPECT_LT(success, full);

  for (const char* line : {"Start RepSession connect", "RepSession set state to STATE_SEND_REQUEST",
                           "RepSession set state to STATE_WAIT_ACK", "RepSession connect success (0)",
                           "Done with first connection"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_TRUE(Logged("Keep the reconnected ZEV: " + PeerAddress().ToString()));
  EXPECT_EQ(PeerAddress(), Access::GetReconnectAddr(manager.get()));
  EXPECT_EQ(16u, Access::GetSessionKey(manager.get()).size());
  ASSERT_EQ(1u, delegate.sessions.size());
  EXPECT_EQ(Access::GetSession(manager.get()), delegate.sessions[0]);
  EXPECT_EQ(RepSession::STATE_CONNECTED, delegate.sessions[0]->GetSessionState());

  // The peer read the device id, no session to resume, and no options on
  // the first connection.
  EXPECT_TRUE(PeerEvent({"\"event\":\"handshake_request\"", "\"first_option\":false", "\"second_option\":false",
                         "\"session_id\":\"00000000000000000000000000000000\"",
                         "\"client_name\":\"recovery-device\""}));
  EXPECT_TRUE(PeerEvent({"\"event\":\"session\"", "\"outcome\":\"new\""}));

  // One connect record and one user-connect record, both successful.
  LogManager::FlushForTesting();
  size_t connects = 0, userConnects = 0;
  for (const std::string& line : ChannelLines("log")) {
    if (Has(line, "LogZEVConnect?") && Has(line, "&ip=" + PeerAddress().ToString() + "&ok=1")) ++connects;
    if (Has(line, "LogUserConnect?") && Has(line, "&ok=1")) ++userConnects;
  }
  EXPECT_EQ(1u, connects);
  EXPECT_EQ(1u, userConnects);

  // The saved logs go out 15 s after the ready state, the older ones 60 s
  // after the start.
  Advance(SessionManager::kSendLastLogDelayMs, 1000);
  std::vector<std::string> log = ChannelLines("log");
  EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const std::string& l) { return Has(l, "SendSavedLogs(current"); }));
  EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const std::string& l) { return Has(l, "SendSavedLogs(saved"); }));
}

// The peer stops answering: the session reports the heartbeat lost, and 30 s
// later the manager abandons it and connects afresh; a heartbeat that comes
// back in time cancels the abort.
TEST_F(SessionRecoveryTest, HeartbeatLostAbortsAfterThirtySecondsUnlessItRecovers) {
  struct {
    const char* name;
    bool recovers;
  } cases[] = {{"silent peer", false}, {"peer speaks again after 20 s", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    capture.Clear();
    ASSERT_NO_FATAL_FAILURE(ConnectFirst());
    SmartPointer<RepSessionClient> first = Access::GetSession(manager.get());
    ASSERT_TRUE(Command("{\"cmd\":\"config\",\"acks\":\"piggyback\",\"auto_alive\":false}"));

    // Probe after 6 s of silence, loss 10 s later.
    Advance(SessionManager::kHeartbeatTestMs + SessionManager::kHeartbeatLostMs - 200);
    EXPECT_EQ(0u, Calls("heartbeat-lost"));
    Advance(400);
    ASSERT_EQ(1u, Calls("heartbeat-lost"));
    EXPECT_TRUE(Logged("RepSession report connection heartbeat lost"));
    EXPECT_TRUE(first->IsHeartbeatLost());

    if (c.recovers) {
      Advance(20000, 1000);
      ASSERT_TRUE(Command("{\"cmd\":\"config\",\"auto_alive\":true}"));
      ASSERT_TRUE(Command("{\"cmd\":\"heartbeat\",\"value\":7}"));
      ASSERT_TRUE(Pump([&] { return Calls("heartbeat-recovered") == 1; }));
      EXPECT_TRUE(Logged("RepSession report connection heartbeat recovered"));
      Advance(20000, 1000);
      EXPECT_FALSE(Logged("Heartbeat lost exceed 30 seconds, abort connection."));
      EXPECT_EQ(SessionManager::StateReady, manager->GetState());
      EXPECT_EQ(first, Access::GetSession(manager.get()));
      continue;
    }

    // What the manager held when it told the loss.
    bool sessionAtLoss = true;
    std::string keyAtLoss = "unset";
    delegate.onCall = [&](const std::string& call) {
      if (call != "lost") return;
      sessionAtLoss = Access::GetSession(manager.get()) != nullptr;
      keyAtLoss = Access::GetSessionKey(manager.get());
    };
    // The abort is due 30 s after the report, which came within the last
    // step.
    Advance(SessionManager::kHeartbeatLostAbortMs - 400, 1000);
    EXPECT_FALSE(Logged("Heartbeat lost exceed 30 seconds, abort connection."));
    EXPECT_EQ(SessionManager::StateReady, manager->GetState());
    Advance(400);
    EXPECT_TRUE(Logged("Heartbeat lost exceed 30 seconds, abort connection."));
    EXPECT_TRUE(Logged("Goto StateNetworkLost"));
    EXPECT_EQ(1u, Calls("lost"));
    EXPECT_FALSE(sessionAtLoss);
    EXPECT_TRUE(keyAtLoss.empty());
    // Given up in order: a server that stopped answering leaves the
    // disconnect message behind unacknowledged packets, so the protocol's
    // graceful time-out ends the connection; the manager keeps the session
    // until then, and not after.
    EXPECT_TRUE(AdvanceUntilPeerEvent({"\"event\":\"closed\"", "\"conn\":1"}));
    ASSERT_TRUE(Pump([&] { return Access::ClosingSessions(manager.get()) == 0; }));

    ASSERT_NO_FATAL_FAILURE(WaitReady(2));
    // A fresh connect, not a reconnect to the abandoned server.
    EXPECT_EQ(2u, CountLogged("Goto StateConnectZEV"));
    EXPECT_FALSE(Logged("Goto StateReconnectZEV"));
    EXPECT_EQ(SessionManager::ResultNewConnection, delegate.results.back());
    EXPECT_NE(first, Access::GetSession(manager.get()));
    EXPECT_EQ(2u, CountLogged("Start RepSession connect"));
    EXPECT_TRUE(PeerEvent({"\"event\":\"handshake_request\"", "\"conn\":2", "\"first_option\":false",
                           "\"second_option\":true", "\"session_id\":\"00000000000000000000000000000000\""}));
    std::vector<float> lostProgress(delegate.progressValues.begin() + 8, delegate.progressValues.end());
    std::vector<float> expected = {0.8f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.8f, 1.0f};
    EXPECT_EQ(expected, lostProgress);
  }
}

// A connection lost soon after the return from the background: a session
// left unused for up to 30 minutes is resumed on the same server, one left
// longer is discarded for a fresh one.
TEST_F(SessionRecoveryTest, LossAfterTheBackgroundResumesOnlyWithinThirtyMinutes) {
  struct {
    int minutes;
    bool resumed;
  } cases[] = {{29, true}, {31, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    TearDown();
    SetUp();
    capture.Clear();
    ASSERT_NO_FATAL_FAILURE(ConnectFirst());
    SmartPointer<RepSessionClient> first = Access::GetSession(manager.get());
    const std::string key = Access::GetSessionKey(manager.get());

    manager->AppBecomeBackground();
    EXPECT_TRUE(Logged("App becomes background"));
    EXPECT_TRUE(Logged("Suspend session. new suspend count = 1. update context."));
    Advance(int64_t{c.minutes} * kMinuteMs, 5000);
    // Candidates the registry would hold by then.
    AddCandidates();
    manager->AppBecomeForeground();
    EXPECT_TRUE(Logged("Implicit resume success"));
    Advance(1000);

    ASSERT_TRUE(Command("{\"cmd\":\"close\"}"));
    ASSERT_TRUE(Pump([&] { return Calls("will-be-lost") == 1; }));
    RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(1u, Calls("lost"));
    const std::string discard =
        "Last session is not used for " + std::to_string(c.minutes) + " minutes, discard it.";
    EXPECT_EQ(!c.resumed, Logged(discard));
    EXPECT_EQ(c.resumed, Logged("Goto StateReconnectZEV"));
    EXPECT_EQ(c.resumed ? 1u : 2u, CountLogged("Goto StateConnectZEV"));

    ASSERT_NO_FATAL_FAILURE(WaitReady(2));
    if (c.resumed) {
      EXPECT_EQ(SessionManager::ResultResumedConnection, delegate.results.back());
      EXPECT_EQ(first, Access::GetSession(manager.get()));
      EXPECT_TRUE(Logged("Start RepSession reconnect"));
      EXPECT_TRUE(Logged("RepSession connect success (1)"));
      EXPECT_TRUE(PeerEvent({"\"event\":\"session\"", "\"conn\":2", "\"outcome\":\"resumed\""}));
      EXPECT_EQ(key, Access::GetSessionKey(manager.get()));
    } else {
      EXPECT_EQ(SessionManager::ResultNewConnection, delegate.results.back());
      EXPECT_NE(first, Access::GetSession(manager.get()));
      EXPECT_TRUE(PeerEvent({"\"event\":\"handshake_request\"", "\"conn\":2",
                             "\"session_id\":\"00000000000000000000000000000000\""}));
      EXPECT_NE(key, Access::GetSessionKey(manager.get()));
    }
  }
}

// Network changes while ready: a change of the kind of network since the
// attempt began, its loss, or any change while the heartbeat is lost
// disconnects at once and connects again to the kept server; otherwise the
// session stays. A change during the handshake (held by the peer until the
// test lets it reply) leaves the attempt's kind as it was.
TEST_F(SessionRecoveryTest, NetworkChangeWhileReady) {
  struct {
    const char* name;
    uint32_t from;
    uint32_t duringHandshake;  // kNone: no change
    bool heartbeatLost;
    uint32_t to;
    const char* line;
    bool disconnects;
  } cases[] = {
      {"Wi-Fi to data", kWiFi, kNone, false, kData,
       "Immediately reconnect ZEV when WiFi is lost and fallback to data network.", true},
      {"network lost", kWiFi, kNone, false, kNone, "NetworkDetector report network lost", true},
      {"data to Wi-Fi", kData, kNone, false, kWiFi, "Immediately reconnect ZEV when WiFi is available.", true},
      {"back to the attempt's kind", kWiFi, kData, false, kWiFi,
       "NetworkDetector report network changed but no hearbeat lost report.", false},
      {"back to the attempt's kind, heartbeat lost", kWiFi, kData, true, kWiFi,
       "NetworkDetector report network changed and heartbeat is lost.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    capture.Clear();
    SetNetwork(c.from);
    ASSERT_TRUE(StartPeer());
    if (c.duringHandshake != kNone) {
      ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_auto\":false}"));
    }
    ASSERT_TRUE(manager->Start());
    if (c.duringHandshake != kNone) {
      ASSERT_TRUE(PumpUntilPeerEvent({"\"event\":\"handshake_request\"", "\"conn\":1"}));
      SetNetwork(c.duringHandshake);
      EXPECT_TRUE(Logged("Network changed during connecting ZEV."));
      ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_auto\":true}"));
      ASSERT_TRUE(Command("{\"cmd\":\"handshake_reply\"}"));
    }
    ASSERT_NO_FATAL_FAILURE(WaitReady(1));
    SmartPointer<RepSessionClient> first = Access::GetSession(manager.get());
    if (c.heartbeatLost) {
      ASSERT_TRUE(Command("{\"cmd\":\"config\",\"acks\":\"piggyback\",\"auto_alive\":false}"));
      Advance(SessionManager::kHeartbeatTestMs + SessionManager::kHeartbeatLostMs);
      ASSERT_EQ(1u, Calls("heartbeat-lost"));
    }
    SetNetwork(c.to);
    EXPECT_TRUE(Logged(c.line));
    if (!c.disconnects) {
      EXPECT_EQ(SessionManager::StateReady, manager->GetState());
      EXPECT_EQ(RepSession::STATE_CONNECTED, first->GetSessionState());
      continue;
    }
    EXPECT_TRUE(Logged("Disconnect session"));
    // On a slow machine the orderly disconnect may already be over.
    EXPECT_TRUE(manager->GetState() == SessionManager::StateDisconnectZEV || LoggedEnding("Session disconnected"));
    // The orderly disconnect goes out with the next replication batch.
    for (int i = 0; i < 100 && !Logged("Goto StateNetworkLost"); ++i) Advance(10, 10);
    ASSERT_TRUE(Logged("Goto StateNetworkLost"));
    EXPECT_TRUE(LoggedEnding("Session disconnected"));
    EXPECT_EQ(1u, Calls("lost"));
    EXPECT_TRUE(PeerEvent({"\"event\":\"closed\"", "\"conn\":1"}));
    // The session is kept for the next handshake with the same server.
    EXPECT_EQ(first, Access::GetSession(manager.get()));
    if (c.to == kNone) {
      EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());
      SetNetwork(kWiFi);
    }
    EXPECT_TRUE(Logged("Goto StateReconnectZEV"));
    ASSERT_NO_FATAL_FAILURE(WaitReady(2));
    EXPECT_EQ(first, Access::GetSession(manager.get()));
    EXPECT_TRUE(Logged("Start RepSession reconnect"));
  }
}

TEST_F(SessionRecoveryTest, NetworkLostWhileConnectingStartsOver) {
  struct {
    SessionManager::State state;
    uint32_t flags;
    const char* line;
    bool startsOver;
  } cases[] = {
      {SessionManager::StateConnectZEV, kNone, "Network become not available during connecting ZEV, restart flow.", true},
      {SessionManager::StateHandshakeZEV, kData, "Network changed during connecting ZEV.", false},
      {SessionManager::StateReconnectZEV, kNone, "Network become not available during connecting ZEV, restart flow.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SessionManager::StateToText(c.state));
    capture.Clear();
    Access::SetState(manager.get(), c.state);
    SetNetwork(c.flags);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(c.startsOver, Logged("Goto StateWaitNetworkReady"));
    Access::Quiesce(manager.get());
    RunLoop::Main().RunUntilIdle();
  }
}

// Suspensions nest: the heartbeat stays off until the last Resume, runs at
// (2000, 6000) for 10 s after it, then at (6000, 10000) again.
TEST_F(SessionRecoveryTest, NestedSuspendAndResumeDriveTheHeartbeat) {
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"acks\":\"piggyback\",\"auto_alive\":false}"));
  EXPECT_TRUE(manager->Suspend());
  EXPECT_TRUE(manager->Suspend());
  EXPECT_TRUE(manager->Resume());
  for (const char* line : {"Suspend session. new suspend count = 1. update context.",
                           "Suspend session. new suspend count = 2. update context.",
                           "Resume session. new suspend count = 1. update context."}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  // Still suspended: a silent peer goes unnoticed.
  Advance(60000, 500);
  EXPECT_TRUE(PeerEvent({"\"event\":\"message\"", "\"kind\":254,", "\"on\":true"}));
  EXPECT_EQ(0u, Calls("heartbeat-lost"));

  EXPECT_TRUE(manager->Resume());
  EXPECT_TRUE(Logged("Resume session. new suspend count = 0. update context."));
  // Probe after 2 s, loss 6 s later.
  Advance(2000 + 6000 - 200);
  EXPECT_TRUE(PeerEvent({"\"event\":\"message\"", "\"kind\":254,", "\"on\":false"}));
  EXPECT_EQ(0u, Calls("heartbeat-lost"));
  Advance(200);
  ASSERT_EQ(1u, Calls("heartbeat-lost"));
  ASSERT_TRUE(Command("{\"cmd\":\"heartbeat\",\"value\":9}"));
  ASSERT_TRUE(Pump([&] { return Calls("heartbeat-recovered") == 1; }));

  // From 10 s after the resume the slower setting holds: the next loss of a
  // silent peer comes no sooner than 6 + 10 s after that, where the faster
  // one would have reported it by 18 s after the resume.
  Advance(20000 - 8000 - 100);
  EXPECT_EQ(1u, Calls("heartbeat-lost"));
  Advance(20000, 500);
  EXPECT_EQ(2u, Calls("heartbeat-lost"));
}

TEST_F(SessionRecoveryTest, ResumeWithoutSuspendAndTheWaitForTheLastResume) {
  EXPECT_FALSE(manager->Resume());
  EXPECT_TRUE(Logged("Resume connection but not suspended."));
  manager->AppBecomeForeground();
  EXPECT_TRUE(Logged("Implicit resume failed"));
  EXPECT_EQ(0, Access::GetSuspendCount(manager.get()));

  // A network that comes while suspended twice waits for the second Resume.
  SetNetwork(kNone);
  EXPECT_TRUE(manager->Suspend());
  manager->AppBecomeBackground();
  EXPECT_TRUE(Logged("Suspend session. new suspend count = 2"));
  EXPECT_TRUE(Logged("User leave app before connection complete."));
  ASSERT_TRUE(manager->Start());
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());
  SetNetwork(kWiFi);
  EXPECT_EQ(SessionManager::StateWaitClientResumed, manager->GetState());
  EXPECT_TRUE(manager->Resume());
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(SessionManager::StateWaitClientResumed, manager->GetState());
  EXPECT_FALSE(Logged("Start connection setup process after resume session."));
  manager->AppBecomeForeground();
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(Logged("Start connection setup process after resume session."));
  EXPECT_TRUE(Logged("Goto StateQueryGD"));
}

// After each ready state the manager tops the registry up from the dispatch
// servers 5 s on while it holds 5 servers or fewer, and 10 s on asks the
// address server when the last refresh is a day old or unknown; both go to
// the service peer over loopback. A full registry and a fresh refresh ask
// nothing.
TEST_F(SessionRecoveryTest, AfterReadyTheRegistryIsToppedUpAndTheAddressesCheckedWhenDue) {
  testing_support::TempDir scriptDir;
  const std::string script = scriptDir.path() + "/script.json";
  ASSERT_TRUE(testing_support::WriteTextFile(script, "{}"));
  testing_support::ServicePeer service;
  ASSERT_TRUE(service.Start({"gd=127.0.0.1/dispatch/tls", "address=127.0.0.1/address/tls"}, certs->serverCert,
                            certs->serverKey, script));
  for (auto& table : ServerAddressDefaults::Get().builtIn) {
    table[ServerAddressManager::kDispatchServer] = {service.HostPort("gd")};
    table[ServerAddressManager::kPointerServer] = {service.HostPort("address")};
  }
  ServerAddressManager::ResetForTesting();
  FileSystem* files = FileSystem::Instance();
  const FileSystem::PathString refreshFile =
      files->GetSystemDirectory(FileSystem::kApplicationSupportDirectory).Append(SessionManager::kAddressRefreshFileName);
  files->RemoveFile(refreshFile);
  auto requests = [&](const std::string& role) {
    std::vector<std::string> lines = service.Requests();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return Has(l, "\"role\": \"" + role + "\""); });
  };
  const std::string preload = "After connected, remains ZEV count = 3. Preload more ZEV addr from GD.";
  const std::string check = "After connected, check server address update.";

  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  Advance(SessionManager::kPreloadZEVAddrDelayMs - 100);
  EXPECT_FALSE(Logged(preload));
  Advance(100);
  EXPECT_TRUE(Logged(preload));
  ASSERT_TRUE(Pump([&] { return requests("dispatch") == 1; }));
  Advance(SessionManager::kCheckServerAddressesDelayMs - SessionManager::kPreloadZEVAddrDelayMs - 100);
  EXPECT_FALSE(Logged(check));
  Advance(100);
  EXPECT_TRUE(Logged(check));
  ASSERT_TRUE(Pump([&] { return requests("address") == 1; }));
  ASSERT_TRUE(Pump([&] {
    const std::vector<std::string> lines = ChannelLines("session");
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return Has(l, "Server address update result: "); });
  }));

  // The next ready state, with six servers in the registry and the list
  // refreshed an hour ago, asks neither.
  ASSERT_TRUE(files->SaveToFile(refreshFile, std::to_string(WallClockMillis() / 1000 - 3600)));
  EXPECT_TRUE(manager->Restart());
  ASSERT_NO_FATAL_FAILURE(WaitReady(2));
  ZEVManager::ZEVList more;
  const int64_t now = WallClockMillis();
  for (const char* address : {"127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    more.push_back(SmartPointer<ZEVManager::ZEVInfo>(
        new ZEVManager::ZEVInfo(HostAddr(address, ZEVManager::kPort), "dc", now, now)));
  }
  ZEVManager::Instance()->AddZEV(more);
  Advance(SessionManager::kCheckServerAddressesDelayMs + 1000, 500);
  EXPECT_EQ(1u, CountLogged(preload));
  EXPECT_EQ(1u, CountLogged(check));
  EXPECT_EQ(1, requests("dispatch"));
  EXPECT_EQ(1, requests("address"));
}

TEST_F(SessionRecoveryTest, RestartWhileReadyAbandonsTheSessionAndConnectsAfresh) {
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  SmartPointer<RepSessionClient> first = Access::GetSession(manager.get());
  EXPECT_TRUE(manager->Suspend());
  EXPECT_TRUE(manager->Restart());
  EXPECT_TRUE(Logged("Restart() in state:StateReady"));
  EXPECT_FALSE(Access::GetSession(manager.get()));
  EXPECT_EQ(0, Access::GetSuspendCount(manager.get()));
  EXPECT_TRUE(Access::GetSessionKey(manager.get()).empty());
  // In order: the disconnect message (reason -1100) goes out with the next
  // replication batch, then the connection closes; the manager keeps the
  // session until then.
  EXPECT_EQ(1u, Access::ClosingSessions(manager.get()));
  EXPECT_TRUE(AdvanceUntilPeerEvent({"\"event\":\"message\"", "\"conn\":1", "\"kind\":255", "\"reason\":-1100"}));
  EXPECT_TRUE(AdvanceUntilPeerEvent({"\"event\":\"closed\"", "\"conn\":1"}));
  ASSERT_TRUE(Pump([&] { return Access::ClosingSessions(manager.get()) == 0; }));
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(Logged("Goto StateNetworkLost"));
  EXPECT_EQ(2u, CountLogged("Goto StateConnectZEV"));
  ASSERT_NO_FATAL_FAILURE(WaitReady(2));
  EXPECT_EQ(SessionManager::ResultNewConnection, delegate.results.back());
  EXPECT_NE(first, Access::GetSession(manager.get()));
}

TEST_F(SessionRecoveryTest, RestartElsewhereStartsOverOnceAndDropsLateWork) {
  SetNetwork(kNone);
  ASSERT_TRUE(manager->Start());
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(manager->Suspend());
  Access::GotoState(manager.get(), SessionManager::StateQueryGD);  // late work, posted before
  EXPECT_TRUE(manager->Restart());
  EXPECT_TRUE(manager->Restart());
  EXPECT_EQ(SessionManager::StateRestarting, manager->GetState());
  EXPECT_EQ(0, Access::GetSuspendCount(manager.get()));
  EXPECT_TRUE(Logged("Restart() in state:StateWaitNetworkReady"));
  EXPECT_TRUE(Logged("Restart() in state:StateRestarting"));
  RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(Logged("Goto StateQueryGD"));
  EXPECT_EQ(2u, CountLogged("Goto StateWaitNetworkReady"));
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());
}

// A refused handshake is a handshake error and a connect failure; a dropped
// one to the kept server is retried on it three times, and the fourth
// forgets it and counts a connect failure. Each retry follows its error at
// once; the peer holds every handshake until the test has seen it.
TEST_F(SessionRecoveryTest, HandshakeFailuresAndRetriesOnTheKeptServer) {
  ASSERT_TRUE(StartPeer());
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_status\":-2}"));
  // The next attempt, posted after the error, meets a server that accepts.
  int failCountAtError = -1;
  delegate.onCall = [&](const std::string& call) {
    if (call != "error ErrorZEVHandshakeError" || failCountAtError >= 0) return;
    failCountAtError = Access::GetConnectFailCount(manager.get());
    EXPECT_TRUE(Command("{\"cmd\":\"config\",\"handshake_status\":null}"));
    AddCandidates();
  };
  ASSERT_TRUE(manager->Start());
  ASSERT_NO_FATAL_FAILURE(WaitReady(1));
  EXPECT_EQ(1u, Calls("error ErrorZEVHandshakeError"));
  EXPECT_EQ(1, failCountAtError);
  EXPECT_TRUE(Logged("RepSession connect failed ERROR_STATE_RESPONSE_GENERIC_ERROR(-2)"));
  LogManager::FlushForTesting();
  std::vector<std::string> log = ChannelLines("log");
  EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const std::string& l) {
              return Has(l, "LogZEVConnect?") && Has(l, "&ok=0") &&
                     Has(l, "&err=Session:ERROR_STATE_RESPONSE_GENERIC_ERROR;Socket:-2");
            }));
  // The good session, the first one ready, is kept; then it is lost.
  EXPECT_EQ(2u, CountLogged("Goto StateConnectZEV"));
  EXPECT_EQ(SessionManager::ResultFirstConnection, delegate.results.back());
  ASSERT_TRUE(Command("{\"cmd\":\"config\",\"handshake_auto\":false}"));
  ASSERT_TRUE(Command("{\"cmd\":\"close\"}"));
  ASSERT_TRUE(Pump([&] { return Logged("Goto StateReconnectZEV"); }));

  // The kept server drops four handshakes in a row.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string conn = "\"conn\":" + std::to_string(attempt + 2);
    size_t errors = Calls("error ErrorZEVConnectError");
    ASSERT_TRUE(PumpUntilPeerEvent({"\"event\":\"handshake_request\"", conn, "\"resume_requested\":true"}));
    ASSERT_TRUE(Command("{\"cmd\":\"close\",\"now\":true}"));
    ASSERT_TRUE(Pump([&] { return Calls("error ErrorZEVConnectError") > errors; }));
    RunLoop::Main().RunUntilIdle();
    if (attempt <= 3) {
      EXPECT_EQ(PeerAddress(), Access::GetReconnectAddr(manager.get()));
      EXPECT_EQ(static_cast<size_t>(attempt + 1), CountLogged("Goto StateReconnectZEV"));
      EXPECT_EQ(1, Access::GetConnectFailCount(manager.get()));
    } else {
      EXPECT_TRUE(Logged("Do not reconnect last ZEV because too many handshake failed"));
      EXPECT_TRUE(Access::GetReconnectAddr(manager.get()).IsEmpty());
      EXPECT_EQ(2, Access::GetConnectFailCount(manager.get()));
      EXPECT_EQ(3u, CountLogged("Goto StateConnectZEV"));
    }
  }
}

// Going on past a certificate the check refused trusts that one certificate
// for the next connection: the user is asked once, and the session it
// carries reaches the ready state without a second question. A resumption
// on a later connection asks again.
TEST_F(SessionRecoveryTest, ProceedingPastARefusedCertificateAsksOnceAndAResumptionAsksAgain) {
  // A passing connectivity verdict: the refusal is reported as what it is.
  testing_support::ServicePeer probe;
  ASSERT_TRUE(probe.Start({"probe=127.0.0.1/probe"}));
  MakeManager({"http://" + probe.HostPort("probe") + "/"});
  ASSERT_TRUE(StartPeer(&SharedPeerCertificates().wrong));
  manager->SetStaticZEVAddr(PeerAddress());
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(Pump([&] { return Calls("insecure") == 1; }));
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(1u, Calls("error ErrorZEVCertificateError"));
  ASSERT_EQ(SessionManager::StateConfirmInsecureConnection, manager->GetState());

  ASSERT_TRUE(manager->ProceedInsecureConnection(true));
  ASSERT_NO_FATAL_FAILURE(WaitReady(1));
  EXPECT_EQ(SessionManager::ResultFirstConnection, delegate.results.back());
  EXPECT_EQ(1u, Calls("insecure"));
  EXPECT_TRUE(Logged("RepSession insecure connect success (0) [" + PeerAddress().ToString() + "]"));
  EXPECT_TRUE(Logged("The user accepted this server's certificate before the connect; not asked again."));

  // The connection drops; the resumption meets the same certificate, which
  // is no longer trusted.
  ASSERT_TRUE(Command("{\"cmd\":\"close\"}"));
  ASSERT_TRUE(Pump([&] { return Calls("insecure") == 2; }));
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(2u, Calls("error ErrorZEVCertificateError"));
  EXPECT_EQ(1u, delegate.results.size());
  EXPECT_EQ(SessionManager::StateConfirmInsecureConnection, manager->GetState());
}

// A session made while profiling is on counts its traffic and probes for
// round trips every second.
TEST_F(SessionRecoveryTest, ProfilingReachesTheSession) {
  manager->EnableNetworkProfile(true);
  manager->EnableRoundTripTimeProfile(true);
  ASSERT_NO_FATAL_FAILURE(ConnectFirst());
  ASSERT_TRUE(Command("{\"cmd\":\"create\",\"id\":2147483649,\"priority\":0,\"type\":1001}"));
  Advance(SessionManager::kRoundTripTestIntervalMs + 100);
  EXPECT_TRUE(peer.WaitForCount({"\"event\":\"message\"", "\"kind\":240,"}, 1));
  ASSERT_TRUE(Pump([&] {
    unsigned long sent = 0, received = 0;
    manager->GetNetworkIOBytes(&sent, &received);
    return sent > 0 && received > 0;
  }));
  // Switched off, the session's probes stop.
  manager->EnableRoundTripTimeProfile(false);
  ASSERT_TRUE(Drain());
  size_t probes = peer.LinesWith({"\"event\":\"message\"", "\"kind\":240,"}).size();
  Advance(3000);
  ASSERT_TRUE(Command("{\"cmd\":\"report\"}"));
  EXPECT_EQ(probes, peer.LinesWith({"\"event\":\"message\"", "\"kind\":240,"}).size());
}

}  // namespace
}  // namespace quorvex
