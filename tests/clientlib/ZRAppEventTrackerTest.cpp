/*
 * Tests two shared services of the app. The event tracker passes each event to its observers in
 * the order they were added, and must cope with observers leaving while it does so. The idle timer
 * service keeps the application's idle timer disabled for as long as at least one name holds it.
 */
#include "clientlib/ZRAppEventTracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientlib/ZRApplicationIdleTimer.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "testing/ui/TestEnvironment.h"

namespace talvo {
namespace {

using platform::ui::Event;
using platform::ui::EventType;

// The time is stored before the hook runs, so an event counts as seen even when the hook changes
// the list of observers.
class Watcher : public platform::Object, public ZRAppEventTrackerObserver {
 public:
  std::vector<double> seen;
  std::function<void(Watcher&)> onEvent;
  void AppEventTrackerDidSendEvent(Event& event) override {
    seen.push_back(event.Time());
    if (onEvent) onEvent(*this);
  }
};

// Lacks the observer interface: the tracker accepts the call to add it but must not register it.
class NotAnObserver : public platform::Object {};

class ClientLibKitTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(m_env.TearDown(), ""); }
  testing_support::ui::TestEnvironment m_env;
};

TEST_F(ClientLibKitTest, TrackerTellsObserversInOrderOnceEach) {
  auto tracker = ZRAppEventTracker::SharedInstance();
  auto a = platform::Make<Watcher>();
  auto b = platform::Make<Watcher>();
  auto other = platform::Make<NotAnObserver>();
  std::vector<std::string> order;
  a->onEvent = [&](Watcher&) { order.push_back("a"); };
  b->onEvent = [&](Watcher&) { order.push_back("b"); };

  // b is added before a and once more after it, so the expected order "b", "a" proves both the
  // order of adding and that the repeat is ignored.
  tracker->AddObserver(b);
  tracker->AddObserver(a);
  tracker->AddObserver(b);  // once only
  tracker->AddObserver(other);
  EXPECT_TRUE(tracker->IsObserver(a.get()));
  EXPECT_FALSE(tracker->IsObserver(other.get()));

  Event first(EventType::kTouches, 1.0);
  tracker->SendEvent(first);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));

  tracker->RemoveObserver(b.get());
  tracker->RemoveObserver(b.get());  // absent: no effect
  Event second(EventType::kTouches, 2.0);
  tracker->SendEvent(second);
  EXPECT_EQ(a->seen, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(b->seen, (std::vector<double>{1.0}));
  // The tracker is shared, and the hook of a refers to locals of this test, so it must not stay
  // registered.
  tracker->RemoveObserver(a.get());
}

TEST_F(ClientLibKitTest, AnObserverLeavingByADeferredTaskHearsNothingAfterIt) {
  auto tracker = ZRAppEventTracker::SharedInstance();
  auto a = platform::Make<Watcher>();
  auto b = platform::Make<Watcher>();
  a->onEvent = [&](Watcher& self) {
    // The task keeps a bare reference to the watcher, so the watcher has to live until the loop
    // has run; the test's own pointer sees to that.
    platform::RunLoop::Main().Post([tracker, &self] { tracker->RemoveObserver(&self); });
  };
  // b removes a directly while being told: a, later in the walk, is not told.
  tracker->AddObserver(b);
  tracker->AddObserver(a);
  b->onEvent = [&](Watcher&) { tracker->RemoveObserver(a.get()); };
  Event first(EventType::kTouches, 1.0);
  tracker->SendEvent(first);
  EXPECT_TRUE(a->seen.empty());

  // Without its hook b no longer removes a, which can then be added again and show the deferred
  // way of leaving.
  b->onEvent = nullptr;
  tracker->AddObserver(a);
  Event second(EventType::kTouches, 2.0);
  tracker->SendEvent(second);  // a defers its removal
  Event third(EventType::kTouches, 3.0);
  tracker->SendEvent(third);   // the removal has not run yet
  // Two removals are waiting by now, one from each event a saw. The second finds a already gone
  // and does nothing.
  m_env.RunUntilIdle();
  Event fourth(EventType::kTouches, 4.0);
  tracker->SendEvent(fourth);
  EXPECT_EQ(a->seen, (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(b->seen, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  tracker->RemoveObserver(b.get());
}

// A repeated hold by one name counts once, so a single release ends it. Releasing the name ending
// in 0x2, which holds nothing, must not touch the hold of 0x1.
TEST_F(ClientLibKitTest, IdleTimerIsDisabledWhileAnyNameHoldsIt) {
  auto app = platform::ui::Application::Shared();
  std::vector<bool> changes;
  app->SetIdleHandler([&](bool disabled) { changes.push_back(disabled); });
  auto idle = ZRApplicationIdleTimer::SharedInstance();
  struct Step {
    bool disable;
    const char* name;
    bool disabledAfter;
  } steps[] = {
      {false, "never held", false},  // harmless repeat: enables again
      {true, "ZRDownloadManager", true},
      {true, "ZRDownloadManager", true},  // counts once
      {true, "ZRBrowserPepperObjectView.audioInput.0x1", true},
      {false, "ZRDownloadManager", true},
      {false, "ZRBrowserPepperObjectView.audioInput.0x2", true},
      {false, "ZRBrowserPepperObjectView.audioInput.0x1", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    idle->SetDisabled(s.disable, s.name);
    EXPECT_EQ(app->IdleTimerDisabled(), s.disabledAfter);
  }
  EXPECT_FALSE(idle->IsHeld("ZRDownloadManager"));
  // Seven calls give two changes: true at the first hold and false at the last release. Steps that
  // leave the state as it was do not reach the handler.
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  // The handler refers to the local list and the application object is shared, so it is taken off
  // before the list goes away.
  app->SetIdleHandler(nullptr);
}

}  // namespace
}  // namespace talvo
