/*
 * Plays scripted touches, shakes and waits on a fake clock and checks which idle and shake notices
 * the app posts, at which second and in what order. World installs the app, shows a window and
 * records the notices as text, while its Play method turns step words into driver calls. One test
 * runs a table of scripts, each in a fresh World; the other plays a single script and looks at
 * what an event tracker observer received and what had been posted by then.
 */
#include "ui/App/HLTalvoApp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "clientlib/ZRAppEventTracker.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Window.h"
#include "testing/ui/Driver.h"
#include "testing/ui/TestEnvironment.h"

namespace talvo {
namespace {

using testing_support::ui::Driver;
using testing_support::ui::TestEnvironment;

// Counts what reaches the event tracker, and whether the app had already
// posted its notices for that event when it did.
class TrackerWatch : public platform::Object, public ZRAppEventTrackerObserver {
 public:
  // Copies the notice list at the moment a motion event arrives, so notices posted later cannot
  // slip into the comparison. A second shake would overwrite the first copy.
  void AppEventTrackerDidSendEvent(platform::ui::Event& event) override {
    ++events;
    if (event.Type() == platform::ui::EventType::kMotion) shakesSeenAtTracker = *notices;
  }
  int events = 0;
  // Points into the owning World's list without owning it; it must be set before a motion event
  // arrives, because it is read there without a null check.
  const std::vector<std::string>* notices = nullptr;
  std::vector<std::string> shakesSeenAtTracker;
};

double Seconds() { return static_cast<double>(platform::Clock::NowMicros()) / 1e6; }

// A shown window under HLTalvoApp on the fake clock; the app's notices are
// recorded in order with the second since the start they came at (rounded).
struct World {
  // The app is installed before the shared application is fetched, since the cast gives null for
  // any other application class. The start time is taken last, so set-up does not count towards
  // the seconds in the recorded notices.
  World() {
    HLTalvoApp::Install();
    app = std::dynamic_pointer_cast<HLTalvoApp>(platform::ui::Application::Shared());
    window = platform::ui::Window::Create();
    window->SetRootView(platform::ui::View::Create(window->Bounds()));
    window->Show();
    window->MakeMain();
    for (const char* name : {HLTalvoApp::kDeviceShakeNotice, HLTalvoApp::kTouchIdleBeginNotice,
                             HLTalvoApp::kTouchIdleEndNotice}) {
      platform::NotificationHub::Default()->Observe(owner, name, nullptr, [this](const platform::Notification& n) {
        std::ostringstream at;
        // The cast truncates, so adding 0.5 rounds to the nearest second: a notice at 23.9 is
        // written as 24, one at 12.1 as 12.
        at << n.name << "@" << static_cast<int>(Seconds() - start + 0.5);
        notices.push_back(at.str());
      });
    }
    watch = platform::Make<TrackerWatch>();
    watch->notices = &notices;
    ZRAppEventTracker::SharedInstance()->AddObserver(watch);
    start = Seconds();
  }
  // The observers go first, because the notice callback captures this World and the tracker watch
  // points into its list. The window and app references are then released before the environment
  // is torn down, which must return an empty string for the test to pass.
  ~World() {
    ZRAppEventTracker::SharedInstance()->RemoveObserver(watch.get());
    platform::NotificationHub::Default()->Remove(owner);
    watch = nullptr;
    window->Hide();
    window = nullptr;
    app = nullptr;
    EXPECT_EQ(env.TearDown(), "");
  }

  // Steps: "down", "up", "cancel" (one finger), "pinch" (two fingers down,
  // move and up together), "reset" (the plug-in views' notice), "shake",
  // "wait N" (seconds on the fake clock).
  void Play(const std::vector<std::string>& steps) {
    // Holds the finger from the latest "down"; "up" and "cancel" act on it, so a script needs a
    // "down" before either of them.
    int finger = -1;
    for (const std::string& step : steps) {
      if (step == "down") {
        finger = driver.FingerDown({100, 100});
      } else if (step == "up") {
        driver.FingerUp(finger);
      } else if (step == "cancel") {
        driver.FingerCancel(finger);
      } else if (step == "pinch") {
        // The same finger handles go through all three calls, so a pinch is one two-finger gesture
        // made of a down, a move and an up.
        auto fingers = driver.FingersDown({{100, 100}, {200, 200}});
        driver.FingersMove(fingers, {{90, 90}, {210, 210}});
        driver.FingersUp(fingers);
      } else if (step == "reset") {
        platform::NotificationHub::Default()->Post(HLTalvoApp::kTouchIdleTimerResetNotice);
      } else if (step == "shake") {
        driver.Shake();
      } else if (step.rfind("wait ", 0) == 0) {
        // The prefix "wait " is five characters long, so "wait 11.9" advances the clock by 11.9
        // seconds.
        driver.Advance(std::stod(step.substr(5)));
      } else {
        // Records a failure without stopping, so the remaining steps still play.
        ADD_FAILURE() << "unknown step " << step;
      }
    }
  }

  // Declared before the driver, which is built from it; members are destroyed in reverse order, so
  // it also outlives the driver.
  TestEnvironment env;
  Driver driver{env};
  std::shared_ptr<HLTalvoApp> app;
  std::shared_ptr<platform::ui::Window> window;
  // Serves as the identity under which the notice observers are registered, letting one Remove
  // call drop them all; its number is not used.
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::shared_ptr<TrackerWatch> watch;
  std::vector<std::string> notices;
  double start = 0;
};

struct IdleCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> notices;  // name@whole seconds since the start
  bool idleAtEnd;
};

// Waits sit just beside the 12-second limit to pin the timer down. In the second script the finger
// lifts at 0 and again at 11.9; the second lift restarts the timer, so idle begins at 23.9,
// recorded as 24, and the script ends at 24.0. In the cancel script the later lift comes at 20,
// which gives 32, and no second end notice appears because the app had not gone idle in between.
TEST(TalvoAppTest, TouchIdleFollowsSingleFingersAndTheResetNotice) {
  const IdleCase cases[] = {
      {"idle from the start: nothing before a touch", {"wait 30"}, {}, true},
      {"the first touch ends idle once; 12 s after the lift idle begins",
       {"down", "up", "wait 11.9", "down", "up", "wait 11.9", "wait 0.2"},
       {"HLTouchIdleEnd@0", "HLTouchIdleBegin@24"},
       true},
      {"no timer runs while a finger is down", {"down", "wait 20", "cancel", "wait 20"}, {"HLTouchIdleEnd@0"}, false},
      {"a cancelled touch leaves no timer; a later lift re-arms it",
       {"down", "cancel", "wait 20", "down", "up", "wait 12.1"},
       {"HLTouchIdleEnd@0", "HLTouchIdleBegin@32"},
       true},
      {"a pinch neither ends idle nor moves the timer", {"pinch", "wait 20"}, {}, true},
      {"a pinch while active leaves the running timer", {"down", "up", "wait 6", "pinch", "wait 6.1"},
       {"HLTouchIdleEnd@0", "HLTouchIdleBegin@12"}, true},
      {"the reset leaves idle silently and arms the timer", {"reset", "wait 12.1"}, {"HLTouchIdleBegin@12"}, true},
      {"a reset while active neither shortens nor extends the timer",
       {"down", "up", "wait 6", "reset", "wait 6.1"},
       {"HLTouchIdleEnd@0", "HLTouchIdleBegin@12"},
       true},
      {"a lift while idle arms a timer whose end finds idle and posts nothing",
       {"down", "up", "wait 12.1", "down", "up", "wait 30"},
       {"HLTouchIdleEnd@0", "HLTouchIdleBegin@12", "HLTouchIdleEnd@12", "HLTouchIdleBegin@24"},
       true},
      {"a shake posts once and leaves idle alone", {"shake", "wait 13"}, {"HLDeviceShake@0"}, true},
  };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World per case starts again with an empty notice list and a new start time, so the
    // cases do not depend on their order.
    World world;
    ASSERT_TRUE(world.app);
    world.Play(c.steps);
    EXPECT_EQ(world.notices, c.notices);
    EXPECT_EQ(world.app->InIdle(), c.idleAtEnd);
  }
}

TEST(TalvoAppTest, EveryEventReachesTheTrackerOnceAfterTheAppsOwnHandling) {
  World world;
  std::vector<std::string> logged;
  // The hook writes into a local vector, so the previous hook is put back before that vector goes
  // out of scope.
  platform::LogHook previous = platform::SetLogHook([&logged](std::string_view line) { logged.emplace_back(line); });
  world.Play({"down", "up", "shake", "pinch"});
  platform::SetLogHook(previous);
  // Down and up, the shake, and the pinch's down, move and up.
  EXPECT_EQ(world.watch->events, 6);
  // The shake notice was posted before the tracker saw the shake.
  EXPECT_EQ(world.watch->shakesSeenAtTracker, (std::vector<std::string>{"HLTouchIdleEnd@0", "HLDeviceShake@0"}));
  // Searches for the whole line, level prefix included, anywhere in the log, so other logged lines
  // do not matter.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "INFO: Shake detected by shake gesture"), logged.end());
}

}  // namespace
}  // namespace talvo
