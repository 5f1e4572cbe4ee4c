/*
 * Exercises the D-Bus backed services (idle inhibition, location and the Wi-Fi name) against a
 * Python peer process instead of the real desktop. The fixture starts the peer, waits for its
 * ready line and points the two bus address variables at the buses it printed, which has to happen
 * before a service connects. A test then drives a service, runs the main loop where answers come
 * later, and asks the peer over its standard input which calls arrived. The last test does without
 * the fixture, since it checks what happens when no bus can be reached.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Preferences.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/WifiName.h"
#include "platform/services/IdleInhibitor.h"
#include "platform/services/Location.h"
#include "platform/ui/Application.h"
#include "testing/SourcePath.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/ScopedEnv.h"
#include "testing/process/ChildProcess.h"

namespace platform::services {
namespace {

// Private session and system buses with the mocked screen saver,
// geolocation service and network manager (testing/peers).
class DbusServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_peer.Start({"/usr/bin/python3", testing_support::SourcePath("/testing/peers/dbus_services_peer.py")},
                             testing_support::ChildProcess::kStdout, {"PYTHONDONTWRITEBYTECODE=1"}));
    ASSERT_TRUE(m_peer.ReadUntil([&] { return HasLine("ready"); }, 60000)) << m_peer.Output();
    for (const std::string& line : m_peer.Lines()) {
      // Scanned once, after "ready", so the peer has to print both addresses before that line. The
      // offsets are the prefix lengths: "session=" has 8 characters, "system=" has 7.
      if (line.starts_with("session=")) m_session.emplace("DBUS_SESSION_BUS_ADDRESS", line.substr(8).c_str());
      if (line.starts_with("system=")) m_system.emplace("DBUS_SYSTEM_BUS_ADDRESS", line.substr(7).c_str());
    }
    // A fatal failure in SetUp keeps the test body from running, and so from calling the services
    // of the real session.
    ASSERT_TRUE(m_session && m_system);
  }

  bool HasLine(const std::string& wanted, size_t from = 0) {
    for (size_t i = from; i < m_peer.Lines().size(); ++i) {
      if (m_peer.Lines()[i] == wanted) return true;
    }
    return false;
  }

  // One command to the peer; its one-line answer.
  std::string Ask(const std::string& command) {
    // The count taken before writing marks where the answer lands: with 5 lines read so far it is
    // Lines()[5]. The peer must therefore print nothing unasked. After a timeout the test is
    // marked failed and the answer is empty.
    size_t before = m_peer.Lines().size();
    EXPECT_TRUE(m_peer.Write(command + "\n"));
    EXPECT_TRUE(m_peer.ReadUntil([&] { return m_peer.Lines().size() > before; }, 30000));
    return m_peer.Lines().size() > before ? m_peer.Lines()[before] : "";
  }

  // Runs the main loop until done holds (bounded).
  bool RunUntil(const std::function<bool()>& done) {
    return RunLoop::Main().RunUntil(done, std::chrono::milliseconds(30000));
  }

  testing_support::ChildProcess m_peer;
  std::optional<testing_support::ScopedEnv> m_session;
  std::optional<testing_support::ScopedEnv> m_system;
};

TEST_F(DbusServicesTest, IdleInhibitionCallsInhibitAndUnInhibit) {
  auto inhibitor = std::make_shared<ScreenSaverInhibitor>();
  std::vector<std::string> answers;
  inhibitor->SetAnswerObserver([&](const std::string& method, bool ok) {
    answers.push_back(method + (ok ? " ok" : " failed"));
  });
  InstallIdleInhibitor(inhibitor);
  auto app = ui::Application::Shared();
  app->SetIdleTimerDisabled(true);
  app->SetIdleTimerDisabled(true);  // no change, no call
  // Waiting here lets Inhibit finish, so the next release already has its cookie, unlike the
  // back-to-back pair further down.
  ASSERT_TRUE(RunUntil([&] { return answers.size() == 1; }));
  app->SetIdleTimerDisabled(false);
  ASSERT_TRUE(RunUntil([&] { return answers.size() == 2; }));
  // A release while Inhibit is answering un-inhibits once the cookie comes.
  app->SetIdleTimerDisabled(true);
  app->SetIdleTimerDisabled(false);
  ASSERT_TRUE(RunUntil([&] { return answers.size() == 4; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"Inhibit ok", "UnInhibit ok", "Inhibit ok", "UnInhibit ok"}));
  // The answers above are the client's view; the peer's record also proves the arguments, with
  // each UnInhibit handing back the cookie 4242.
  EXPECT_EQ(Ask("calls /org/freedesktop/ScreenSaver"),
            R"([["Inhibit", ["talvo", "Keeping the screen on for the browser"]], ["UnInhibit", [4242]], )"
            R"(["Inhibit", ["talvo", "Keeping the screen on for the browser"]], ["UnInhibit", [4242]]])");
  // The observer refers to the local answers, while the application is shared, so the handler is
  // taken out before the test returns.
  app->SetIdleHandler(nullptr);
}

TEST_F(DbusServicesTest, LocationStartsUpdatesAndStopsOnlyWithConsent) {
  GeoclueLocation location;
  std::vector<LocationFix> fixes;
  std::vector<std::string> errors;
  auto onUpdate = [&](const LocationFix& fix) { fixes.push_back(fix); };
  auto onError = [&](const std::string& e) { errors.push_back(e); };

  Location::SetConsent(false);
  {
    testing_support::LogCapture log;
    EXPECT_FALSE(location.Start(onUpdate, onError));
    EXPECT_FALSE(location.IsRunning());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Location: not allowed by the user; not starting"});
  }
  EXPECT_EQ(Ask("calls /org/freedesktop/GeoClue2/Manager"), "[]");

  Location::SetConsent(true);
  ASSERT_TRUE(location.Start(onUpdate, onError));
  // An error ends the wait too, so a refusal shows its text below instead of running into the time
  // limit.
  ASSERT_TRUE(RunUntil([&] { return !fixes.empty() || !errors.empty(); }));
  ASSERT_EQ(fixes.size(), 1u) << (errors.empty() ? "" : errors[0]);
  EXPECT_DOUBLE_EQ(fixes[0].latitude, 48.8566);
  EXPECT_DOUBLE_EQ(fixes[0].longitude, 2.3522);
  EXPECT_DOUBLE_EQ(fixes[0].altitude, 35.0);
  EXPECT_DOUBLE_EQ(fixes[0].accuracy, 3000.0);
  EXPECT_DOUBLE_EQ(fixes[0].timestamp, 1700000000.5);
  location.Stop();
  EXPECT_FALSE(location.IsRunning());
  // The client's calls, once Stop has arrived.
  std::string calls;
  // Stop gives the test nothing to wait for, so each round lets the loop send what is pending and
  // asks the peer again, at most 100 times.
  for (int i = 0; i < 100 && calls.find("\"Stop\"") == std::string::npos; ++i) {
    RunLoop::Main().RunUntilIdle();
    calls = Ask("calls /org/freedesktop/GeoClue2/Client/1");
  }
  EXPECT_EQ(calls, R"([["Start", []], ["Stop", []]])");
  EXPECT_EQ(Ask("client"), R"(["talvo", 500, 4])");
  EXPECT_TRUE(errors.empty());
}

TEST_F(DbusServicesTest, WifiNameComesFromNetworkManager) {
  EXPECT_EQ(CurrentWifiName(), "");
  ASSERT_EQ(Ask("wifi HomeNet"), "ok");
  // The name is read anew on each call; the empty answer from before is not kept.
  EXPECT_EQ(CurrentWifiName(), "HomeNet");
}

TEST(IdleInhibitorTest, WithoutASessionBusNothingHappensButALogLine) {
  testing_support::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  // D-Bus clients may also look for a session bus in the runtime directory, so that path has to
  // lead nowhere as well.
  testing_support::ScopedEnv noRuntime("XDG_RUNTIME_DIR", "/nonexistent");
  testing_support::LogCapture log;
  ScreenSaverInhibitor inhibitor;
  inhibitor.SetInhibited(true);
  inhibitor.SetInhibited(false);
  inhibitor.SetInhibited(true);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("Idle inhibitor: cannot reach the session bus"), std::string::npos) << log.Lines()[0];
}

}  // namespace
}  // namespace platform::services
