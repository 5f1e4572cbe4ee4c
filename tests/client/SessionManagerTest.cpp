/*
 * Drives SessionManager through its connection states without a real network or real waiting: a
 * fake clock, a fake reachability source and a log capture stand in for the outside world, and a
 * recording delegate notes what the client would be told. A typical test puts the manager into a
 * situation, drains the main run loop so that queued steps take effect, then compares the state,
 * the "session" log lines and the delegate's calls. Where a state is hard to reach from outside,
 * the test access class forces it. The later tests cover the traffic profiler, which is read by
 * plain calls after the fake clock has moved.
 */
#include "client/session/SessionManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/system/FileSystem.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/GDManager.h"
#include "client/session/LogManager.h"
#include "client/session/MonotonicStamp.h"
#include "client/session/NetworkDetector.h"
#include "client/session/ZEVManager.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/SessionManagerFixtures.h"
#include "tests/client/LoopbackUploads.h"

namespace quorvex {

namespace {

using platform::RunLoop;
using Access = SessionManagerTestAccess;
using session_manager_test::RecordingDelegate;
using namespace std::chrono_literals;

constexpr uint32_t kNone = 0, kWiFi = 0x2;

// The fakes and the delegate are declared before the manager, so they are built before it and
// destroyed after it. Keep that order if members are added.
class SessionManagerTest : public ::testing::Test {
 protected:
  // Starts from cleared singletons, since they are shared by the whole process and would carry one
  // test's data into the next. The upload redirection and the empty network flags are in place
  // before the manager is created, so it begins with no network.
  void SetUp() override {
    ResetAll();
    KeepLogUploadsOnLoopback();
    network.SetFlags(kNone);
    manager = SessionManager::Create({});
    manager->SetDelegate(&delegate);
  }
  // Order matters here. The delegate is a fixture member and dies with the test while the manager
  // is kept, so it is detached first; then the manager is quiesced and the loop drained, so that
  // remaining work runs before the singletons it may use are reset. One test calls this and
  // SetUp() by hand for every table row, so the pair must stay repeatable.
  void TearDown() override {
    manager->SetDelegate(nullptr);
    Access::Quiesce(manager.get());
    RunLoop::Main().RunUntilIdle();
    ResetAll();
    ServerAddressDefaults::RestoreForTesting();
    ServerAddressManager::ResetForTesting();
    // As in the process, a manager outlives the work that refers to it (a
    // dispatch batch still running calls it back by raw pointer).
    // Never destroyed: nothing is released at the process's end.
    static auto* kept = new std::vector<SmartPointer<SessionManager>>();
    // The move leaves the fixture's own pointer empty, ready for SetUp() to assign a new manager.
    kept->push_back(std::move(manager));
  }
  // The stored file is removed along with the in-memory state; otherwise candidates saved by one
  // test could turn up in the count another test expects.
  static void ResetAll() {
    NetworkDetector::ResetForTesting();
    ZEVManager::ResetForTesting();
    GDManager::ResetForTesting();
    LogManager::ResetForTesting();
    FileSystem::Instance()->RemoveFile(ZEVManager::StoragePath());
  }
  // Setting the flags is silent, as SetUp() relies on; it takes Notify() to announce the change
  // and the drain to let the manager react before the caller goes on.
  void NetworkUp() {
    network.SetFlags(kWiFi);
    network.Notify();
    RunLoop::Main().RunUntilIdle();
  }
  // Moves time in one jump and then runs what has become due. Advancing by a time-out less 1 ms
  // and then by 1 ms therefore tests the exact moment a timer fires.
  void Advance(int ms) {
    clock.AdvanceMillis(ms);
    RunLoop::Main().RunUntilIdle();
  }
  std::vector<std::string> SessionLines() const { return capture.ChannelLines("session"); }
  // Compares whole lines, not parts of them. An expectation that something was not logged passes
  // for misspelt text too, so keep these strings identical to the manager's messages.
  bool Logged(const std::string& text) const {
    std::vector<std::string> lines = SessionLines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  size_t CountLogged(const std::string& text) const {
    std::vector<std::string> lines = SessionLines();
    return std::count(lines.begin(), lines.end(), text);
  }
  void AddCandidates(int count) {
    ZEVManager::ZEVList list;
    int64_t now = WallClockMillis();
    for (int i = 0; i < count; ++i) {
      list.push_back(SmartPointer<ZEVManager::ZEVInfo>(new ZEVManager::ZEVInfo(
          HostAddr("127.0.0." + std::to_string(i + 1), 443), "dc", now, now)));
    }
    ZEVManager::Instance()->AddZEV(list);
  }

  testing_support::FakeClock clock;
  testing_support::FakeReachabilityNetwork network;
  testing_support::LogCapture capture;
  RecordingDelegate delegate;
  SmartPointer<SessionManager> manager;
};

TEST_F(SessionManagerTest, NameTablesAreBoundsChecked) {
  // One number is looked up in both tables, which differ in length: 12 is the last value with an
  // error name and 16 the last with a state name, so 13, 15 and 16 name a state but fall back to
  // "ErrorUnknown". The negative rows check the lower bound, and -1 has no state name either.
  struct {
    int value;
    const char* state;
    const char* error;
  } cases[] = {
      {-2, "StateUnknown", "ErrorUnknown"},
      {-1, "StateUnknown", "ErrorUnknown"},
      {0, "StateNotStart", "ErrorNetworkNotReady"},
      {5, "StateConnectZEV", "ErrorGDNotSupportedVersion"},
      {12, "StateRestarting", "ErrorServerBlocked"},
      {13, "StateRestarted", "ErrorUnknown"},
      {15, "StateHalt", "ErrorUnknown"},
      {16, "StateWaitClientResumed", "ErrorUnknown"},
      {17, "StateUnknown", "ErrorUnknown"},
      {1000, "StateUnknown", "ErrorUnknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(c.state, SessionManager::StateToText(c.value));
    EXPECT_STREQ(c.error, SessionManager::ErrorToText(c.value));
  }
}

TEST_F(SessionManagerTest, StartLogsItsSettingsAndRefusesASecondStart) {
  // Both settings are changed before Start() because it logs them; the two left alone show up as
  // NO in the expected lines.
  manager->SetFallbackOnProxyError(true);
  manager->SetStaticZEVAddr(HostAddr("127.0.0.1", 8443));
  EXPECT_EQ(SessionManager::StateNotStart, manager->GetState());
  EXPECT_TRUE(manager->Start());
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());
  // A refused start must leave the running wait untouched: the state stays, and the single
  // "progress 0.1" checked at the end shows that the wait was not entered a second time.
  EXPECT_FALSE(manager->Start());
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());

  // The order is part of the check: settings come before the first transition, and the refused
  // second start adds its one line at the end, naming the state it found.
  std::vector<std::string> expected = {
      "Start()",
      "Use HTTP tunnel: NO",
      "Use Static ZEV: 127.0.0.1:8443",
      "Fallback on proxy error: YES",
      "Fallback with HTTP tunnel: NO",
      "Goto StateWaitNetworkReady",
      "Start() with error state:StateWaitNetworkReady",
  };
  std::vector<std::string> lines = SessionLines();
  // Construction is logged too, before Start() is called, and is filtered out so that the
  // comparison covers just the start sequence.
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("construct") != std::string::npos; }),
              lines.end());
  EXPECT_EQ(expected, lines);
  EXPECT_EQ(std::vector<std::string>{"progress 0.1"}, delegate.calls);
}

// With no static address the getters give the default ports, 443 direct and 444 through the
// tunnel. Once an address is set both give 0, and the port to use is the address's own, 9001 here.
TEST_F(SessionManagerTest, StaticAddressPorts) {
  struct {
    const char* address;  // empty: an empty address
    uint16_t direct;
    uint16_t tunnel;
  } cases[] = {
      {"", 443, 444},
      {"127.0.0.1:9001", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A new manager for each row keeps the address of one row from affecting the next.
    SmartPointer<SessionManager> m = SessionManager::Create({});
    HostAddr address;
    if (*c.address) {
      ASSERT_TRUE(address.FromString(c.address));
    }
    m->SetStaticZEVAddr(address);
    EXPECT_EQ(c.direct, m->GetDirectPort());
    EXPECT_EQ(c.tunnel, m->GetTunnelPort());
    if (*c.address) {
      EXPECT_EQ(9001, m->GetStaticZEVAddr().Port());
    }
  }
}

TEST_F(SessionManagerTest, ConnectionModeCyclesThroughFailCountModuloEight) {
  // Rows: the fail count; tunnel mode and proxy skipping with each fallback
  // flag set on its own.
  struct {
    // The columns depend on the count's remainder by 8: tunnel mode for 5 and 7, proxy skipping
    // for 1, 2, 5 and 6. For example 21 leaves 5, so both are true, while 15 leaves 7, which gives
    // the tunnel but keeps the proxy.
    int count;
    bool tunnel;
    bool ignoreProxy;
  } cases[] = {
      {0, false, false}, {1, false, true},  {2, false, true},  {3, false, false},
      {4, false, false}, {5, true, true},   {6, false, true},  {7, true, false},
      {8, false, false}, {9, false, true},  {13, true, true},  {15, true, false},
      {16, false, false}, {21, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Access::SetConnectFailCount(manager.get(), c.count);
    // The rows share one manager, so the flags are cleared first. With them off, no fail count may
    // change the mode, which the next two checks confirm.
    manager->SetFallbackWithHttpTunnel(false);
    manager->SetFallbackOnProxyError(false);
    manager->SetUseHttpTunnel(false);
    EXPECT_FALSE(manager->InTunnelMode());
    EXPECT_FALSE(manager->ShouldIgnoreProxy());
    manager->SetFallbackWithHttpTunnel(true);
    EXPECT_EQ(c.tunnel, manager->InTunnelMode());
    EXPECT_FALSE(manager->ShouldIgnoreProxy());
    manager->SetFallbackOnProxyError(true);
    EXPECT_EQ(c.ignoreProxy, manager->ShouldIgnoreProxy());
    // With the fallback off again, the tunnel can come only from the explicit setting, which must
    // win at any fail count.
    manager->SetFallbackWithHttpTunnel(false);
    manager->SetUseHttpTunnel(true);
    EXPECT_TRUE(manager->InTunnelMode());
  }
  // The line is written when the answer is yes, not on each query: seven rows (1, 2, 5, 6, 9, 13
  // and 21) expect true, although the method is asked three times per row.
  EXPECT_EQ(7u, CountLogged("Ignore Proxy Setting as a fallback."));
}

TEST_F(SessionManagerTest, NoNetworkWithinThreeSecondsReportsAndWaitsAgain) {
  ASSERT_TRUE(manager->Start());
  RunLoop::Main().RunUntilIdle();
  // One millisecond short of the limit nothing may have happened yet; the next single millisecond
  // sets off the report.
  Advance(SessionManager::kNetworkReadyTimeoutMs - 1);
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());
  EXPECT_FALSE(Logged("Wait network ready timeout"));

  Advance(1);
  EXPECT_TRUE(Logged("Wait network ready timeout"));
  EXPECT_TRUE(Logged("Report error ErrorNetworkNotReady"));
  EXPECT_EQ(SessionManager::ErrorNetworkNotReady, manager->GetLastError());
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());
  // The second "progress 0.1" comes from entering the same wait again after the error, so the
  // client sees the failure and then a new attempt.
  std::vector<std::string> expected = {"progress 0.1", "error ErrorNetworkNotReady",
                                       "progress 0.1"};
  EXPECT_EQ(expected, delegate.calls);
  EXPECT_EQ(2u, CountLogged("Goto StateWaitNetworkReady"));

  // The new wait has its own time-out; a network in time cancels it.
  NetworkUp();
  // Covers the full length of the second wait. Were its timer still armed, the time-out line would
  // now be counted twice.
  Advance(SessionManager::kNetworkReadyTimeoutMs);
  EXPECT_EQ(1u, CountLogged("Wait network ready timeout"));
  EXPECT_TRUE(Logged("Network ready"));
}

TEST_F(SessionManagerTest, NetworkToRegistryWalksTheProgressValues) {
  // Rows: cached candidates, dispatch failures; whether the registry was
  // ready, whether fallback mode was logged.
  struct {
    int cached;
    int gdFailures;
    bool reachesConnect;
    bool fallback;
  } cases[] = {
      {3, 0, true, false},
      {0, 0, false, false},
      {0, 2, false, true},
  };
  for (const auto& c : cases) {
    // Gives each row its own label: 30, 0 and 2.
    SCOPED_TRACE(c.cached * 10 + c.gdFailures);
    // Replaces the manager and clears the singletons between rows, beginning with those that the
    // framework's own SetUp() call made.
    TearDown();
    SetUp();
    // The delegate and the capture belong to the fixture and outlive the SetUp() call, so the
    // records of the previous row have to be emptied by hand.
    delegate.calls.clear();
    delegate.progressValues.clear();
    capture.Clear();
    // Network, candidates and fail count are all arranged before Start(), so that one drain
    // carries the manager through the network wait and the later steps to the point being checked.
    NetworkUp();
    AddCandidates(c.cached);
    Access::SetGDFailCount(manager.get(), c.gdFailures);
    ASSERT_TRUE(manager->Start());
    RunLoop::Main().RunUntilIdle();

    EXPECT_TRUE(Logged("Network ready"));
    EXPECT_TRUE(Logged("Cached ZEV count = " + std::to_string(c.cached)));
    EXPECT_EQ(c.fallback,
              Logged("All GD keep failing. ZEV enable fallback mode, reuse old ZEV address."));
    std::vector<float> expected = {0.1f, 0.2f, 0.3f};
    if (c.reachesConnect) {
      expected.push_back(0.4f);
      EXPECT_TRUE(Logged("ZEV ready"));
      EXPECT_TRUE(Logged("Goto StateConnectZEV"));
    } else {
      EXPECT_EQ(SessionManager::StateWaitZEVReady, manager->GetState());
    }
    // A connect that starts goes on by itself (its candidates are refused
    // and it starts over): the walk up to it is what is checked.
    ASSERT_LE(expected.size(), delegate.progressValues.size());
    EXPECT_EQ(expected, std::vector<float>(delegate.progressValues.begin(),
                                           delegate.progressValues.begin() + expected.size()));
    // A manager still waiting for candidates must not report anything beyond 0.3, so here the
    // whole record has to match, not just its beginning.
    if (!c.reachesConnect) {
      EXPECT_EQ(expected, delegate.progressValues);
    }
    // The time-out of the network wait was cancelled.
    Advance(SessionManager::kNetworkReadyTimeoutMs);
    EXPECT_FALSE(Logged("Wait network ready timeout"));
    EXPECT_FALSE(Logged("Wait network ready timeout in wrong state"));
  }
}

TEST_F(SessionManagerTest, NetworkWhileSuspendedWaitsForResume) {
  // The suspend count is raised before the start, so the manager finds the network up but must
  // stop short of querying until the client resumes.
  Access::SetSuspendCount(manager.get(), 1);
  NetworkUp();
  ASSERT_TRUE(manager->Start());
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(Logged("Network ready but client is suspended. Wait client resumed."));
  EXPECT_EQ(SessionManager::StateWaitClientResumed, manager->GetState());
  EXPECT_FALSE(Logged("Goto StateQueryGD"));
}

TEST_F(SessionManagerTest, LateTransitionWhileRestartingIsDropped) {
  // While restarting, a step queued earlier may still arrive. It has to vanish without a log line,
  // a state change or a delegate call; the restart's own completion, sent further down, is the one
  // let through.
  Access::SetState(manager.get(), SessionManager::StateRestarting);
  Access::GotoState(manager.get(), SessionManager::StateConnectZEV);
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(SessionLines().size() <= 1u);  // at most the construction line
  EXPECT_EQ(SessionManager::StateRestarting, manager->GetState());
  EXPECT_TRUE(delegate.calls.empty());

  Access::GotoState(manager.get(), SessionManager::StateRestarted);
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(Logged("Goto StateWaitNetworkReady"));
  // StateRestarted serves as a signal and is not entered: the manager goes straight on to waiting
  // for the network, so no line names it as a destination.
  EXPECT_FALSE(Logged("Goto StateRestarted"));
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());
}

// An insecure session waits for the user: the delegate is asked and going
// on leads to the ready state (which, holding no session here, starts
// over); with no delegate to ask, the session is refused at once.
TEST_F(SessionManagerTest, ConfirmingAnInsecureConnectionAsksTheDelegateOrRefuses) {
  const std::string restart = "Restart() in state:StateConfirmInsecureConnection";
  // The state is forced because a confirmation is not a legal step from StateNotStart, where a new
  // manager stands.
  Access::SetState(manager.get(), SessionManager::StateHandshakeZEV);
  Access::GotoState(manager.get(), SessionManager::StateConfirmInsecureConnection);
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(SessionManager::StateConfirmInsecureConnection, manager->GetState());
  EXPECT_EQ(std::vector<std::string>{"insecure"}, delegate.calls);
  EXPECT_FALSE(Logged(restart));
  EXPECT_TRUE(manager->ProceedInsecureConnection(true));
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(Logged("Goto StateReady"));
  // The restart line still names the confirming state although "Goto StateReady" has been logged:
  // the missing session is noticed before the new state is taken.
  EXPECT_EQ(1u, CountLogged(restart));
  // An answer counts once. The manager has left the confirming state, so a repeated answer is
  // turned down.
  EXPECT_FALSE(manager->ProceedInsecureConnection(true));

  manager->SetDelegate(nullptr);
  Access::SetState(manager.get(), SessionManager::StateHandshakeZEV);
  Access::GotoState(manager.get(), SessionManager::StateConfirmInsecureConnection);
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(2u, CountLogged(restart));
  // Still one "insecure" call, the one from the first half; the second confirmation ended in a
  // restart without asking.
  EXPECT_EQ(1, std::count(delegate.calls.begin(), delegate.calls.end(), "insecure"));
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());
}

// The machine's steps: every report and loss may start over, the ready
// state needs a finished handshake, a disconnect needs the ready state.
TEST(SessionManagerTransitionTest, LegalSteps) {
  using S = SessionManager;
  // Many targets appear with both an allowed and a refused origin, which pins the rule from two
  // sides: StateHandshakeZEV may follow StateConnectZEV but not StateWaitZEVReady. Going from
  // StateRestarting to StateRestarted is refused because that value is handled before any
  // transition is made.
  struct {
    S::State from;
    S::State to;
    bool legal;
  } cases[] = {
      {S::StateNotStart, S::StateWaitNetworkReady, true},
      {S::StateReady, S::StateWaitNetworkReady, true},
      {S::StateWaitNetworkReady, S::StateNotStart, false},
      {S::StateWaitNetworkReady, S::StateWaitNetworkReadyTimeout, true},
      {S::StateQueryGD, S::StateWaitNetworkReadyTimeout, false},
      {S::StateWaitNetworkReady, S::StateQueryGD, true},
      {S::StateReady, S::StateConnectZEV, false},
      {S::StateWaitZEVReady, S::StateConnectZEV, true},
      {S::StateConnectZEV, S::StateHandshakeZEV, true},
      {S::StateWaitZEVReady, S::StateHandshakeZEV, false},
      {S::StateHandshakeZEV, S::StateReady, true},
      {S::StateConfirmInsecureConnection, S::StateReady, true},
      {S::StateConnectZEV, S::StateReady, false},
      {S::StateWaitNetworkReady, S::StateReady, false},
      {S::StateReconnectZEV, S::StateConfirmInsecureConnection, true},
      {S::StateNotStart, S::StateConfirmInsecureConnection, false},
      {S::StateReady, S::StateDisconnectZEV, true},
      {S::StateHandshakeZEV, S::StateDisconnectZEV, false},
      {S::StateDisconnectZEV, S::StateNetworkLost, true},
      {S::StateWaitNetworkReady, S::StateConnectionLost, true},
      {S::StateNotStart, S::StateConnectionLost, false},
      {S::StateConnectZEV, S::StateHalt, true},
      {S::StateReady, S::StateHalt, false},
      {S::StateWaitZEVReady, S::StateRestarting, true},
      {S::StateRestarting, S::StateRestarting, false},
      {S::StateReady, S::StateRestarting, false},
      {S::StateWaitNetworkReady, S::StateWaitClientResumed, true},
      {S::StateReady, S::StateWaitClientResumed, false},
      {S::StateRestarting, S::StateRestarted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(S::StateToText(c.from)) + " -> " + S::StateToText(c.to));
    EXPECT_EQ(c.legal, S::IsLegalTransition(c.from, c.to));
  }
}

#if QV_THREAD_CHECKS_ENABLED
// A step the table does not allow stops a checking build where it is taken.
TEST_F(SessionManagerTest, AnIllegalStepTripsTheCheck) {
  // In this style the child process runs the test binary anew up to the death statement instead of
  // continuing from a bare fork, which is more reliable when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The drain is inside the statement because the step may be taken only when the loop runs. The
  // pattern leaves the directory and the line number open, so edits to the source do not break it,
  // but it fixes the class and both state names.
  EXPECT_DEATH(
      {
        Access::GotoState(manager.get(), SessionManager::StateConfirmInsecureConnection);
        RunLoop::Main().RunUntilIdle();
      },
      "Illegal state transition at .*SessionManager.cpp:[0-9]+: SessionManager from StateNotStart to "
      "StateConfirmInsecureConnection");
}
#endif

TEST_F(SessionManagerTest, ErrorReportTellsAtOnceAndRetriesAfterItsDelay) {
  Access::SetState(manager.get(), SessionManager::StateWaitZEVReady);
  // Reporting and retrying are separate: the delegate hears of the error in the first drain, while
  // the state stays put until the 30000 ms are over.
  Access::ReportErrorWithRetryDelay(manager.get(), SessionManager::ErrorGDNotSupportedVersion,
                                    30000);
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(Logged("Report error ErrorGDNotSupportedVersion"));
  EXPECT_EQ(std::vector<std::string>{"error ErrorGDNotSupportedVersion"}, delegate.calls);
  EXPECT_EQ(SessionManager::ErrorGDNotSupportedVersion, manager->GetLastError());

  Advance(29999);
  EXPECT_EQ(SessionManager::StateWaitZEVReady, manager->GetState());
  EXPECT_FALSE(Logged("Goto StateWaitNetworkReady"));
  Advance(1);
  EXPECT_TRUE(Logged("Goto StateWaitNetworkReady"));
  EXPECT_EQ(SessionManager::StateWaitNetworkReady, manager->GetState());

  // Without a delegate the report is only logged; -1 has its own name.
  manager->SetDelegate(nullptr);
  // Earlier calls are already on record, so the number is remembered and compared instead of
  // expecting an empty list.
  size_t calls = delegate.calls.size();
  Access::ReportErrorWithRetryDelay(manager.get(), SessionManager::ErrorUnknown, 0);
  RunLoop::Main().RunUntilIdle();
  EXPECT_TRUE(Logged("Report error ErrorUnknown"));
  EXPECT_EQ(calls, delegate.calls.size());
  EXPECT_EQ(SessionManager::ErrorUnknown, manager->GetLastError());
}

TEST_F(SessionManagerTest, ProfilerOffGivesZeroAndIgnoresNullPointers) {
  // Traffic passed in while the profiler is off must not be counted, and a null session is
  // accepted since just the byte count matters here.
  manager->OnSessionSend(nullptr, 100);
  manager->OnSessionRecv(nullptr, 200);
  Advance(2000);
  // Starting from 7 shows that the getters write a zero themselves rather than leave the caller's
  // variables alone.
  unsigned long a = 7, b = 7;
  manager->GetNetworkSpeed(&a, &b);
  EXPECT_EQ(0u, a);
  EXPECT_EQ(0u, b);
  a = b = 7;
  manager->GetNetworkIOBytes(&a, &b);
  EXPECT_EQ(0u, a);
  EXPECT_EQ(0u, b);
  // Either output may be null when the caller wants one value or none; this is tried with the
  // profiler off and then on.
  manager->GetNetworkSpeed(nullptr, nullptr);
  manager->GetNetworkIOBytes(nullptr, nullptr);
  manager->EnableNetworkProfile(true);
  manager->GetNetworkSpeed(nullptr, &b);
  manager->GetNetworkIOBytes(&a, nullptr);
  EXPECT_EQ(0u, a);
  EXPECT_EQ(0u, b);
}

TEST_F(SessionManagerTest, ProfilerRates) {
  // Each row: byte counts sent at the start of consecutive seconds (then one
  // more second passes, or the pause), and the send rate read then.
  struct {
    // The rate is the sum of the last three completed seconds divided by 3, even if some were
    // idle: 900, 0, 0 gives 300. In the 3 s pause row the counts fall in seconds 0, 1 and 2 and
    // the reading is taken at 5 s, so seconds 2 to 4 count: 600 / 3 = 200. After 999 ms the first
    // second is still open and contributes nothing.
    const char* name;
    std::vector<uint32_t> perSecond;
    int pauseMs;
    unsigned long rate;
  } cases[] = {
      {"three full seconds", {3000, 3000, 3000}, 1000, 3000},
      {"rate spans three seconds", {900, 0, 0}, 1000, 300},
      {"oldest second drops out", {900, 300, 300, 300}, 1000, 300},
      {"a pause of 5 s clears both rings", {3000, 3000, 3000}, 5000, 0},
      {"a pause of 3 s keeps one second", {3000, 3000, 600}, 3000, 200},
      {"current second not counted", {3000}, 999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs empty rings and totals, hence its own manager.
    SmartPointer<SessionManager> m = SessionManager::Create({});
    m->EnableNetworkProfile(true);
    uint64_t total = 0;
    for (size_t i = 0; i < c.perSecond.size(); ++i) {
      // The clock moves between counts but not before the first, so three entries span two seconds
      // and the pause completes the third.
      if (i > 0) clock.AdvanceMillis(1000);
      m->OnSessionSend(nullptr, c.perSecond[i]);
      // Receiving twice as much as is sent would reveal the two directions being mixed up.
      m->OnSessionRecv(nullptr, c.perSecond[i] * 2);
      total += c.perSecond[i];
    }
    clock.AdvanceMillis(c.pauseMs);
    unsigned long send = 1, receive = 1;
    m->GetNetworkSpeed(&send, &receive);
    EXPECT_EQ(c.rate, send);
    EXPECT_EQ(c.rate * 2, receive);
    unsigned long sent = 0, received = 0;
    // Totals are kept apart from the rings: bytes that no longer affect the rate, as after the 5 s
    // pause, still count here.
    m->GetNetworkIOBytes(&sent, &received);
    EXPECT_EQ(total, sent);
    EXPECT_EQ(total * 2, received);
  }
}

TEST_F(SessionManagerTest, ProfilerSwitchingOnTwiceKeepsCountsAndOffOnClears) {
  manager->EnableNetworkProfile(true);
  manager->OnSessionSend(nullptr, 500);
  // Switching on what is already on must not reset anything; the 500 bytes survive. Going through
  // off and on again is what starts a new count.
  manager->EnableNetworkProfile(true);
  unsigned long sent = 0;
  manager->GetNetworkIOBytes(&sent, nullptr);
  EXPECT_EQ(500u, sent);
  manager->EnableNetworkProfile(false);
  manager->EnableNetworkProfile(true);
  manager->GetNetworkIOBytes(&sent, nullptr);
  EXPECT_EQ(0u, sent);
}

TEST_F(SessionManagerTest, RoundTripTimeKeepsTheLastValue) {
  EXPECT_EQ(0, manager->GetRoundTripTime());
  // No averaging takes place: each value replaces the one before, and 0 is stored like any other,
  // not skipped as missing.
  for (int ms : {120, 45, 0, 300}) {
    manager->OnContextUpdateRoundTripDelay(nullptr, ms);
    EXPECT_EQ(ms, manager->GetRoundTripTime());
  }
}

TEST_F(SessionManagerTest, ProfilerCountsFromTwoThreadsAreNotLost) {
  manager->EnableNetworkProfile(true);
  constexpr int kCalls = 100000;
  // Time moves on as the threads read it, so rings shift under the counts.
  clock.StepOnEachRead(50);
  auto run = [&](bool send) {
    for (int i = 0; i < kCalls; ++i) {
      if (send) manager->OnSessionSend(nullptr, 3);
      else manager->OnSessionRecv(nullptr, 5);
    }
  };
  // Two senders compete for the same counter while the receiver works on the other, so both an
  // update lost within one direction and interference between directions would show in the totals.
  std::thread a(run, true), b(run, false), c(run, true);
  a.join();
  b.join();
  c.join();
  // The clock is halted once all threads have been joined, so the final reading happens at a fixed
  // time.
  clock.StepOnEachRead(0);
  unsigned long sent = 0, received = 0;
  manager->GetNetworkIOBytes(&sent, &received);
  // Exact totals are required: two threads times 100000 calls times 3 bytes is 600000 sent, and
  // one thread times 100000 times 5 is 500000 received.
  EXPECT_EQ(2u * kCalls * 3, sent);
  EXPECT_EQ(1u * kCalls * 5, received);
}

}  // namespace
}  // namespace quorvex
