#include "base/system/SystemExceptionHandler.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace quorvex {
namespace {

// Faults keep whatever action the process had: enabling installs no handler
// that could swallow them.
TEST(SystemExceptionHandlerTest, EnableKeepsTheFaultSignalsActions) {
  const int signals[] = {SIGSEGV, SIGBUS, SIGFPE};
  struct sigaction before[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sigaction(signals[i], nullptr, &before[i]), 0);

  EXPECT_TRUE(SystemExceptionHandler::Enable());
  EXPECT_TRUE(SystemExceptionHandler::Enable());

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(signals[i]);
    struct sigaction after;
    ASSERT_EQ(sigaction(signals[i], nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler);
    EXPECT_EQ(after.sa_flags, before[i].sa_flags);
  }
}

}  // namespace
}  // namespace quorvex
