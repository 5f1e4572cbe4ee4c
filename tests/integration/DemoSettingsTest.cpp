// The bundled run's settings: an engine-bound key set through its setting
// object reaches the device object on the rendering peer, the data-usage
// log prints this session's and this month's figures, and the clear-data
// page's options clear the stores before the session ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process/ChildProcess.h"
#include "testing/process/LeftoverProcesses.h"

namespace quorvex {
namespace {

using testing_support::ChildProcess;

constexpr int kWaitMs = 240000;  // only a hang reaches it

TEST(DemoSettingsTest, EngineBoundSettingDataUsageAndClearing) {
  testing_support::LeftoverProcesses leftovers;
  ChildProcess demo;
  ASSERT_TRUE(demo.Start({TALVO_DEMO_PATH, "--set", "HLBlockPopupEnabled=0", "--clear-data", "63"},
                         ChildProcess::kStdoutAndStderr));
  demo.CloseStdin();
  int status = -2;
  ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
  ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
  const std::string& output = demo.Output();
  EXPECT_EQ(0, status) << output;
  EXPECT_EQ(leftovers.Left(), std::vector<std::string>{}) << output;
  const std::vector<std::string> fragments = {
      "app: sets HLBlockPopupEnabled to 0 through its setting object; the client configuration reads off",
      "server: the device object's HLBlockPopupEnabled attribute is now 0",
      "server: reports to the device that it read",
      "app: data usage from the log: this session ",
      "app: the clear-data page clears Clear History, Clear Cookies, Clear Cache, Clear Form Data, Clear Saved "
      "Passwords, Clear 3rd-Party Authentication (options 63)",
      "server: received device package kind 4 (clear_cookies)",
      "/Documents/history): absent",
      "/Library/Caches/HLData.sqlite): absent",
      "/Library/Caches/autoComplete.plist): absent",
      "app: the clear-data page stored 63 as the next choice",
      "talvo: done",
  };
  // The cache's clear reaches the device too (its place among the store
  // lines depends on the peer's timing).
  EXPECT_NE(output.find("server: received device package kind 56 (clear_resource_cache)"), std::string::npos)
      << output;
  size_t at = 0;
  for (const std::string& fragment : fragments) {
    const size_t found = output.find(fragment, at);
    ASSERT_NE(found, std::string::npos) << "missing: " << fragment << "\n" << output;
    at = found + fragment.size();
  }
}

}  // namespace
}  // namespace quorvex
