/*
 * Exercises the thread-check macros from both sides: they must stay silent on the thread they name
 * and end the process with a message elsewhere. The failing cases are death tests, built when
 * QV_THREAD_CHECKS_ENABLED is nonzero.
 */
#include "base/thread/ThreadCheck.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/SocketThread.h"
#include "base/task/TaskRunner.h"
#include "testing/process/ThreadTestSupport.h"

namespace quorvex {
namespace {

TEST(ThreadCheckTest, SilentOnTheRightThread) {
  QV_ASSERT_MAIN_THREAD();
  QV_ASSERT_ON_RUNNER(TaskRunner::GetMainTaskRunner());
  SmartPointer<ThreadTaskRunner> runner = ThreadTaskRunner::Create("CheckRunner");
  testing_support::Event ran;
  runner->PostClosure(FROM_HERE, [&] {
    // Runs as a task of the runner it names; the test waits for the event so that runner and ran
    // outlive it.
    QV_ASSERT_ON_RUNNER(runner);
    ran.Signal();
  });
  EXPECT_TRUE(ran.Wait());
}

#if QV_THREAD_CHECKS_ENABLED
using ThreadCheckDeathTest = ::testing::Test;

TEST_F(ThreadCheckDeathTest, MainThreadCheckFiresOnAWorker) {
  EXPECT_DEATH(
      {
        std::thread worker([] { QV_ASSERT_MAIN_THREAD(); });
        worker.join();
      },
      "Thread check failed at .*ThreadCheckTest.cpp:[0-9]+: must run on the main thread");
}

// The last word of each expected message is the local variable's name, not the name given to
// Create.
TEST_F(ThreadCheckDeathTest, RunnerAndSocketThreadChecksFireElsewhere) {
  EXPECT_DEATH(
      {
        SmartPointer<ThreadTaskRunner> runner = ThreadTaskRunner::Create("CheckOther");
        QV_ASSERT_ON_RUNNER(runner);
      },
      "must run on runner runner");
  EXPECT_DEATH(
      {
        SmartPointer<SocketThread> thread = SocketThread::Create("CheckSock");
        QV_ASSERT_ON_SOCKET_THREAD(thread);
      },
      "must run on socket thread thread");
}
#endif

}  // namespace
}  // namespace quorvex
