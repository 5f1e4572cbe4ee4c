#pragma once

// For a test whose subject is process-wide state (a singleton, a shared
// thread, a runtime option) that earlier tests of the same executable may
// already have set: the test runs again, alone, in a new process of this
// executable, and the running test passes or fails with it.
//
//   TEST(Suite, Name) {
//     if (!testing_support::InFreshProcess()) return;
//     ...  // runs in the new process only
//   }
//
// Test thread only (it sets the environment for the child while it starts).

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// True inside the new process. Otherwise runs it (with env added to the
// environment, sharding turned off), records a failure unless exactly this
// test passed there, and returns false.
bool InFreshProcess(const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace testing_support
