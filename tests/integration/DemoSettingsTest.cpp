// The bundled run's settings: an engine-bound key set through its setting
// object reaches the device object on the rendering peer, the data-usage
// log prints this session's and this month's figures, and the clear-data
// page's six options clear every store (filled first, the peer setting two
// cookies and saving a login) before the session ends.

#include <gtest/gtest.h>

#include <regex>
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
      // Every store filled, the peer's two cookies and saved login included.
      "app: before clearing, history entries: some; cookies: a list of 2 cookies; saved logins: a list of 1 saved "
      "logins; image cache: ",
      "keywords: 1; secrets: 1 saved-login passwords, 1 sign-in tokens, 1 download-to-cloud tokens, 1 "
      "authentication-cache passwords",
      "app: the clear-data page clears Clear History, Clear Cookies, Clear Cache, Clear Form Data, Clear Saved "
      "Passwords, Clear 3rd-Party Authentication (options 63)",
      "server: received device package kind 4 (clear_cookies)",
      "/Documents/history): a folder of 0 entries",
      "/Library/Caches/HLData.sqlite): absent",
      "/Library/Caches/urlShortcuts.archive): absent",
      "/Library/Caches/favicon_cache): a folder of 0 entries",
      "/Library/Caches/autoComplete.plist): absent",
      "app: the clear-data page stored 63 as the next choice",
      "app: after clearing, the cookie file holds a list of 0 cookies; the saved-login file a list of 0 saved logins; "
      "the image cache ",
      "(the image put before is gone); the sites' stored data 0 files of 0 bytes; the keyword file 0 keywords; the "
      "authentication cache no entry; secrets left: 0 saved-login passwords, 0 sign-in tokens, 0 download-to-cloud "
      "tokens, 0 authentication-cache passwords",
      "talvo: done",
  };
  // The image cache is reset on disk: its blobs' bytes are gone.
  const std::regex imageBytes("image cache:? (\\d+) files of (\\d+) bytes");
  std::vector<long long> sizes;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), imageBytes); it != std::sregex_iterator(); ++it) {
    sizes.push_back(std::stoll((*it)[2].str()));
  }
  ASSERT_EQ(sizes.size(), 2u) << output;
  EXPECT_LT(sizes[1], sizes[0]) << output;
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
