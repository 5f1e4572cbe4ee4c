/*
 * Reruns the current test alone in a child of the same executable and reports the child's result
 * as the parent's. An environment variable holding the full test name tells the child to run the
 * body.
 */
#include "testing/process/FreshProcess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "testing/fakes/ScopedEnv.h"
#include "testing/process/ChildProcess.h"

namespace testing_support {
namespace {

constexpr const char* kMarker = "TALVO_FRESH_PROCESS_TEST";
// Only a hang reaches it.
constexpr int kWaitMs = 600000;

}  // namespace

bool InFreshProcess(const std::vector<std::pair<std::string, std::string>>& env) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) {
    ADD_FAILURE() << "InFreshProcess called outside a test";
    return false;
  }
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* marker = getenv(kMarker);
  // Comparing names, not mere presence, means a marker for another test does not count.
  if (marker && name == marker) return true;

  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  scoped.push_back(std::make_unique<ScopedEnv>(kMarker, name.c_str()));
  // A shard index inherited from the parent could shard the one test away.
  scoped.push_back(std::make_unique<ScopedEnv>("GTEST_TOTAL_SHARDS", nullptr));
  scoped.push_back(std::make_unique<ScopedEnv>("GTEST_SHARD_INDEX", nullptr));
  for (const auto& [key, value] : env) scoped.push_back(std::make_unique<ScopedEnv>(key.c_str(), value.c_str()));
  ChildProcess child;
  const bool started = child.Start({"/proc/self/exe", "--gtest_filter=" + name}, ChildProcess::kStdoutAndStderr);
  // The child has its own copy of the environment by now, so the parent's values are restored
  // before the long wait.
  scoped.clear();
  if (!started) {
    ADD_FAILURE() << "cannot start a new process for " << name;
    return false;
  }
  int status = -1;
  // Output is drained before waiting, since a child can block on a full pipe.
  const bool ended = child.ReadToEnd(kWaitMs) && child.WaitForExit(kWaitMs, &status);
  const std::string& output = child.Output();
  // Exit status zero is not enough: a filter that matches nothing, or a skipped test, also exits
  // with zero.
  const bool passed = output.find("[  PASSED  ] 1 test.") != std::string::npos &&
                      output.find("[  SKIPPED ]") == std::string::npos;
  if (!ended) {
    ADD_FAILURE() << name << " did not end in its own process:\n" << output;
  } else if (status != 0 || !passed) {
    ADD_FAILURE() << name << " failed in its own process (exit status " << status << "):\n" << output;
  }
  return false;
}

}  // namespace testing_support
