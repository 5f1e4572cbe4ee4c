// The bundled run as the app drives it, through the client library: the
// client-wide notifications of a cut connection come in order, an upgrade
// suggestion reaches the facade's delegate, the proxy's credential is typed
// into the prompt once and the reconnection asks nothing, a setting reaches
// the device object on the rendering peer, the login takes its key from
// standard input without ever printing it, and the hidden memory overlay's
// relay reaches the plug-in display. The run's tinyproxy ends with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process/ChildProcess.h"
#include "testing/process/LeftoverProcesses.h"

namespace quorvex {
namespace {

using testing_support::ChildProcess;

constexpr int kWaitMs = 240000;  // only a hang reaches it
constexpr const char* kKey = "test-password";

// Where each fragment first occurs after the previous one's position; npos
// from the first that does not.
size_t InOrder(const std::string& text, const std::vector<std::string>& fragments, std::string* missing) {
  size_t at = 0;
  for (const std::string& fragment : fragments) {
    const size_t found = text.find(fragment, at);
    if (found == std::string::npos) {
      *missing = fragment;
      return std::string::npos;
    }
    at = found + fragment.size();
  }
  return at;
}

TEST(DemoClientLibraryTest, TheAppsRunThroughTheLibraryBehindAnAuthenticatingProxy) {
  testing_support::LeftoverProcesses leftovers;
  ChildProcess demo;
  ASSERT_TRUE(demo.Start({TALVO_DEMO_PATH, "--proxy", "--set", "text-reflow=on", "--login", "user@example.com",
                          "--memory-warning"},
                         ChildProcess::kStdoutAndStderr));
  ASSERT_TRUE(demo.Write(std::string(kKey) + "\n"));
  demo.CloseStdin();
  int status = -2;
  ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
  ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
  const std::string& output = demo.Output();
  EXPECT_EQ(0, status) << output;
  // Nothing the run started outlives it.
  EXPECT_EQ(leftovers.Left(), std::vector<std::string>{}) << output;

  struct Step {
    const char* name;
    std::vector<std::string> fragments;
  } steps[] = {
      {"the application object makes the client",
       {"client library: the application object describes the device:", "client library: and configures the engine "
        "client:", "app: starts the facade"}},
      {"the prompt, answered once, then the session through the proxy",
       {"the engine's proxy list for", "kind 1 (HTTPS proxy)", "no credential",
        "app: the prompt \"Authentication for HTTPS Proxy 127.0.0.1:", "app: the user types demo-",
        "and presses \"OK\"", "the engine's proxy list now: kind 1 (HTTPS proxy)", "with a password",
        "ZRBrowserClientChangeConnectionStateNotification state 2 (connected)",
        "ZRBrowserClientIsConnectedNotification connectResult 0", "client library: the session went through kind 1"}},
      {"the cut connection and the new session",
       {"server: cuts the connection", "ZRBrowserClientLostConnectionNotification", "app: talvoServerDidDisconnect",
        "ZRBrowserClientChangeConnectionStateNotification state 1 (connecting)", "app: talvoServerDidConnect",
        "ZRBrowserClientChangeConnectionStateNotification state 2 (connected)",
        "ZRBrowserClientIsConnectedNotification connectResult 2 (a new session after a lost one)",
        "client library: the reconnection asked nothing"}},
      {"configuration values, the setting and the login",
       {"app: queryCorvelDataWithKey:@\"mirror\" gives 3 value(s)", "app: queryCorvelDataWithKey:@\"absent\" gives 0",
        "app: turns text reflow on", "server: the device object's text-reflow attribute is now 1",
        "app: logged in as user@example.com"}},
      {"the memory warning while the plug-in plays",
       {"plug-in frames presented", "app: the kit's memory-pressure trigger fires (the memory overlay is hidden)",
        "the overlay counted 1 memory warning(s); the engine's MemoryWarning registry told its "}},
      {"the end", {"session: disconnected cleanly", "talvo: done"}},
  };
  size_t from = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::string missing;
    const size_t at = InOrder(output.substr(from), step.fragments, &missing);
    ASSERT_NE(at, std::string::npos) << "missing: " << missing << "\n" << output;
    from += at;
  }
  // The server's page action reached the app's add-on list.
  EXPECT_NE(output.find("app: the add-on list holds 1 action(s) ([\"demo-translate\"])"), std::string::npos) << output;
  // The dispatch answer's upgrade suggestion reached the facade's delegate.
  EXPECT_NE(output.find("app: the server suggests version 1.1.0.0 (https://talvo.test/get)"), std::string::npos)
      << output;
  // The plug-in display heard the warning.
  EXPECT_EQ(output.find("registry told its 0 observer(s)"), std::string::npos) << output;
  // The proxy was asked once; the key never shows.
  EXPECT_EQ(output.find("app: the prompt", output.find("app: the prompt") + 1), std::string::npos) << output;
  EXPECT_EQ(output.find(kKey), std::string::npos) << output;
}

}  // namespace
}  // namespace quorvex
