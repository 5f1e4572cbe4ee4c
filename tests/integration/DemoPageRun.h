#pragma once

// The demo program run against the rendering peer with the bundled page
// (testing/peers/demo_page.py): started drawing into a file, fed more of the
// page's commands, ended by the server. Main thread of one test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/SourcePath.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/process/ChildProcess.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace demo_run {

inline const std::string kPageScript = testing_support::SourcePath("/testing/peers/demo_page.py");
constexpr int kWaitMs = 120000;  // only a hang reaches it

// Starts the peer (with the further peer arguments) and the demo against it,
// drawing into file with the further arguments and environment, and waits
// until the peer answered the page's load; viewId, when given, gets the page
// view's id.
inline ::testing::AssertionResult StartDemoPage(testing_support::RenderPeerProcess& peer,
                                                testing_support::ChildProcess& demo, const std::string& home,
                                                const std::string& file, const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& environment,
                                                const std::vector<std::string>& peerArguments = {},
                                                long* viewId = nullptr) {
  std::vector<std::string> peerArgv = {"--handshake", "--pages"};
  peerArgv.insert(peerArgv.end(), peerArguments.begin(), peerArguments.end());
  if (!peer.Start(peerArgv)) return ::testing::AssertionFailure() << "the peer did not start";
  std::vector<std::string> argv = {TALVO_DEMO_PATH, "--server", "127.0.0.1:" + std::to_string(peer.Port()),
                                   "--plain", "--png", file, "--seconds", "120"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = {"TALVO_HOME=" + home};
  env.insert(env.end(), environment.begin(), environment.end());
  if (!demo.Start(argv, testing_support::ChildProcess::kStdoutAndStderr, env)) {
    return ::testing::AssertionFailure() << "the demo did not start";
  }
  std::string load;
  if (!peer.WaitFor(
          [](const std::string& l) {
            return l.find("\"event\":\"page_load\"") != std::string::npos &&
                   l.find("\"answered\":true") != std::string::npos;
          },
          &load)) {
    return ::testing::AssertionFailure() << "the page's load was not answered";
  }
  if (viewId) *viewId = testing_support::RenderPeerProcess::IntField(load, "id");
  return ::testing::AssertionSuccess();
}

// The server ends the session in order; the demo's output once it exited
// with status.
inline ::testing::AssertionResult EndByTheServer(testing_support::RenderPeerProcess& peer,
                                                 testing_support::ChildProcess& demo, int* status) {
  if (!peer.Send("{\"cmd\":\"disconnect\",\"reason\":-1100,\"then\":\"close\"}")) {
    return ::testing::AssertionFailure() << "the disconnect was not sent";
  }
  if (!demo.ReadToEnd(kWaitMs) || !demo.WaitForExit(kWaitMs, status)) {
    return ::testing::AssertionFailure() << "the demo did not end";
  }
  return ::testing::AssertionSuccess();
}

// Sends the peer the commands demo_page.py prints for arguments, a line each.
inline ::testing::AssertionResult SendPageScript(testing_support::RenderPeerProcess& peer,
                                                 const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/python3", kPageScript};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string commands;
  if (!testing_support::RunCommand(argv, &commands)) return ::testing::AssertionFailure() << commands;
  size_t start = 0;
  while (start < commands.size()) {
    size_t end = commands.find('\n', start);
    if (end == std::string::npos) end = commands.size();
    if (end > start && !peer.Send(commands.substr(start, end - start))) {
      return ::testing::AssertionFailure() << "the peer took no command";
    }
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace demo_run
}  // namespace quorvex
