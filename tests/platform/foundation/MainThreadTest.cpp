#include "platform/foundation/MainThread.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

// The checks are compiled out of release builds, so there is nothing to die.
#if PLATFORM_THREAD_CHECKS_ENABLED
TEST(MainThreadDeathTest, MainOnlyCallsOffTheMainThreadAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PLATFORM_MAIN_ONLY();  // fine here
  EXPECT_DEATH(std::thread([] { PLATFORM_MAIN_ONLY(); }).join(), "Thread check failed at .*MainThreadTest.cpp.*must run on the main thread");
}
#endif

}  // namespace
}  // namespace platform
