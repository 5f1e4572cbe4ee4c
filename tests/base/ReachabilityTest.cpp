/*
 * Checks how a Reachability monitor turns flag words into a status and how it tells its observers
 * about each notice. The fixture's tests set flags on a fake network, send a notice and run the
 * main loop until a Recorder has been called. A Recorder notes the status it saw and can then act
 * on the monitor from inside the callback, which is how detaching, attaching and releasing during
 * a notice are exercised. The last test uses the system source instead, with real routes in a
 * network namespace.
 */
#include "base/net/Reachability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/net/ReachabilitySource.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "tests/platform/net/TestNetns.h"

using namespace quorvex;
using testing_support::FakeReachabilityNetwork;
using platform::RunLoop;
using namespace std::chrono_literals;

namespace {

// Bits are or-ed into one flag word: kReachable | kConnectionRequired | kOnDemand is 0x2 | 0x4 |
// 0x20 = 0x26.
constexpr uint32_t kReachable = 0x2, kConnectionRequired = 0x4, kOnTraffic = 0x8,
                   kIntervention = 0x10, kOnDemand = 0x20, kWWAN = 0x40000;

// Records every notification it gets, into its own list and a shared log.
class Recorder final : public ReachabilityObserver {
 public:
  // The log is borrowed and must outlive the recorder; null means that only the recorder's own
  // list is filled.
  explicit Recorder(std::vector<Recorder*>* log = nullptr) : m_log(log) {}
  void OnReachabilityStatusChanged(SmartPointer<Reachability> reachability) override {
    seen.push_back(reachability->status);
    if (m_log) m_log->push_back(this);
    // Runs after the status has been noted, so an action that detaches this recorder or drops the
    // monitor still leaves the call counted. The by-value parameter holds a reference for as long
    // as the action runs.
    if (action) action(reachability.get());
  }

  std::vector<ReachabilityStatus> seen;
  std::function<void(Reachability*)> action;

 private:
  std::vector<Recorder*>* m_log;
};

class ReachabilityTest : public ::testing::Test {
 protected:
  // One notice from the fake network, delivered.
  void Notice(const Recorder& witness) {
    // The size is taken before the notice is sent, so calls left from earlier notices do not
    // satisfy the wait.
    size_t before = witness.seen.size();
    m_network.Notify();
    // A fatal assertion in a helper leaves only the helper; the test body goes on and its own
    // checks must fail as well.
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return witness.seen.size() > before; }, 5s));
  }
  // Runs everything posted so far.
  void Flush() {
    bool reached = false;
    // The marker queues behind what was posted earlier, so once it has run, a check that nothing
    // was delivered means something.
    RunLoop::Main().Post([&] { reached = true; });
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return reached; }, 5s));
  }

  // As a fixture member the fake is there before the body creates a monitor and goes only after
  // the body's locals have gone.
  FakeReachabilityNetwork m_network;
};

TEST_F(ReachabilityTest, StatusFollowsTheFlags) {
  // The rows show that nothing counts without kReachable, and that kWWAN then gives DataNetwork
  // even if a connection is required. Otherwise a required connection needs kOnDemand or
  // kOnTraffic and no kIntervention: 0x26 is WiFi, while 0x36, with 0x10 added, is NoNetwork.
  struct Case {
    uint32_t flags;
    ReachabilityStatus status;
  } cases[] = {
      {0, NoNetwork},
      {kWWAN, NoNetwork},
      {kReachable, WiFi},
      {kReachable | kWWAN, DataNetwork},
      {kReachable | kWWAN | kConnectionRequired, DataNetwork},
      {kReachable | kIntervention, WiFi},
      {kReachable | kConnectionRequired, NoNetwork},
      {kReachable | kConnectionRequired | kOnDemand, WiFi},
      {kReachable | kConnectionRequired | kOnDemand | kIntervention, NoNetwork},
      {kReachable | kConnectionRequired | kOnTraffic, WiFi},
      {kReachable | kConnectionRequired | kOnTraffic | kIntervention, NoNetwork},
      {kConnectionRequired | kOnDemand, NoNetwork},
  };
  SmartPointer<Reachability> monitor = Reachability::Create();
  Recorder recorder;
  monitor->Attach(&recorder);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    m_network.SetFlags(c.flags);
    // Asked before the notice goes out, so the answer comes from a fresh read and not from the
    // monitor's update.
    EXPECT_EQ(Reachability::Query(), c.status);
    Notice(recorder);
    EXPECT_EQ(monitor->status, c.status);
    EXPECT_EQ(recorder.seen.back(), c.status);
  }
  // Locals are destroyed in reverse order, so the recorder goes before the monitor, which would be
  // left with a pointer to it.
  monitor->Detach(&recorder);
}

TEST_F(ReachabilityTest, CreateReadsOnceAndNotifiesUntilReleased) {
  m_network.SetFlags(kReachable | kWWAN);
  SmartPointer<Reachability> monitor = Reachability::Create();
  // The loop has not run yet: Create itself has read the flags.
  EXPECT_EQ(monitor->status, DataNetwork);
  EXPECT_EQ(m_network.ScheduledCount(), 1);
  // A temporary monitor reads without scheduling.
  EXPECT_EQ(Reachability::Query(), DataNetwork);
  EXPECT_EQ(m_network.ScheduledCount(), 1);

  // A notice posted before the release never reaches the released monitor.
  m_network.Notify();
  monitor = nullptr;
  EXPECT_EQ(m_network.ScheduledCount(), 0);
  // Runs whatever the notice had queued; a delivery that still used the monitor would touch a
  // destroyed object here.
  Flush();
}

TEST_F(ReachabilityTest, SameFlagsTwiceGiveTwoNotifications) {
  m_network.SetFlags(kReachable);
  SmartPointer<Reachability> monitor = Reachability::Create();
  Recorder recorder;
  monitor->Attach(&recorder);
  Notice(recorder);
  // The status is unchanged, so a monitor that reported only changes would let this wait time out.
  Notice(recorder);
  EXPECT_EQ(recorder.seen, (std::vector<ReachabilityStatus>{WiFi, WiFi}));
  monitor->Detach(&recorder);
}

TEST_F(ReachabilityTest, UnreadableFlagsKeepTheStatusButStillNotify) {
  m_network.SetFlags(kReachable);
  SmartPointer<Reachability> monitor = Reachability::Create();
  Recorder recorder;
  monitor->Attach(&recorder);
  m_network.SetFlagsReadable(false);
  // Zero flags would mean NoNetwork, so the WiFi recorded below can only be the status kept from
  // before.
  m_network.SetFlags(0);
  Notice(recorder);
  EXPECT_EQ(recorder.seen, std::vector<ReachabilityStatus>{WiFi});
  m_network.SetFlagsReadable(true);
  // The zero flags set earlier are read only now, and the status follows.
  Notice(recorder);
  EXPECT_EQ(monitor->status, NoNetwork);
  monitor->Detach(&recorder);
}

TEST_F(ReachabilityTest, MonitorWithoutTarget) {
  m_network.SetFlags(kReachable);
  m_network.SetCreateFails(true);
  // Create still returns a monitor when the fake refuses to make the target; it reports NoNetwork
  // although the flags say kReachable.
  SmartPointer<Reachability> monitor = Reachability::Create();
  EXPECT_EQ(monitor->status, NoNetwork);
  EXPECT_FALSE(monitor->StartNotifier());
  EXPECT_EQ(m_network.ScheduledCount(), 0);
  EXPECT_EQ(Reachability::Query(), NoNetwork);
  monitor->UpdateStatus();
  EXPECT_EQ(monitor->status, NoNetwork);
  // Nothing was ever scheduled, so this stop has nothing to undo and must simply return.
  monitor->StopNotifier();
}

TEST_F(ReachabilityTest, StopAndRestartNotifier) {
  SmartPointer<Reachability> monitor = Reachability::Create();
  Recorder recorder;
  monitor->Attach(&recorder);
  monitor->StopNotifier();
  EXPECT_EQ(m_network.ScheduledCount(), 0);
  m_network.Notify();
  // No call is expected, so there is nothing to wait for; the queue is emptied before the list is
  // checked.
  Flush();
  EXPECT_TRUE(recorder.seen.empty());
  EXPECT_TRUE(monitor->StartNotifier());
  // The recorder was not attached again: stopping the notifier keeps the observers.
  Notice(recorder);
  EXPECT_EQ(recorder.seen.size(), 1u);
  monitor->Detach(&recorder);
}

TEST_F(ReachabilityTest, ObserversAreCalledOnceEachInTheOrderTheyWereAttached) {
  std::vector<Recorder*> log;
  // Four copies of one recorder share the log. The vector never grows afterwards, so the attached
  // addresses stay valid.
  std::vector<Recorder> recorders(4, Recorder(&log));
  SmartPointer<Reachability> monitor = Reachability::Create();
  // Attached out of order, one twice; detaching an absent one does nothing.
  for (int i : {2, 0, 3, 1, 2}) monitor->Attach(&recorders[i]);
  Recorder absent;
  monitor->Detach(&absent);
  Notice(recorders[0]);
  // Attaching 2, 0, 3, 1, 2 gives 2, 0, 3, 1: the second 2 neither adds a call nor moves the
  // first.
  std::vector<Recorder*> expected = {&recorders[2], &recorders[0], &recorders[3], &recorders[1]};
  EXPECT_EQ(log, expected);
  for (Recorder& recorder : recorders) monitor->Detach(&recorder);
}

TEST_F(ReachabilityTest, ObserverDetachingItselfMissesOnlyLaterNotices) {
  std::vector<Recorder> recorders(3);
  SmartPointer<Reachability> monitor = Reachability::Create();
  for (Recorder& recorder : recorders) monitor->Attach(&recorder);
  // Whatever its place in the order, the one that leaves does not stop the
  // others of the same notice.
  for (size_t leaving = 0; leaving < recorders.size(); ++leaving) {
    SCOPED_TRACE(leaving);
    for (Recorder& recorder : recorders) {
      recorder.seen.clear();
      // Clears the previous round's action, or the last leaver would detach itself again.
      recorder.action = nullptr;
      // Brings back the recorder that left in the previous round; for the others this is a
      // duplicate and changes nothing.
      monitor->Attach(&recorder);
    }
    Recorder& leaver = recorders[leaving];
    leaver.action = [&](Reachability* r) { r->Detach(&leaver); };
    // The witness must be one that stays, or the second wait would time out: leaving 0, 1, 2 gives
    // witness 1, 2, 0.
    const Recorder& witness = recorders[(leaving + 1) % recorders.size()];
    Notice(witness);
    for (Recorder& recorder : recorders) EXPECT_EQ(recorder.seen.size(), 1u);
    Notice(witness);
    for (size_t i = 0; i < recorders.size(); ++i) {
      EXPECT_EQ(recorders[i].seen.size(), i == leaving ? 1u : 2u) << i;
    }
  }
  for (Recorder& recorder : recorders) monitor->Detach(&recorder);
}

TEST_F(ReachabilityTest, ObserverDetachedByAnotherDuringANoticeIsNotCalled) {
  // Its owner may already have destroyed it.
  std::vector<Recorder> recorders(2);
  Recorder* first = &recorders[0];
  Recorder* second = &recorders[1];
  SmartPointer<Reachability> monitor = Reachability::Create();
  monitor->Attach(first);
  monitor->Attach(second);
  first->action = [&](Reachability* r) { r->Detach(second); };
  Notice(*first);
  // Lets the rest of the notice finish before checking that the second recorder was passed over.
  Flush();
  EXPECT_TRUE(second->seen.empty());
  monitor->Detach(first);
}

TEST_F(ReachabilityTest, ObserverAttachedDuringANoticeJoinsTheNextOne) {
  Recorder first, late;
  SmartPointer<Reachability> monitor = Reachability::Create();
  monitor->Attach(&first);
  // The action runs in both notices; the second Attach is a duplicate, so the late recorder is
  // still called just once.
  first.action = [&](Reachability* r) { r->Attach(&late); };
  Notice(first);
  EXPECT_TRUE(late.seen.empty());
  Notice(first);
  EXPECT_EQ(late.seen.size(), 1u);
  monitor->Detach(&first);
  monitor->Detach(&late);
}

TEST_F(ReachabilityTest, LastReleaseInsideANoticeWaitsForTheWalk) {
  std::vector<Recorder> recorders(2);
  SmartPointer<Reachability> monitor = Reachability::Create();
  for (Recorder& recorder : recorders) monitor->Attach(&recorder);
  // Whichever is called first drops the only outside reference.
  for (Recorder& recorder : recorders) {
    // The recorder called second assigns null to a pointer that is already null, which does
    // nothing.
    recorder.action = [&](Reachability*) { monitor = nullptr; };
  }
  m_network.Notify();
  // Waits for both recorders, as the one called second must still be reached after the reference
  // was dropped.
  ASSERT_TRUE(RunLoop::Main().RunUntil(
      [&] { return !recorders[0].seen.empty() && !recorders[1].seen.empty(); }, 5s));
  EXPECT_FALSE(monitor);
  EXPECT_EQ(m_network.ScheduledCount(), 0);
}

// The system source, against the routing table of a namespace the test makes.
TEST(ReachabilityNetnsTest, DefaultRouteOverVethGivesWiFiThenNoNetwork) {
  test_netns::Netns netns;
  ASSERT_TRUE(netns.created()) << netns.error();
  ASSERT_TRUE(netns.AddVethPair()) << netns.error();

  SmartPointer<Reachability> monitor;
  // Starts at WiFi so that the NoNetwork expected below can only come from Query.
  ReachabilityStatus queried = WiFi;
  // Only creation and Query run inside the namespace. The monitor is then used from outside and
  // still follows the routes of the namespace it was created in.
  ASSERT_TRUE(netns.RunInside([&] {
    monitor = Reachability::Create();
    queried = Reachability::Query();
  })) << netns.error();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->status, NoNetwork);
  EXPECT_EQ(queried, NoNetwork);
  Recorder recorder;
  monitor->Attach(&recorder);

  ASSERT_TRUE(netns.Ip("route add default via 10.200.0.2 dev veth0")) << netns.error();
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return !recorder.seen.empty(); }, 10s));
  EXPECT_EQ(monitor->status, WiFi);
  // Query reads afresh, so it has to run inside the namespace again to see the new route.
  ASSERT_TRUE(netns.RunInside([&] { queried = Reachability::Query(); })) << netns.error();
  EXPECT_EQ(queried, WiFi);

  ASSERT_TRUE(netns.Ip("route del default")) << netns.error();
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return recorder.seen.size() >= 2; }, 10s));
  EXPECT_EQ(monitor->status, NoNetwork);
  // Exactly two entries: each route change led to one notification.
  EXPECT_EQ(recorder.seen, (std::vector<ReachabilityStatus>{WiFi, NoNetwork}));
  monitor->Detach(&recorder);
}

}  // namespace
