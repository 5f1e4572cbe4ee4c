// The application's run with a screen: refreshes at the display's rate while
// something moves and not after, and ends through the terminate path on a
// closed window or a signal.

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Notify.h"
#include "platform/ui/ScreenPresenter.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::ui {
namespace {

// One call into the pacer. busy is passed on only for kRefreshed; for kWoken its value has no
// effect.
struct PacerStep {
  enum Kind { kWoken, kRefreshed } kind;
  double now;
  bool busy;
  double expected;  // seconds until the next refresh; negative: sleeps
};

// The name becomes part of the test's name, so it must be unique in the table and hold only
// characters that gtest allows there.
struct PacerCase {
  const char* name;
  double rate;
  std::vector<PacerStep> steps;
};

class FramePacerTest : public ::testing::TestWithParam<PacerCase> {};

TEST_P(FramePacerTest, RefreshesWhileBusyAndSleepsOtherwise) {
  // One pacer serves all steps of a case, so what a step expects depends on the calls before it.
  FramePacer pacer(GetParam().rate);
  for (const PacerStep& step : GetParam().steps) {
    double next = step.kind == PacerStep::kWoken ? pacer.Woken(step.now) : pacer.Refreshed(step.now, step.busy);
    // Any negative result means sleep; its size is not compared.
    if (step.expected < 0) {
      EXPECT_LT(next, 0) << "at " << step.now;
    } else {
      EXPECT_NEAR(next, step.expected, 1e-9) << "at " << step.now;
    }
  }
}

// The interval expected in the cases that give a rate of 0.
constexpr double kFrame = 1.0 / 60;

// Steps are worked out from the last refresh. Refreshed at 2 and woken a quarter frame later,
// three quarters of a frame remain; woken at 9 the boundary is long past, so the wait is 0. After
// a refresh at 1 the next is due at 1 + kFrame, but when it comes at 1.5 a whole frame is counted
// from 1.5.
INSTANTIATE_TEST_SUITE_P(
    Table, FramePacerTest,
    ::testing::Values(
        PacerCase{"FirstWakeRefreshesAtOnce", 0, {{PacerStep::kWoken, 5, false, 0}}},
        PacerCase{"BusyFramesComeAtTheRate",
                  0,
                  {{PacerStep::kRefreshed, 1, true, kFrame}, {PacerStep::kRefreshed, 1 + kFrame, true, kFrame}}},
        PacerCase{"AKnownRateIsKept", 120, {{PacerStep::kRefreshed, 1, true, 1.0 / 120}}},
        PacerCase{"NothingToShowSleeps", 0, {{PacerStep::kRefreshed, 1, true, kFrame}, {PacerStep::kRefreshed, 1.02, false, -1}}},
        // Woken soon after a refresh: waits for the frame's boundary.
        PacerCase{"WokenWithinAFrameWaitsForItsBoundary",
                  0,
                  {{PacerStep::kRefreshed, 2, false, -1}, {PacerStep::kWoken, 2 + kFrame / 4, false, 0.75 * kFrame}}},
        PacerCase{"WokenLongAfterRefreshesAtOnce",
                  0,
                  {{PacerStep::kRefreshed, 2, false, -1}, {PacerStep::kWoken, 9, false, 0}}},
        // A refresh that ran late starts the count anew: no catching up.
        PacerCase{"ALateRefreshDoesNotCatchUp",
                  0,
                  {{PacerStep::kRefreshed, 1, true, kFrame}, {PacerStep::kRefreshed, 1.5, true, kFrame}}}),
    [](const ::testing::TestParamInfo<PacerCase>& info) { return std::string(info.param.name); });

// A screen whose input never stops: its descriptor is always readable, and
// each pump of it moves the fake clock a frame on, so refreshes come due
// without any sleep. The script acts on the frames it is asked to show.
class ScriptedScreen : public ScreenPresenter {
 public:
  // The starting count of 1 makes the descriptor readable before the first Pump has written to it.
  explicit ScriptedScreen(testing_support::FakeClock& clock)
      : m_clock(clock), m_fd(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ScriptedScreen() override { close(m_fd); }
  std::function<void(int present)> onPresent;
  int presents = 0;
  bool Pump() override {
    uint64_t value;
    // Reading an eventfd resets its count to zero. The next read then fails, since the descriptor
    // does not block, and the loop ends.
    while (read(m_fd, &value, sizeof value) > 0) {
    }
    m_clock.AdvanceSeconds(1.0 / 60);
    // Makes the descriptor readable again, so a wait on it returns at once.
    uint64_t one = 1;
    ssize_t written = write(m_fd, &one, sizeof one);
    (void)written;
    return false;
  }
  bool Present() override {
    // Counted before the callback, so a script sees 1 on the first frame.
    ++presents;
    if (onPresent) onPresent(presents);
    return true;
  }
  int InputFd() const override { return m_fd; }

 private:
  testing_support::FakeClock& m_clock;
  int m_fd;
};

class ApplicationRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NotificationHub::Default()->Observe(m_owner, notify::kApplicationWillTerminate, nullptr,
                                        [this](const Notification&) { events.push_back("will terminate"); });
  }
  void TearDown() override {
    // The observer's callback holds a plain pointer to this fixture, so it must be gone before the
    // fixture is.
    NotificationHub::Default()->Remove(m_owner);
    EXPECT_EQ(env.TearDown(), "");
  }
  testing_support::ui::TestEnvironment env;
  std::vector<std::string> events;
  // Serves only as an identity to observe and remove under; the number inside is not read.
  std::shared_ptr<int> m_owner = std::make_shared<int>(0);
};

TEST_F(ApplicationRunTest, RunsUntilTerminatedAndIsLaunchedMeanwhile) {
  ScriptedScreen screen(env.Clock());
  auto app = Application::Shared();
  // The argument is the number of frames presented so far. Frame 1 shows that Run had launched the
  // application by its first refresh, and frame 6 ends the run, so the count must stay at exactly
  // 6.
  screen.onPresent = [&](int pump) {
    if (pump == 1) events.push_back(app->IsLaunched() ? "launched" : "not launched");
    // Work posted by anyone runs between refreshes.
    if (pump == 2) RunLoop::Main().Post([&] { events.push_back("posted work"); });
    if (pump == 6) app->Terminate();
  };
  EXPECT_EQ(app->Run(screen), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"launched", "posted work", "will terminate"}));
  EXPECT_EQ(screen.presents, 6);
  EXPECT_FALSE(app->IsRunning());
  EXPECT_EQ(Timer::ActiveCount(), 0u);
}

TEST_F(ApplicationRunTest, TerminatedFromPostedWorkEndsTheRunToo) {
  ScriptedScreen screen(env.Clock());
  auto app = Application::Shared();
  screen.onPresent = [&](int pump) {
    // The termination runs from the loop and not inside Present, so one more frame may come before
    // it takes effect; hence the limit of 4 below.
    if (pump == 3) RunLoop::Main().Post([app] { app->Terminate(); });
  };
  EXPECT_EQ(app->Run(screen), 0);
  EXPECT_EQ(events, std::vector<std::string>{"will terminate"});
  EXPECT_LE(screen.presents, 4);
}

class ApplicationRunSignalTest : public ApplicationRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(ApplicationRunSignalTest, GoesThroughTheTerminatePath) {
  const int signal = GetParam();
  // A null new action only queries the current one. It is read before Run so that the last check
  // can tell whether the run put the handler back.
  struct sigaction before {};
  sigaction(signal, nullptr, &before);
  ScriptedScreen screen(env.Clock());
  auto app = Application::Shared();
  screen.onPresent = [&](int pump) {
    // raise returns only after the handler has run, so the signal lands in the middle of a
    // refresh. Under the default action either signal would end the test process.
    if (pump == 2) raise(signal);
    // The run would go on without the signal's termination.
    if (pump == 50) app->Terminate();
  };
  EXPECT_EQ(app->Run(screen), 0);
  EXPECT_EQ(events, std::vector<std::string>{"will terminate"});
  // Fewer than 50 frames shows that the signal ended the run, and not the fallback above.
  EXPECT_LT(screen.presents, 50);
  struct sigaction after {};
  sigaction(signal, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

INSTANTIATE_TEST_SUITE_P(Signals, ApplicationRunSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

TEST_F(ApplicationRunTest, ASecondRunWhileOneGoesIsRefused) {
  ScriptedScreen screen(env.Clock());
  auto app = Application::Shared();
  // Neither of the results 0 and 1, so a nested call that never happened would be noticed.
  int nested = -1;
  screen.onPresent = [&](int pump) {
    // Calls Run from inside the outer run's Present. The refused call must return 1 at once and
    // leave the outer run going, which then reaches frame 2 and ends with 0.
    if (pump == 1) nested = app->Run(screen);
    if (pump == 2) app->Terminate();
  };
  EXPECT_EQ(app->Run(screen), 0);
  EXPECT_EQ(nested, 1);
}

}  // namespace
}  // namespace platform::ui
