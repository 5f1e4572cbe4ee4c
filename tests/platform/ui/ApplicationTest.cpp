/*
 * Takes the shared application through its lifecycle and checks what each transition leaves
 * behind: delegate calls, posted notifications and the resulting state. Both kinds of event go
 * into one log, marked d: and n:, so their order relative to each other is compared as well.
 * Further tests check that preferences reach the disk on background and termination, that a
 * factory decides the application's class, and that URLs are handled in both directions, incoming
 * through the delegate and outgoing through an opener function.
 */
#include "platform/ui/Application.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Preferences.h"
#include "platform/ui/Notify.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::ui {
namespace {

using Log = std::vector<std::string>;

class Recorder : public Object, public AppDelegate {
 public:
  Log log;
  // Stays without an answer until a test assigns one, which lets the recorder play a delegate that
  // was asked but did not decide.
  Answer<bool> openAnswer;
  void DidFinishLaunching(Application&, const Dictionary&) override { log.push_back("d:DidFinishLaunching"); }
  void DidBecomeActive(Application&) override { log.push_back("d:DidBecomeActive"); }
  void WillResignActive(Application&) override { log.push_back("d:WillResignActive"); }
  void DidEnterBackground(Application&) override { log.push_back("d:DidEnterBackground"); }
  void WillEnterForeground(Application&) override { log.push_back("d:WillEnterForeground"); }
  void WillTerminate(Application&) override { log.push_back("d:WillTerminate"); }
  void DidReceiveMemoryWarning(Application&) override { log.push_back("d:DidReceiveMemoryWarning"); }
  Answer<bool> OpenRequested(Application&, const std::string& url) override {
    log.push_back("d:OpenRequested " + url);
    return openAnswer;
  }
};

class ApplicationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The fixture gives up its recorder before the environment tears down, and the environment's
    // report must then be empty.
    m_recorder.reset();
    EXPECT_EQ(m_env.TearDown(), "");
  }
  testing_support::ui::TestEnvironment m_env;
  std::shared_ptr<Recorder> m_recorder = Make<Recorder>();
};

TEST_F(ApplicationTest, TransitionsCallTheDelegateThenPostInOrder) {
  auto app = Application::Shared();
  app->SetDelegate(WeakFrom<AppDelegate>(m_recorder));
  const char* names[] = {notify::kApplicationDidFinishLaunching, notify::kApplicationDidBecomeActive,
                         notify::kApplicationWillResignActive,   notify::kApplicationDidEnterBackground,
                         notify::kApplicationWillEnterForeground, notify::kApplicationWillTerminate,
                         notify::kApplicationDidReceiveMemoryWarning};
  for (const char* name : names) {
    NotificationHub::Default()->Observe(m_recorder, name, nullptr, [this, app](const Notification& n) {
      EXPECT_EQ(n.sender, app);
      // Cuts the leading "Application" off the name, so an entry reads n:DidBecomeActive and pairs
      // with the delegate's d:DidBecomeActive.
      m_recorder->log.push_back("n:" + n.name.substr(std::string("Application").size()));
    });
  }
  // The steps run in table order on one application, and each starts from the state the one before
  // left, so moving or inserting a step changes what later ones should expect. A transition passes
  // through the states between: going to the background while active first resigns, and becoming
  // active from the background first enters the foreground. Where nothing changes, the expected
  // log is empty.
  struct Step {
    const char* what;
    std::function<void()> act;
    Log expected;
    ApplicationState state;
  } steps[] = {
      {"launch", [&] { app->Launch(); },
       {"d:DidFinishLaunching", "n:DidFinishLaunching", "d:DidBecomeActive", "n:DidBecomeActive"},
       ApplicationState::kActive},
      {"launch again", [&] { app->Launch(); }, {}, ApplicationState::kActive},
      {"resign", [&] { app->ResignActive(); }, {"d:WillResignActive", "n:WillResignActive"}, ApplicationState::kInactive},
      {"become active", [&] { app->BecomeActive(); }, {"d:DidBecomeActive", "n:DidBecomeActive"}, ApplicationState::kActive},
      {"background from active resigns first", [&] { app->EnterBackground(); },
       {"d:WillResignActive", "n:WillResignActive", "d:DidEnterBackground", "n:DidEnterBackground"},
       ApplicationState::kBackground},
      {"a repeated background notice changes nothing", [&] { app->EnterBackground(); }, {}, ApplicationState::kBackground},
      {"resign while in the background", [&] { app->ResignActive(); }, {}, ApplicationState::kBackground},
      {"active from the background enters the foreground first", [&] { app->BecomeActive(); },
       {"d:WillEnterForeground", "n:WillEnterForeground", "d:DidBecomeActive", "n:DidBecomeActive"},
       ApplicationState::kActive},
      {"foreground while active", [&] { app->EnterForeground(); }, {}, ApplicationState::kActive},
      {"memory warning", [&] { app->ReceiveMemoryWarning(); },
       {"d:DidReceiveMemoryWarning", "n:DidReceiveMemoryWarning"}, ApplicationState::kActive},
      {"terminate", [&] { app->Terminate(); },
       {"d:WillResignActive", "n:WillResignActive", "d:WillTerminate", "n:WillTerminate"}, ApplicationState::kInactive},
      {"nothing after termination", [&] { app->BecomeActive(); app->EnterBackground(); app->Terminate(); }, {},
       ApplicationState::kInactive},
  };
  for (const Step& step : steps) {
    // Cleared per step, so an expected log holds only that step's own events.
    m_recorder->log.clear();
    step.act();
    // The step's label is printed on failure, since all steps share these two checks.
    EXPECT_EQ(m_recorder->log, step.expected) << step.what;
    EXPECT_EQ(app->State(), step.state) << step.what;
  }
}

TEST_F(ApplicationTest, BackgroundAndTerminationWritePreferencesAtOnce) {
  auto app = Application::Shared();
  app->Launch();
  auto prefs = Preferences::Standard();
  struct stat st;
  ASSERT_TRUE(prefs->Set("lastTab", 3));
  // stat fails because the file does not exist yet: Set alone has changed only the values in
  // memory. Without this check, the one after EnterBackground would prove nothing.
  EXPECT_NE(stat(prefs->Path().c_str(), &st), 0);
  app->EnterBackground();
  EXPECT_EQ(stat(prefs->Path().c_str(), &st), 0);
  EXPECT_FALSE(prefs->HasUnwrittenChanges());
  app->BecomeActive();
  ASSERT_TRUE(prefs->Set("lastTab", 4));
  app->Terminate();
  EXPECT_FALSE(prefs->HasUnwrittenChanges());
  // A second object on the same path has not seen the Set above, so the 4 must come from the file.
  EXPECT_EQ(Preferences(prefs->Path()).GetInt("lastTab"), 4);
}

// A type of its own, so that the cast in the test succeeds only if the factory made the shared
// application.
class CustomApplication : public Application {
 public:
  bool custom = true;
};

TEST_F(ApplicationTest, FactoryPicksTheClassAndOpenRequestsAskTheDelegate) {
  // Must come before Shared(), which is expected to hand out what the factory makes.
  Application::SetFactory([] { return Make<CustomApplication>(); });
  auto app = std::dynamic_pointer_cast<CustomApplication>(Application::Shared());
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->HandleOpenRequest("talvo://x"));  // no delegate
  app->SetDelegate(WeakFrom<AppDelegate>(m_recorder));
  // The delegate is asked, as the log below shows, but gives no answer, and that counts as a
  // refusal.
  EXPECT_FALSE(app->HandleOpenRequest("talvo://unanswered"));
  m_recorder->openAnswer = true;
  EXPECT_TRUE(app->HandleOpenRequest("talvo://yes"));
  EXPECT_EQ(m_recorder->log, (Log{"d:OpenRequested talvo://unanswered", "d:OpenRequested talvo://yes"}));
  // No opener has been set yet, so nothing can open the URL.
  EXPECT_FALSE(app->OpenUrl("https://example.org/"));
  std::vector<std::string> opened;
  // CanOpenUrl passes checkOnly as true and must have no effect, so only real openings are
  // recorded. That is why opened holds one entry although the same URL was also checked.
  app->SetUrlOpener([&](const std::string& url, bool checkOnly) {
    if (!checkOnly) opened.push_back(url);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    return url.rfind("https:", 0) == 0;
  });
  EXPECT_TRUE(app->CanOpenUrl("https://example.org/"));
  EXPECT_FALSE(app->CanOpenUrl("ftp://example.org/"));
  EXPECT_TRUE(app->OpenUrl("https://example.org/"));
  EXPECT_EQ(opened, Log{"https://example.org/"});
  app->SetIdleTimerDisabled(true);
  EXPECT_TRUE(app->IdleTimerDisabled());
}

}  // namespace
}  // namespace platform::ui
