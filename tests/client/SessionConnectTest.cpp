// The session manager's road from a network to one secured candidate, and
// what it does when candidates or dispatch servers fail.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "client/session/ConnectionBlockedReporter.h"
#include "client/session/GDManager.h"
#include "client/session/GDQuery.h"
#include "client/session/InternetConnectivityTest.h"
#include "client/session/LogManager.h"
#include "client/session/NetworkDetector.h"
#include "client/session/SessionManager.h"
#include "client/session/ZEVManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/HostResolver.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeHostResolverBackend.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/ServicePeer.h"
#include "testing/process/ChildProcess.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/LoopbackServer.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/servers/Tinyproxy.h"
#include "tests/brindle/TunnelTestSupport.h"
#include "tests/client/LoopbackUploads.h"

namespace quorvex {

// Drives a real session manager over loopback sockets and checks, from its log lines, its state
// and the calls its delegate receives, which server it reached or which failure it reported. The
// access class below opens the manager's private counters, race and timers to the tests. The
// fixture replaces clock, reachability and log with fakes, resets the process-wide managers around
// each test, and leaves timers to move only through Advance(). A usual test fills the registry,
// calls MakeManager(), sets options, brings the network up, calls Start() and then waits for a log
// line. Tests with several rows call TearDown() and SetUp() themselves, so a row starts as a test
// does.
class SessionConnectTestAccess {
 public:
  static void SetConnectFailCount(SessionManager* m, int n) { m->m_retry.SetConnectFailCount(n); }
  static int ConnectFailCount(SessionManager* m) { return m->m_retry.ConnectFailCount(); }
  static int GDFailCount(SessionManager* m) { return m->m_retry.DispatchFailures(); }
  static void SetReconnectAddr(SessionManager* m, const HostAddr& a) { m->m_handoff.SetReconnectAddr(a); }
  static void IncreaseConnectFailCount(SessionManager* m) { m->IncreaseConnectFailCount(); }
  // The manager argument is not used: whether a refresh is due is a static question to the retry
  // policy, answered from the saved refresh time rather than from one manager's fields.
  static bool AddressRefreshDue(SessionManager*) { return SessionRetryPolicy::AddressRefreshDue(); }
  static void DoPreloadZEVAddr(SessionManager* m) { m->DoPreloadZEVAddr(); }
  static int Weight(long code) { return SessionCandidateRace::ErrorWeight(code); }
  static SessionManager::Error MapConnectError(long code) { return SessionManager::MapConnectError(code); }
  static SmartPointer<SocketStream> WinningStream(SessionManager* m) { return m->m_race.WinningStream(); }
  static SmartPointer<SecureSocketStreamMac> WinningTls(SessionManager* m) { return m->m_race.WinningTlsStream(); }
  // Stops what could still call back once a test is over: candidates, timers, the session if there
  // is one, and the connectivity test. The state is assigned directly at the end, after all the
  // cancelling, so whatever the earlier calls did to it is overwritten.
  static void Quiesce(SessionManager* m) {
    m->AbortCandidates("test over");
    m->m_networkReadyTimeout.Cancel();
    m->m_sendLastLog.Cancel();
    m->m_sendCurrentLog.Cancel();
    m->m_preloadZEVAddr.Cancel();
    m->m_checkServerAddresses.Cancel();
    m->m_handoff.HeartbeatLostTimeout().Cancel();
    m->m_handoff.RestoreHeartbeat().Cancel();
    m->m_handoff.DisconnectTimeout().Cancel();
    if (SmartPointer<RepSessionClient> session = m->DropSession()) session->Disconnect(false, false);
    m->m_connectivityTest->CancelWait();
    m->m_connectivityTest->CancelTest();
    m->m_state = SessionManager::StateRestarting;
  }
};

namespace {

using platform::RunLoop;
using Access = SessionConnectTestAccess;
using namespace std::chrono_literals;

// NetworkUp() hands these flags to the fake network, and the session log then says "using WiFi".
// The test that loses the network passes 0 instead.
constexpr uint32_t kWiFi = 0x2;
// SetUp() puts this in place of each default domain, and the good certificate is made for
// "*.zev.test". A one-label host such as gd0.zev.test is therefore covered by that certificate.
constexpr const char* kDomain = "zev.test";

// A loopback listener the test drives by hand: it accepts one connection and
// reads what the client says, each wait bounded.
class HandListener {
 public:
  // The member initialisers run before this body, so the descriptor and the port stored here are
  // not overwritten by their -1 and 0. A port still 0 means there is no listener, which the test
  // checks before using it.
  HandListener() { m_fd = testing_support::LoopbackServer::ListenOnLoopback(4, m_port); }
  ~HandListener() {
    if (m_accepted >= 0) close(m_accepted);
    if (m_fd >= 0) close(m_fd);
  }
  unsigned short Port() const { return m_port; }
  bool Accept() {
    // A listening socket polls readable once a connection is pending, so the accept below does not
    // block, and a client that never comes ends in false after the wait.
    if (!Readable(m_fd)) return false;
    m_accepted = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return m_accepted >= 0;
  }
  // The first byte the client sent, or -1.
  int FirstByte() {
    uint8_t byte = 0;
    // The byte is widened to int, so values 0 to 255 stay distinct from -1. A connection closed
    // before it sent anything gives 0 from recv and so also -1.
    return Readable(m_accepted) && recv(m_accepted, &byte, 1, 0) == 1 ? byte : -1;
  }
  // True once the client has closed its end.
  bool ClosedByClient() {
    uint8_t block[4096];
    // Whatever the client sent earlier has to be read off first, since the end of the stream is
    // only seen after it. The time limit applies to each wait, not to the whole loop.
    while (Readable(m_accepted)) {
      ssize_t n = recv(m_accepted, block, sizeof block, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as the
      // client having gone.
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  static bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // The descriptor is checked first because poll ignores negative ones and would sit out the
    // full 60 seconds. A hang-up or an error also makes poll return 1, and the following recv then
    // tells which it was.
    return fd >= 0 && poll(&entry, 1, 60000) == 1;
  }
  int m_fd = -1;
  int m_accepted = -1;
  unsigned short m_port = 0;
};

// A session line without the object and time of a timed line.
std::string Narrated(const std::string& line) {
  if (line.empty() || line[0] != '{') return line;
  size_t bar = line.find("| ");
  // Skips the bar and the space after it: "{x 12| Connecting socket success" becomes "Connecting
  // socket success". Only the first bar is looked for, so a later one in the text survives.
  return bar == std::string::npos ? line : line.substr(bar + 2);
}

// Keeps the notices in the order they arrive in one list of short strings, which Count() and
// front() are then asked about. Progress values and proxy queries go to lists of their own, so
// they never stand between two notices.
class RecordingDelegate : public SessionManagerDelegate {
 public:
  RepContextCallback* OnSessionManagerGetRepContextCallback() override { return nullptr; }
  void OnSessionManagerSuggestionClientUpgrade(const std::string& v, const std::string&) override {
    calls.push_back("suggest " + v);
  }
  void OnSessionManagerRequireClientUpgrade(const std::string& v, const std::string&) override {
    calls.push_back("require " + v);
  }
  void OnSessionManagerConnectError(SessionManager::Error error) override {
    // The notice is recorded before onError runs, so a callback that looks at the list already
    // finds this error in it.
    calls.push_back(std::string("error ") + SessionManager::ErrorToText(error));
    if (onError) onError();
  }
  void OnSessionManagerConnectProgress(float progress) override { progressValues.push_back(progress); }
  void OnSessionManagerConnectSuccess(SmartPointer<RepSessionClient>, SessionManager::Result) override {
    calls.push_back("success");
  }
  void OnSessionManagerConnectionWillBeLost() override {}
  void OnSessionManagerConnectionLost() override { calls.push_back("lost"); }
  void OnSessionManagerHeartbeatLost() override {}
  void OnSessionManagerHeartbeatRecovered() override {}
  std::vector<ProxySocketStream::ProxySetting> OnSessionManagerQueryProxySettings(
      const std::string& url) override {
    proxyQueries.push_back(url);
    // The same list is returned whatever the url. It is empty unless a test fills it, so by
    // default no proxy is offered.
    return proxies;
  }
  void OnSessionManagerNeedProxyAuthentication(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) override {
    calls.push_back("proxy-auth");
    // The list is replaced, not extended. Two requests in it therefore came in one call, not in
    // two calls of one each.
    authRequests = requests;
  }
  void OnSessionManagerPromptInsecureConnection() override { calls.push_back("insecure"); }

  size_t Count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

  std::vector<std::string> calls;
  std::vector<float> progressValues;
  std::vector<std::string> proxyQueries;
  std::vector<ProxySocketStream::ProxySetting> proxies;
  std::vector<ProxySocketStream::ProxyAuthRequest> authRequests;
  // Runs as each error arrives, before the machine moves on.
  std::function<void()> onError;
};

// Certificates made once per process: the rendering servers' name and one
// that does not carry it.
struct Certificates {
  testing_support::TempDir dir;
  testing_support::TestCertificates good;
  testing_support::TestCertificates wrong;
  testing_support::TestCertificates wrongAgain;
  bool ok = false;
};

// The static is set up on first use and the object behind it is never deleted, so the temporary
// directory's destructor does not run and the certificate paths stay usable for each test in the
// process.
const Certificates& SharedCertificates() {
  static Certificates* certs = [] {
    auto* c = new Certificates();
    // The authority has to be made first, as the two other certificates are issued from it. The
    // chain stops at the first failure and leaves ok false, which SetUp() turns into a failed
    // test. All three come from one authority, so what sets the refused ones apart is the names
    // they carry.
    c->ok = testing_support::MakeTestCa(c->dir.path(), c->good, {std::string("*.") + kDomain},
                                        {"127.0.0.1"}) &&
            testing_support::IssueServerCertificate(c->good, "wrong", {"other.test"}, {}, c->wrong) &&
            testing_support::IssueServerCertificate(c->good, "wrong2", {"another.test"}, {},
                                                    c->wrongAgain);
    return c;
  }();
  return *certs;
}

class SessionConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SharedCertificates().ok);
    ResetAll();
    // The defaults are changed before the address manager is reset again, so an instance made
    // after this point starts from the test domain and not from the built-in ones.
    for (std::string& domain : ServerAddressDefaults::Get().domains) domain = kDomain;
    ServerAddressManager::ResetForTesting();
    KeepLogUploadsOnLoopback();
    // This must come after ResetAll(), which removes the very file written here. An age of zero
    // means no refresh is due, so a test sees no address update it did not ask for.
    SetAddressRefreshAge(0);
  }
  // Also called by the tests that loop over rows, the first time before any manager exists, which
  // is why the manager is checked. The delegate is detached first because it is a member of the
  // fixture, while the manager is kept beyond it.
  void TearDown() override {
    if (manager) {
      manager->SetDelegate(nullptr);
      // A restart still queued turns the machine back on once: quiet it
      // again after the queue ran.
      Access::Quiesce(manager.get());
      RunLoop::Main().RunUntilIdle();
      Access::Quiesce(manager.get());
      RunLoop::Main().RunUntilIdle();
      // Never destroyed: nothing is released at the process's end.
      static auto* kept = new std::vector<SmartPointer<SessionManager>>();
      kept->push_back(std::move(manager));
    }

    // The defaults are put back before ResetAll() resets the address manager, so the next instance
    // does not begin with a table that one test wrote.
    ServerAddressDefaults::RestoreForTesting();
    ResetAll();
  }
  // The two files matter as much as the singletons: the saved server list and the refresh time are
  // on disk, and would otherwise carry one test's servers and pacing into the next.
  static void ResetAll() {
    NetworkDetector::ResetForTesting();
    ZEVManager::ResetForTesting();
    GDManager::ResetForTesting();
    LogManager::ResetForTesting();
    ServerAddressManager::ResetForTesting();
    FileSystem* files = FileSystem::Instance();
    files->RemoveFile(ZEVManager::StoragePath());
    files->RemoveFile(files->GetSystemDirectory(FileSystem::kApplicationSupportDirectory)
                          .Append(SessionManager::kAddressRefreshFileName));
  }
  // The address list counts as refreshed ageSeconds ago.
  static void SetAddressRefreshAge(int64_t ageSeconds) {
    FileSystem* files = FileSystem::Instance();
    // The file holds plain seconds as text. With the clock at 1700000000 and an age of 86399, the
    // text written is 1699913601.
    files->SaveToFile(files->GetSystemDirectory(FileSystem::kApplicationSupportDirectory)
                          .Append(SessionManager::kAddressRefreshFileName),
                      std::to_string(WallClockMillis() / 1000 - ageSeconds));
  }
  // probes: connectivity probe URLs (none: the verdict is a failure).
  void MakeManager(const std::vector<std::string>& probes) {
    std::vector<InternetConnectivityTest::TestCase> cases;
    for (const std::string& url : probes) cases.push_back({url, "", ""});
    SessionManager::Dependencies deps;
    deps.connectivityTest = InternetConnectivityTest::Create(cases, true);
    // The fixture keeps its own reference to the reporter it gives to the manager, so a test can
    // feed it a verdict or a success directly.
    reporter = ConnectionBlockedReporter::Create("0000001");
    deps.reporter = reporter;
    manager = SessionManager::Create(std::move(deps));
    manager->SetDelegate(&delegate);
    // Makes the test authority the one the manager checks servers against. Without it even the
    // good certificate would have no known issuer.
    manager->SetCACertFile(SharedCertificates().good.caCertDer);
  }
  void NetworkUp() {
    // The flags are set before the notice, so whoever handles it reads the new value. Running the
    // queue to the end lets the change be handled before the caller goes on to Start().
    network.SetFlags(kWiFi);
    network.Notify();
    RunLoop::Main().RunUntilIdle();
  }
  // A listener is written as name=address/role, with an optional port after the address and "/tls"
  // at the end for a secured one. The name is what Port() and HostPort() are later asked for,
  // since the port is usually not known beforehand.
  void StartPeer(testing_support::ServicePeer& peer, const std::vector<std::string>& listeners,
                 const testing_support::TestCertificates& certs, const std::string& script = "") {
    ASSERT_TRUE(peer.Start(listeners, certs.serverCert, certs.serverKey, script));
  }
  void AddCandidates(const std::vector<HostAddr>& addresses) {
    ZEVManager::ZEVList list;
    // One time is taken for the whole list, so no candidate is newer than another and the age of a
    // record cannot decide a test.
    int64_t now = WallClockMillis();
    for (const HostAddr& address : addresses) {
      list.push_back(SmartPointer<ZEVManager::ZEVInfo>(new ZEVManager::ZEVInfo(address, "dc", now, now)));
    }
    ZEVManager::Instance()->AddZEV(list);
  }
  std::vector<std::string> SessionLines() const { return capture.ChannelLines("session"); }
  size_t CountContaining(const std::string& text) const {
    size_t n = 0;
    // A match adds one per line, however often the text occurs in it, so the result is a number of
    // lines. Only the session channel is searched; a test that needs other channels reads the
    // capture itself.
    for (const std::string& line : SessionLines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Logged(const std::string& text) const { return CountContaining(text) > 0; }
  // Enough cached servers that no dispatch query is made (each failed one
  // would count toward a blocked verdict).
  void FillRegistry() {
    AddCandidates({HostAddr("127.0.0.9", 1), HostAddr("127.0.0.9", 2), HostAddr("127.0.0.9", 3)});
  }
  // On a time-out the session's log is shown, to tell where the road ended.
  bool WaitFor(const std::function<bool()>& done) {
    // Turns the main loop until the condition holds, for at most 60 seconds. The failures added
    // below do not end the test, so callers wrap the result in ASSERT_TRUE to stop there.
    if (RunLoop::Main().RunUntil(done, 60s)) return true;
    for (const std::string& line : SessionLines()) ADD_FAILURE() << line;
    return false;
  }
  void Advance(int ms) {
    // Moving the clock makes timers due and running the loop lets them fire, so both are needed.
    // Tests use this to stand one millisecond before a deadline and then on it.
    clock.AdvanceMillis(ms);
    RunLoop::Main().RunUntilIdle();
  }

  // Members are destroyed in reverse order, so the references to the manager and the reporter go
  // before the delegate, the log, the network and the clock declared above them.
  testing_support::FakeClock clock;
  testing_support::FakeReachabilityNetwork network;
  testing_support::LogCapture capture;
  RecordingDelegate delegate;
  SmartPointer<ConnectionBlockedReporter> reporter;
  SmartPointer<SessionManager> manager;
};

TEST_F(SessionConnectTest, FirstCandidateThroughTlsWinsAndTheOthersAreGivenBack) {
  testing_support::ServicePeer peer;
  StartPeer(peer, {"good=127.0.0.3/probe/tls", "probe=127.0.0.1/probe"}, SharedCertificates().good);
  testing_support::RefusingPort closed;
  // The three candidates end differently: this port refuses the connection, the mute listener lets
  // it open but never answers the TLS handshake, and only the third can finish and win.
  testing_support::MuteListener mute("127.0.0.2");
  ASSERT_NE(0, mute.Port());
  HostAddr closedAddr("127.0.0.1", closed.Port());
  HostAddr muteAddr("127.0.0.2", mute.Port());
  HostAddr goodAddr("127.0.0.3", static_cast<unsigned short>(peer.Port("good")));
  AddCandidates({closedAddr, muteAddr, goodAddr});
  MakeManager({"http://" + peer.HostPort("probe") + "/"});
  NetworkUp();
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(WaitFor([&] { return Logged("Goto StateHandshakeZEV"); }));
  // The wait ends on the state line itself. Running the queue dry lets work already posted, such
  // as giving back the losers, finish before the checks.
  RunLoop::Main().RunUntilIdle();

  EXPECT_EQ(goodAddr, manager->GetConnectedZEVAddr());
  EXPECT_FALSE(manager->IsConnectedUsingHttpTunnel());
  EXPECT_EQ(1u, CountContaining("Connecting socket upgrade to SSL result 0"));
  EXPECT_FALSE(Logged("with the certificate the user accepted"));
  EXPECT_EQ(1u, CountContaining("Connecting socket success"));
  // The mute candidate is always cancelled; the refused one has either
  // failed by then or, on a busy machine, is cancelled with it.
  const size_t failed = CountContaining("Connecting socket connect failed:");
  EXPECT_LE(failed, 1u);
  // Two candidates lose. If the refused one has failed, one cancel is left (2 - 1); if it has not,
  // both are cancelled (2 - 0). The check above caps the failures at one, so the subtraction
  // cannot wrap.
  EXPECT_EQ(2u - failed, CountContaining("Connecting socket cancel"));
  EXPECT_TRUE(Logged("Return not used ZEV"));
  EXPECT_TRUE(Logged("Connect ZEV using WiFi"));

  // The losers are back in the registry; the winner went to the used list
  // and is saved marked as used.
  ZEVManager* zev = ZEVManager::Instance();
  EXPECT_EQ(2u, zev->GetZEVCount());
  ZEVManager::ZEVList used = zev->GetUsedForTesting();
  ASSERT_EQ(1u, used.size());
  EXPECT_EQ(goodAddr, used[0]->address);
  std::string saved;
  FileSystem::Instance()->LoadFromFile(ZEVManager::StoragePath(), saved);
  EXPECT_NE(std::string::npos, saved.find("*127.0.0.3")) << saved;

  // The walk up to the hand-off (which goes on by itself afterwards).
  std::vector<float> progress = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  // This has to stop the test when too few values came, because the range built next would
  // otherwise run past the end of the list.
  ASSERT_LE(progress.size(), delegate.progressValues.size());
  EXPECT_EQ(progress, std::vector<float>(delegate.progressValues.begin(),
                                         delegate.progressValues.begin() + progress.size()));
  // Each candidate asked the delegate for its proxies.
  EXPECT_EQ(3u, delegate.proxyQueries.size());
}

// A server the dispatch server named carries the registry's default port;
// the direct-port setting says where it listens. A record with a port of its
// own keeps it.
TEST_F(SessionConnectTest, DispatchNamedServersAreReachedOnTheDirectPortSetting) {
  testing_support::ServicePeer peer;
  StartPeer(peer, {"good=127.0.0.3/probe/tls", "probe=127.0.0.1/probe"}, SharedCertificates().good);
  testing_support::RefusingPort closed;
  const unsigned short goodPort = static_cast<unsigned short>(peer.Port("good"));
  // The default port marks this record as one to be moved to the direct port. The second candidate
  // has a port of its own, so the two together show both sides of the rule in one attempt.
  HostAddr named("127.0.0.3", ZEVManager::kPort);
  HostAddr ownPort("127.0.0.1", closed.Port());
  AddCandidates({named, ownPort});
  MakeManager({"http://" + peer.HostPort("probe") + "/"});
  manager->SetDirectPort(goodPort);
  NetworkUp();
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(WaitFor([&] { return Logged("Goto StateHandshakeZEV"); }));
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(HostAddr("127.0.0.3", goodPort), manager->GetConnectedZEVAddr());
  EXPECT_TRUE(Logged("Start connecting TCP socket to 127.0.0.1:" + std::to_string(closed.Port())));
  // Together with the connected address above, this shows that the default port was replaced
  // before any attempt, rather than tried first and then given up.
  EXPECT_FALSE(Logged("127.0.0.3:443"));
}

TEST_F(SessionConnectTest, RefusedCertificateRetriesSilentlyThenReportsAndNeverConnects) {
  // Rows: how the server is known; whether the user is then asked.
  struct {
    const char* name;
    bool staticAddress;
    bool hijack;
    bool asks;
  } cases[] = {
      {"reconnect address", false, false, false},
      {"reconnect address with an imposed server list", false, true, true},
      {"static address", true, false, true},
  };
  testing_support::ServicePeer probe;
  StartPeer(probe, {"probe=127.0.0.1/probe", "bad=127.0.0.3/probe/tls"}, SharedCertificates().wrong);
  HostAddr badAddr("127.0.0.3", static_cast<unsigned short>(probe.Port("bad")));
  std::string probeUrl = "http://" + probe.HostPort("probe") + "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own SetUp() has already run, so each row first takes that down. Counters,
    // registry and the imposed-list flag then start afresh, and one row's failures do not add to
    // the next one's.
    TearDown();
    SetUp();
    delegate = RecordingDelegate();
    capture.Clear();
    FillRegistry();
    MakeManager({probeUrl});
    manager->SetDirectPort(0);
    manager->SetTunnelPort(0);
    if (c.staticAddress) {
      manager->SetStaticZEVAddr(badAddr);
    } else {
      Access::SetReconnectAddr(manager.get(), badAddr);
    }
    // Set after SetUp(), which resets the dispatch manager and would drop the flag. It is written
    // in each row, so both values are explicit.
    GDManager::Instance()->SetStaticZEVFromHijackForTesting(c.hijack);
    NetworkUp();
    ASSERT_TRUE(manager->Start());
    // What the machine looked like when the error was told.
    size_t upgradeFailures = 0;
    int failCount = 0;
    SessionManager::Error lastError = SessionManager::ErrorUnknown;
    delegate.onError = [&] {
      // Keeps the picture taken at the first error. Later errors would see higher counts, and the
      // machine may already be on its next attempt by then.
      if (upgradeFailures) return;
      upgradeFailures = CountContaining("Connecting socket upgrade failed:");
      failCount = Access::ConnectFailCount(manager.get());
      lastError = manager->GetLastError();
    };
    ASSERT_TRUE(WaitFor([&] { return delegate.Count("error ErrorZEVCertificateError") == 1; }));
    // The callback refers to locals of this row. It is removed before they go out of scope, since
    // the delegate outlives them and can still be called.
    delegate.onError = nullptr;
    RunLoop::Main().RunUntilIdle();

    // Two refused handshakes before the first report: the first failure raised the count to 1 and
    // was retried silently, the second raised it to 2 and was told to the delegate.
    EXPECT_EQ(2u, upgradeFailures);
    EXPECT_EQ(2, failCount);
    EXPECT_EQ(SessionManager::ErrorZEVCertificateError, lastError);
    EXPECT_FALSE(Logged("Goto StateHandshakeZEV"));
    EXPECT_FALSE(Access::WinningStream(manager.get()));
    // The first failure was retried without a word to the delegate.
    EXPECT_EQ("error ErrorZEVCertificateError", delegate.calls.front());
    EXPECT_EQ(c.asks ? 1u : 0u, delegate.Count("insecure"));
    if (c.asks) {
      EXPECT_EQ(SessionManager::StateConfirmInsecureConnection, manager->GetState());
    }
    // The call is made in each row, but only an accepted one without a pending question fails the
    // check. In the rows that ask, either result passes here.
    EXPECT_FALSE(manager->ProceedInsecureConnection(true) && !c.asks);
  }
}

TEST_F(SessionConnectTest, ProceedingTrustsThatCertificateOnlyAndAReplacedOneAsksAgain) {
  testing_support::ServicePeer probe;
  StartPeer(probe, {"probe=127.0.0.1/probe"}, SharedCertificates().good);
  // Held by pointer so that it can be stopped in the middle of the test, which frees its port for
  // the server that takes its place.
  auto bad = std::make_unique<testing_support::ServicePeer>();
  StartPeer(*bad, {"bad=127.0.0.3/probe/tls"}, SharedCertificates().wrong);
  unsigned short port = static_cast<unsigned short>(bad->Port("bad"));
  HostAddr badAddr("127.0.0.3", port);
  FillRegistry();
  MakeManager({"http://" + probe.HostPort("probe") + "/"});
  manager->SetStaticZEVAddr(badAddr);
  NetworkUp();
  // Nothing has been asked yet, so consent given in advance must be turned down and must not count
  // later.
  EXPECT_FALSE(manager->ProceedInsecureConnection(true));
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(WaitFor([&] { return delegate.Count("insecure") == 1; }));

  ASSERT_TRUE(manager->ProceedInsecureConnection(true));
  ASSERT_TRUE(WaitFor([&] { return Logged("Goto StateHandshakeZEV"); }));
  EXPECT_TRUE(Logged("with the certificate the user accepted"));
  EXPECT_EQ(badAddr, manager->GetConnectedZEVAddr());
  // What the hand-off reports once the session is up.
  reporter->IncreaseConnectionSuccessfulTimes();

  // The server now shows another certificate the check refuses: the one
  // accepted before does not let it through, and the user is asked again.
  bad.reset();
  // Listens on the same address and port as before, so the certificate is the only thing about the
  // server that has changed from the manager's side.
  testing_support::ServicePeer other;
  StartPeer(other, {"bad=127.0.0.3:" + std::to_string(port) + "/probe/tls"}, SharedCertificates().wrongAgain);
  // Only the log is cleared; the delegate's list goes on. Log counts below therefore cover the
  // second attempt alone, while the delegate's counts of 2 are one from each attempt.
  capture.Clear();
  ASSERT_TRUE(manager->Restart());
  ASSERT_TRUE(WaitFor([&] { return delegate.Count("insecure") == 2; }));
  EXPECT_FALSE(Logged("Goto StateHandshakeZEV"));
  // The new certificate goes through the full course again: one silent retry and then the report,
  // hence two failed upgrades before the second question.
  EXPECT_EQ(2u, CountContaining("Connecting socket upgrade failed:"));
  EXPECT_EQ(2u, delegate.Count("error ErrorZEVCertificateError"));

  // Refusing starts over.
  ASSERT_TRUE(manager->ProceedInsecureConnection(false));
  ASSERT_TRUE(WaitFor([&] { return Logged("Restart() in state:StateConfirmInsecureConnection"); }));
}

TEST_F(SessionConnectTest, ProxyAskingEveryCandidateForCredentialsHaltsWithAllChallenges) {
  testing_support::ServicePeer peer;
  StartPeer(peer, {"good=127.0.0.3/probe/tls"}, SharedCertificates().good);
  unsigned short port = static_cast<unsigned short>(peer.Port("good"));
  testing_support::Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start(port, "user", "secret"));
  ProxySocketStream::ProxySetting setting;
  setting.kind = ProxySocketStream::KIND_HTTPS_PROXY;
  setting.host = "127.0.0.1";
  setting.port = proxy.Port();
  // The setting carries no credentials, so the proxy challenges both candidates itself. It does
  // not matter that nothing was started on 127.0.0.2.
  delegate.proxies = {setting};
  AddCandidates({HostAddr("127.0.0.2", port), HostAddr("127.0.0.3", port)});
  MakeManager({});
  NetworkUp();
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(WaitFor([&] { return delegate.Count("proxy-auth") == 1; }));
  RunLoop::Main().RunUntilIdle();

  EXPECT_EQ(SessionManager::StateHalt, manager->GetState());
  EXPECT_EQ(1u, delegate.Count("proxy-auth"));
  ASSERT_EQ(2u, delegate.authRequests.size());
  for (const auto& request : delegate.authRequests) {
    EXPECT_EQ("127.0.0.1", request.host);
    EXPECT_EQ(proxy.Port(), request.port);
  }
  EXPECT_EQ(2u, CountContaining("Start connecting HTTP Proxy socket to"));
  // Halted: no verdict, no report, no retry.
  EXPECT_EQ(0, Access::ConnectFailCount(manager.get()));
  // Moves the clock by the whole network-ready timeout to show that no timer is left which would
  // bring the halted machine back without an explicit Restart().
  Advance(SessionManager::kNetworkReadyTimeoutMs);
  EXPECT_EQ(SessionManager::StateHalt, manager->GetState());

  capture.Clear();
  ASSERT_TRUE(manager->Restart());
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(Logged("Restart() in state:StateHalt"));
  EXPECT_TRUE(Logged("Goto StateWaitNetworkReady"));
}

TEST_F(SessionConnectTest, FallbackFlagsChooseTheRoadByFailCount) {
  // Rows: the connect-fail count; the first line of the candidate's timing.
  struct {
    int count;
    // The texts are chosen so that none is contained in another: "HTTP Tunnel via" does not match
    // the line that says "HTTP Tunnel with proxy via". A count for one road cannot pick up a
    // different one.
    const char* road;
  } cases[] = {
      {0, "Start connecting HTTP Proxy socket to"},
      {1, "Start connecting TCP socket to"},
      {2, "Start connecting TCP socket to"},
      {3, "Start connecting HTTP Proxy socket to"},
      {5, "Start connecting HTTP Tunnel via"},
      {6, "Start connecting TCP socket to"},
      {7, "Start connecting HTTP Tunnel with proxy via"},
  };
  testing_support::RefusingPort closed;
  ProxySocketStream::ProxySetting setting;
  setting.kind = ProxySocketStream::KIND_HTTPS_PROXY;
  setting.host = "127.0.0.1";
  // One refusing port is used both as the proxy and as the static server, so an attempt ends
  // quickly in a failure whichever road it takes.
  setting.port = closed.Port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    TearDown();
    SetUp();
    delegate = RecordingDelegate();
    delegate.proxies = {setting};
    capture.Clear();
    MakeManager({});
    manager->SetFallbackOnProxyError(true);
    manager->SetFallbackWithHttpTunnel(true);
    manager->SetStaticZEVAddr(HostAddr("127.0.0.1", closed.Port()));
    // Has to be set before Start(), so that the first attempt already chooses its road by this
    // count instead of by 0.
    Access::SetConnectFailCount(manager.get(), c.count);
    NetworkUp();
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(WaitFor([&] { return Logged("Start connecting"); }));
    EXPECT_EQ(1u, CountContaining(c.road));
    // The line above shows that the expected road was taken; this one shows that no other was
    // started beside it.
    EXPECT_EQ(1u, CountContaining("Start connecting"));
    // The candidate's streams finish their work before the next row.
    ASSERT_TRUE(WaitFor([&] { return Logged("Connecting socket connect failed:"); }));
  }
}

TEST_F(SessionConnectTest, ConnectErrorWeightsKeepTheMostTellingFailure) {
  // Rows: failures in the order they arrive; the error reported.
  struct {
    std::vector<long> failures;
    SessionManager::Error error;
  } cases[] = {
      {{SocketErrorCode::ERR_PROXY, SocketErrorCode::ERR_TIMEOUT}, SessionManager::ErrorZEVProxyError},
      {{SocketErrorCode::ERR_AGAIN, SocketErrorCode::ERR_SECURITY}, SessionManager::ErrorZEVCertificateError},
      {{SocketErrorCode::ERR_TIMEOUT}, SessionManager::ErrorZEVTimeout},
      {{SocketErrorCode::ERR_TIMEOUT, SocketErrorCode::ERR_FAILED}, SessionManager::ErrorZEVConnectError},
      {{SocketErrorCode::ERR_SECURITY, SocketErrorCode::ERR_SHUTDOWN}, SessionManager::ErrorZEVCertificateError},
      {{SocketErrorCode::ERR_PROXY, SocketErrorCode::ERR_PROXY_AUTH}, SessionManager::ErrorZEVProxyError},
      {{SocketErrorCode::ERR_SHUTDOWN, SocketErrorCode::ERR_AGAIN}, SessionManager::ErrorZEVConnectError},
  };
  for (const auto& c : cases) {
    // Starts from the time-out and takes a later failure when it weighs at least as much, so on a
    // tie the later one stays. For a proxy failure followed by a time-out, the proxy error
    // replaces the start value and the lighter time-out then leaves it in place.
    long last = SocketErrorCode::ERR_TIMEOUT;
    for (long code : c.failures) {
      if (Access::Weight(code) >= Access::Weight(last)) last = code;
    }
    EXPECT_EQ(c.error, Access::MapConnectError(last));
  }
}

TEST_F(SessionConnectTest, BackupLogIsAskedForOnceAtTheTwentiethFailureOnAWorkingNetwork) {
  // Rows: whether the reporter calls the network okay; the failure at which
  // the backup log is asked for (0: never within 21).
  struct {
    bool okay;
    int at;
  } cases[] = {{true, 20}, {false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.okay);
    TearDown();
    SetUp();
    capture.Clear();
    MakeManager({});
    InternetConnectivityTest::TestResultDetail detail;
    detail.result = c.okay ? InternetConnectivityTest::TestResultAllPassed
                           : InternetConnectivityTest::TestResultFailed;
    // The verdict is given to the reporter directly, so neither a network nor a started machine is
    // needed. The loop below only raises the counter.
    reporter->SetInternetTestResult(detail);
    int askedAt = 0;
    for (int i = 1; i <= 21; ++i) {
      Access::IncreaseConnectFailCount(manager.get());
      size_t asked = 0;
      // Searches the lines of all channels, not only the session's, and counts again from the
      // start on each pass, so the number is a running total.
      for (const std::string& line : capture.Lines()) asked += line.find("SendBackupLog") != std::string::npos;
      // For the okay row: at 19 nothing is found, at 20 one line is found and 20 is kept, and at
      // 21 the total is still one, so the value stays. The check below would fail if the 21st
      // failure asked again.
      if (asked == 1 && askedAt == 0) askedAt = i;
      EXPECT_LE(asked, 1u);
    }
    EXPECT_EQ(c.at, askedAt);
    EXPECT_TRUE(Logged("IncreaseConnectFailCount to 21"));
  }
}

// One server, reached on its static address: the steps from the connect to
// the hand-off are told in this order and these words.
TEST_F(SessionConnectTest, TheRoadToOneSecuredServerIsToldStepByStep) {
  testing_support::ServicePeer peer;
  StartPeer(peer, {"good=127.0.0.3/probe/tls", "probe=127.0.0.1/probe"}, SharedCertificates().good);
  HostAddr goodAddr("127.0.0.3", static_cast<unsigned short>(peer.Port("good")));
  FillRegistry();
  MakeManager({"http://" + peer.HostPort("probe") + "/"});
  manager->SetStaticZEVAddr(goodAddr);
  NetworkUp();
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(WaitFor([&] { return Logged("Goto StateHandshakeZEV"); }));

  std::vector<std::string> lines;
  bool on = false;
  for (const std::string& line : SessionLines()) {
    // Collecting starts at the first reconnect line and stays on. The end line is tested after it
    // was stored, so both state lines are part of the result and whatever the machine logs after
    // the hand-off is left out.
    on = on || line == "Goto StateReconnectZEV";
    if (on) lines.push_back(Narrated(line));
    if (line == "Goto StateHandshakeZEV") break;
  }
  const std::string to = goodAddr.ToString();
  const std::vector<std::string> expected = {
      "Goto StateReconnectZEV",
      "Reconnect use static ZEV addr: " + to,
      "Reconnect ZEV using WiFi",
      "Start connecting TCP socket to " + to,
      "Connecting socket upgrading to SSL.",
      "Connecting socket upgrade to SSL result 0",
      "Connecting socket success",
      "Goto StateHandshakeZEV",
  };
  EXPECT_EQ(expected, lines);
  EXPECT_EQ(goodAddr, manager->GetConnectedZEVAddr());
}

// The socket thread begins the TLS handshake as soon as the connect
// succeeds, without a turn of the main loop; a candidate taken off the list
// before the main thread heard of it has its TLS stream closed then.
TEST_F(SessionConnectTest, TheUpgradeBeginsWithoutTheMainLoopAndAnAbortedCandidateClosesIt) {
  testing_support::ServicePeer probe;
  StartPeer(probe, {"probe=127.0.0.1/probe"}, SharedCertificates().good);
  HandListener server;
  ASSERT_NE(0, server.Port());
  HostAddr address("127.0.0.1", server.Port());
  FillRegistry();
  MakeManager({"http://" + probe.HostPort("probe") + "/"});
  manager->SetStaticZEVAddr(address);
  NetworkUp();
  ASSERT_TRUE(manager->Start());
  // The wait stops as soon as the attempt has started. From then on the test must not turn the
  // main loop until the abort, or the upgrade notice would be handled in the normal way.
  ASSERT_TRUE(WaitFor([&] { return Logged("Start connecting TCP socket to " + address.ToString()); }));

  // The main loop stands still from here: the handshake's first record
  // arrives all the same.
  ASSERT_TRUE(server.Accept());
  // 0x16 is the TLS record type for handshake messages, so this byte shows that the client has
  // begun TLS by itself; the listener has sent nothing.
  EXPECT_EQ(0x16, server.FirstByte());
  // The line is still absent although the handshake is under way, which shows that the main thread
  // has not yet handled the notice.
  EXPECT_FALSE(Logged("Connecting socket upgrading to SSL."));

  // The notice of the upgrade was posted before its first record was sent.
  manager->AbortCandidates("test abort");
  // Delivers the waiting notice after its candidate was taken off the list. It must then close the
  // stream without logging an upgrade, and the listener sees that as the end of the connection.
  RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(Logged("Connecting socket upgrading to SSL."));
  EXPECT_TRUE(server.ClosedByClient());
  EXPECT_FALSE(Access::WinningStream(manager.get()));
}

TEST_F(SessionConnectTest, TunnelModeConnectsThroughTheTunnelServerWithoutATlsStep) {
  tunnel_test::TunnelServer tunnel;
  ASSERT_TRUE(tunnel.Start(SharedCertificates().good.serverChain, SharedCertificates().good.serverKey));
  HostAddr tunnelAddr("127.0.0.1", tunnel.Port());
  FillRegistry();
  MakeManager({});
  // With tunnel mode on, the static address set next is taken as the tunnel server's and not as a
  // rendering server's, as the "Choose HTTP Tunnel as static ZEV" line confirms.
  manager->SetUseHttpTunnel(true);
  manager->SetStaticZEVAddr(tunnelAddr);
  NetworkUp();
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(WaitFor([&] { return Logged("Goto StateHandshakeZEV"); }));
  EXPECT_TRUE(Logged("Works in HTTP Tunnel mode. Use Brindle server as ZEV."));
  EXPECT_TRUE(Logged("Choose HTTP Tunnel as static ZEV " + tunnelAddr.ToString()));
  EXPECT_TRUE(Logged("Start connecting HTTP Tunnel via " + tunnelAddr.ToString()));
  EXPECT_TRUE(Logged("Connecting HTTP Tunnel connected to target " + tunnelAddr.ToString()));
  EXPECT_FALSE(Logged("Connecting socket upgrading to SSL."));
  EXPECT_TRUE(manager->IsConnectedUsingHttpTunnel());
  EXPECT_EQ(tunnelAddr, manager->GetConnectedHttpTunnelAddr());
}

TEST_F(SessionConnectTest, LosingTheNetworkWhileConnectingAbortsTheCandidates) {
  testing_support::MuteListener mute("127.0.0.2");
  testing_support::MuteListener mute2("127.0.0.2");
  AddCandidates({HostAddr("127.0.0.2", mute.Port()), HostAddr("127.0.0.2", mute2.Port()),
                 HostAddr("127.0.0.9", 1)});
  MakeManager({});
  NetworkUp();
  ASSERT_TRUE(manager->Start());
  // Exactly two can get this far: the mute listeners let the connection open and then leave the
  // handshake hanging. The third address has no listener of this test behind it. The attempt is
  // thus still open when the network goes.
  ASSERT_TRUE(WaitFor([&] { return CountContaining("Connecting socket upgrading to SSL.") == 2; }));
  // The machine already passed through the waiting state at the start. Without clearing, the next
  // wait could be satisfied by that old line.
  capture.Clear();
  network.SetFlags(0);
  network.Notify();
  ASSERT_TRUE(WaitFor([&] { return Logged("Goto StateWaitNetworkReady"); }));
  EXPECT_TRUE(Logged("Network become not available during connecting ZEV, restart flow."));
  // Every candidate of the attempt is taken off, the failed one too.
  EXPECT_EQ(3u, CountContaining("Connecting socket abort"));
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());
  EXPECT_FALSE(Access::WinningStream(manager.get()));
}

TEST_F(SessionConnectTest, DispatchRoundsThatTimeOutWithAGoodVerdictReportAfterThreeSecondsThenFallBack) {
  testing_support::ServicePeer peer;
  testing_support::TempDir scriptDir;
  std::string script = scriptDir.path() + "/script.json";
  ASSERT_TRUE(testing_support::WriteTextFile(script, R"({"gd": {"hang": true}})"));
  StartPeer(peer, {"gd=127.0.0.1/dispatch/tls", "address=127.0.0.1/address/tls", "probe=127.0.0.1/probe"},
            SharedCertificates().good, script);
  // The address server answers with the list in use: nothing changes.
  std::string pointer = peer.HostPort("address");
  std::string dispatch = peer.HostPort("gd");
  // Written a second time because the reply has to contain the peer's own ports, which are known
  // only after it has started.
  ASSERT_TRUE(testing_support::WriteTextFile(
      script, R"({"gd": {"hang": true}, "address": {"body": "pointer.)" + std::string(kDomain) + " " +
                  pointer + "\\ngd0." + kDomain + " " + dispatch + R"(\n"}})"));
  for (auto& table : ServerAddressDefaults::Get().builtIn) {
    table = {{ServerAddressManager::kPointerServer, {pointer}},
             {ServerAddressManager::kDispatchServer, {dispatch}}};
  }
  // The tables were changed after SetUp(), so the address manager is reset once more to drop an
  // instance made from the earlier ones.
  ServerAddressManager::ResetForTesting();
  MakeManager({"http://" + peer.HostPort("probe") + "/"});
  NetworkUp();
  ASSERT_TRUE(manager->Start());

  auto dispatchRequests = [&] {
    size_t n = 0;
    for (const std::string& line : peer.Requests()) n += line.find("\"role\": \"dispatch\"") != std::string::npos;
    return n;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The clock may be moved only once the request has reached the server; otherwise the time-out
    // would be spent before there was a query under way to end.
    ASSERT_TRUE(WaitFor([&] { return dispatchRequests() == static_cast<size_t>(round); }));
    EXPECT_EQ(SessionManager::StateWaitZEVReady, manager->GetState());
    Advance(GDQuery::kDispatchTimeoutMs);
    ASSERT_TRUE(WaitFor([&] { return CountContaining("Retry connection setup after 3s.") == static_cast<size_t>(round); }));
    RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(static_cast<size_t>(round), delegate.Count("error ErrorGDTimeout"));
    EXPECT_EQ(round, Access::GDFailCount(manager.get()));
    size_t restarts = CountContaining("Goto StateWaitNetworkReady");
    // 2999 ms must not restart the machine and one more must, which pins the delay to exactly 3000
    // ms. The number of restarts is taken just before, as earlier rounds have left such lines in
    // the log.
    Advance(2999);
    EXPECT_EQ(restarts, CountContaining("Goto StateWaitNetworkReady"));
    Advance(1);
    EXPECT_EQ(restarts + 1, CountContaining("Goto StateWaitNetworkReady"));
  }
  EXPECT_EQ(2u, CountContaining("All GD query failed, check Internet connectivity."));
  EXPECT_EQ(2u, CountContaining("OnInternetTestForGDQuery ok ("));
  ASSERT_TRUE(WaitFor([&] {
    // The second round ended with a restart. This third attempt finds two failed dispatch rounds
    // behind it and goes back to old addresses.
    return Logged("All GD keep failing. ZEV enable fallback mode, reuse old ZEV address.");
  }));
  EXPECT_EQ(1u, CountContaining("All GD keep failing."));
}

TEST_F(SessionConnectTest, DispatchReplyAsksForAnUpgradeOnceWhenTheClientIsOlder) {
  // Rows: client version, the reply's minimum and suggested versions; the
  // notice (empty: none).
  struct {
    const char* client;
    const char* minimum;
    const char* suggested;
    const char* notice;
  } cases[] = {
      {"3.2", "3.2.0.1", "", "require 9.0"},
      {"3.2.0.1", "3.2.0.1", "3.3", "suggest 9.0"},
      {"4.0.0.0", "3.2", "3.4", ""},
      {"", "9.9", "", ""},
  };
  testing_support::ServicePeer peer;
  testing_support::TempDir scriptDir;
  std::string script = scriptDir.path() + "/script.json";
  StartPeer(peer, {"gd=127.0.0.1/dispatch/tls"}, SharedCertificates().good, script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    TearDown();
    SetUp();
    delegate = RecordingDelegate();
    for (auto& table : ServerAddressDefaults::Get().builtIn) {
      table = {{ServerAddressManager::kPointerServer, {"pointer.invalid"}},
               {ServerAddressManager::kDispatchServer, {peer.HostPort("gd")}}};
    }
    ServerAddressManager::ResetForTesting();
    // The reply has two lines: one server address, which is what the wait for a registry count of
    // 1 looks for, and then the version settings separated by semicolons.
    ASSERT_TRUE(testing_support::WriteTextFile(
        script, std::string(R"({"gd": {"body": "127.0.0.9\nmin_version=)") + c.minimum +
                    ";suggest_version=" + c.suggested +
                    R"(;official_version=9.0;official_download_url=https://example.invalid/get\n"}})"));
    MakeManager({});
    manager->SetClientVersion(c.client);
    // The peer serves all the rows, so its list of requests keeps growing. This row's two queries
    // are counted from here.
    size_t before = peer.Requests().size();
    ASSERT_TRUE(GDManager::Instance()->StartQuery(manager.get()));
    ASSERT_TRUE(WaitFor([&] { return ZEVManager::Instance()->GetZEVCount() == 1; }));
    // A second reply in the same process sends nothing more.
    ASSERT_TRUE(WaitFor([&] { return GDManager::Instance()->StartQuery(manager.get()); }));
    ASSERT_TRUE(WaitFor([&] { return peer.Requests().size() >= before + 2; }));
    // The second batch has ended once another can start.
    ASSERT_TRUE(WaitFor([&] { return GDManager::Instance()->StartQuery(manager.get()); }));
    RunLoop::Main().RunUntilIdle();
    std::vector<std::string> expected;
    if (*c.notice) expected.push_back(c.notice);
    std::vector<std::string> notices;
    for (const std::string& call : delegate.calls) {
      // Errors and other notices may be in the list too and are left out, so the comparison says
      // only which upgrade notices came and that a second reply did not repeat them.
      if (call.rfind("require", 0) == 0 || call.rfind("suggest", 0) == 0) notices.push_back(call);
    }
    EXPECT_EQ(expected, notices);
    capture.Clear();
  }
}

TEST_F(SessionConnectTest, AddressRefreshIsPacedByTheTimeOfTheLastGoodUpdate) {
  // Rows: the file's content (null: no file); whether a refresh is due.
  struct {
    const char* name;
    // Read only when the row has no text of its own; a negative age then means that no file is
    // written.
    int64_t age;
    const char* text;
    bool due;
  } cases[] = {
      {"just refreshed", 0, nullptr, false},
      {"a second short of a day", 86399, nullptr, false},
      {"a day old", 86400, nullptr, true},
      {"no file", -1, nullptr, true},
      {"unreadable", 0, "not a number", true},
  };
  MakeManager({});
  FileSystem* files = FileSystem::Instance();
  FileSystem::PathString path = files->GetSystemDirectory(FileSystem::kApplicationSupportDirectory)
                                    .Append(SessionManager::kAddressRefreshFileName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed in each row, so that the "no file" row does not find the time written by the row
    // before it.
    files->RemoveFile(path);
    if (c.text) {
      files->SaveToFile(path, c.text);
    } else if (c.age >= 0) {
      SetAddressRefreshAge(c.age);
    }
    // A day is 86400 seconds and the limit itself is included: at 86399 no refresh is due, at
    // 86400 one is. A missing or unreadable time counts as due as well.
    EXPECT_EQ(c.due, Access::AddressRefreshDue(manager.get()));
  }
}

TEST_F(SessionConnectTest, TunnelServerFromTheAddressListIsLookedUpWithoutBlocking) {
  // Rows: whether the tunnel server's name resolves.
  struct {
    bool resolves;
  } cases[] = {{true}, {false}};
  auto resolver = std::make_shared<testing_support::FakeHostResolverBackend>();
  platform::HostResolver::SetBackendForTesting(resolver);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolves);
    TearDown();
    SetUp();
    delegate = RecordingDelegate();
    capture.Clear();
    for (auto& table : ServerAddressDefaults::Get().builtIn) {
      table = {{ServerAddressManager::kPointerServer, {"pointer.invalid"}},
               {ServerAddressManager::kDispatchServer, {"gd.invalid"}},
               {ServerAddressManager::kTunnelServer, {"bn.tunnel.test"}}};
    }
    ServerAddressManager::ResetForTesting();
    // Look-ups of this name stay open until the test completes them, so the state of the machine
    // in the meantime can be examined without a race.
    resolver->SetHold("bn.tunnel.test");
    MakeManager({});
    manager->SetUseHttpTunnel(true);
    NetworkUp();
    ASSERT_TRUE(manager->Start());
    RunLoop::Main().RunUntilIdle();
    // The main thread goes on while the name is looked up.
    EXPECT_TRUE(Logged("Choose HTTP Tunnel bn.tunnel.test:443 (total 1)"));
    EXPECT_FALSE(Logged("Goto StateConnectZEV"));
    // At least one look-up must have been waiting, which proves that the machine had asked for the
    // name. An empty address list completes it as a name that was not found.
    ASSERT_LE(1, resolver->CompleteHeld("bn.tunnel.test",
                                        c.resolves ? std::vector<std::string>{"127.0.0.9"}
                                                   : std::vector<std::string>{}));
    // Later look-ups (the tunnel's own requests) are answered at once.
    if (c.resolves) {
      resolver->SetAddresses("bn.tunnel.test", {"127.0.0.9"});
    } else {
      resolver->SetNoAddress("bn.tunnel.test");
    }
    // Accepts either outcome, so a wrong one ends the wait at once and is reported by the checks
    // below rather than by a 60-second time-out.
    ASSERT_TRUE(WaitFor([&] {
      return Logged("Goto StateConnectZEV") || Logged("Cannot resolve HTTP Tunnel address");
    }));
    RunLoop::Main().RunUntilIdle();
    if (c.resolves) {
      EXPECT_TRUE(Logged("Start connecting HTTP Tunnel via bn.tunnel.test:443"));
      // The name was found: no failure is counted for it (the refused
      // connection that follows may already have been counted).
      EXPECT_FALSE(Logged("Cannot resolve HTTP Tunnel address"));
      // Nothing listens there: the tunnel's requests end before the row does.
      ASSERT_TRUE(WaitFor([&] { return Logged("Connecting socket connect failed:"); }));
    } else {
      EXPECT_TRUE(Logged("Cannot resolve HTTP Tunnel address bn.tunnel.test:443. Retry connection setup after 1s."));
      EXPECT_EQ(1, Access::ConnectFailCount(manager.get()));
      EXPECT_EQ(1u, CountContaining("Report error ErrorInternetIsNotAvailable"));
      // The delay after one failure is 1 second here. As in the dispatch test, the clock is put at
      // 999 ms and then at 1000 ms to fix the exact moment of the restart.
      size_t restarts = CountContaining("Goto StateWaitNetworkReady");
      Advance(999);
      EXPECT_EQ(restarts, CountContaining("Goto StateWaitNetworkReady"));
      Advance(1);
      EXPECT_EQ(restarts + 1, CountContaining("Goto StateWaitNetworkReady"));
    }
  }
  // The fake is installed for the whole process, so it is taken out again after the last row and
  // does not answer look-ups of later tests.
  platform::HostResolver::SetBackendForTesting(nullptr);
}

// No tunnel server in the address list: the list is refreshed from the
// pointer server at once, the attempt that cannot wait for it fails after
// counting a connect failure, and the refreshed list (which names one)
// restarts the machine onto the tunnel server.
TEST_F(SessionConnectTest, TunnelModeWithoutATunnelServerRefreshesTheListAndUsesItsServer) {
  tunnel_test::TunnelServer tunnel;
  ASSERT_TRUE(tunnel.Start(SharedCertificates().good.serverChain, SharedCertificates().good.serverKey));
  std::string tunnelHostPort = "127.0.0.1:" + std::to_string(tunnel.Port());
  testing_support::ServicePeer peer;
  testing_support::TempDir scriptDir;
  std::string script = scriptDir.path() + "/script.json";
  // An empty script for now: the real reply names ports that exist only once both servers run, so
  // it is written after they have started.
  ASSERT_TRUE(testing_support::WriteTextFile(script, "{}"));
  StartPeer(peer, {"address=127.0.0.1/address/tls", "probe=127.0.0.1/probe"}, SharedCertificates().good,
            script);
  std::string pointer = peer.HostPort("address");
  // The pointer server's list: itself, a dispatch server and the tunnel.
  ASSERT_TRUE(testing_support::WriteTextFile(
      script, R"({"address": {"body": "pointer.)" + std::string(kDomain) + " " + pointer + "\\ngd0." +
                  kDomain + " 127.0.0.9:1\\nbn0." + kDomain + " " + tunnelHostPort + R"(\n"}})"));
  for (auto& table : ServerAddressDefaults::Get().builtIn) {
    table = {{ServerAddressManager::kPointerServer, {pointer}},
             {ServerAddressManager::kDispatchServer, {"127.0.0.9:1"}}};
  }
  ServerAddressManager::ResetForTesting();
  // Confirms the starting point: the built-in tables name no tunnel server, so the one used later
  // can only have come from the refreshed list.
  ASSERT_TRUE(ServerAddressManager::Instance()->GetAllAddresses(ServerAddressManager::kTunnelServer).empty());
  // A working network: the only error is the missing tunnel server's.
  MakeManager({"http://" + peer.HostPort("probe") + "/"});
  manager->SetUseHttpTunnel(true);
  NetworkUp();
  ASSERT_TRUE(manager->Start());
  // Runs the first attempt to its end without waiting for the pointer server. That attempt has to
  // fail by itself, with one connect failure counted and one error told.
  RunLoop::Main().RunUntilIdle();

  EXPECT_TRUE(Logged("No BN server address is configured. Force upgrade server addresses now."));
  // The first attempt had no address to look up.
  EXPECT_TRUE(Logged("Cannot resolve HTTP Tunnel address"));
  EXPECT_EQ(1, Access::ConnectFailCount(manager.get()));
  EXPECT_EQ(1u, delegate.Count("error ErrorInternetIsNotAvailable"));
  EXPECT_FALSE(Logged("Goto StateConnectZEV"));

  // The restart comes from the changed list, not from the retry timer: the fake clock has not been
  // advanced in this test.
  ASSERT_TRUE(WaitFor([&] { return Logged("Server address changed. Restart the connection setup process."); }));
  ASSERT_TRUE(WaitFor([&] { return Logged("Goto StateHandshakeZEV"); }));
  EXPECT_TRUE(Logged("Choose HTTP Tunnel " + tunnelHostPort + " (total 1)"));
  EXPECT_TRUE(Logged("Start connecting HTTP Tunnel via " + tunnelHostPort));
  EXPECT_TRUE(Logged("Connecting HTTP Tunnel connected to target " + tunnelHostPort));
  EXPECT_EQ(HostAddr("127.0.0.1", tunnel.Port()), manager->GetConnectedHttpTunnelAddr());
  // No dispatch server is asked in tunnel mode.
  EXPECT_FALSE(Logged("Goto StateQueryGD"));
}

TEST_F(SessionConnectTest, PreloadAfterConnectAsksTheDispatchServersOnlyWhenFewServersRemain) {
  // Rows: cached servers; whether the dispatch servers are asked.
  struct {
    int cached;
    bool asks;
  } cases[] = {{0, true}, {5, true}, {6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cached);
    TearDown();
    SetUp();
    capture.Clear();
    std::vector<HostAddr> addresses;
    // The ports run from 1 to the row's count, so the addresses are all different and the registry
    // holds as many servers as the row says.
    for (int i = 0; i < c.cached; ++i) addresses.push_back(HostAddr("127.0.0.9", static_cast<unsigned short>(i + 1)));
    AddCandidates(addresses);
    MakeManager({});
    // Called directly, without a connection or a timer. The rows stand on both sides of the limit:
    // five cached servers still lead to a query, six do not.
    Access::DoPreloadZEVAddr(manager.get());
    EXPECT_EQ(c.asks, Logged("After connected, remains ZEV count = " + std::to_string(c.cached) +
                             ". Preload more ZEV addr from GD."));
    // A batch was started (or not): another cannot start meanwhile.
    EXPECT_EQ(c.asks, !GDManager::Instance()->StartQuery(manager.get()));
    RunLoop::Main().RunUntilIdle();
  }
}

}  // namespace
}  // namespace quorvex
