/*
 * Checks that a SequenceChecker answers true on the thread it is bound to and false elsewhere,
 * first directly and then through the macros inside an object. The checker binds when constructed
 * or, after Detach(), on its next query, so the order of calls decides which thread owns it.
 */
#include "base/task/SequenceChecker.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/SocketThread.h"
#include "testing/process/ThreadTestSupport.h"

namespace quorvex {
namespace {

// A class that lives on one thread, as the engine's threaded classes do.
class OneThreadOnly {
 public:
  // Detaching here lets an object built on the test thread belong to the socket thread that first
  // calls Touch().
  OneThreadOnly() { QV_DETACH_FROM_SEQUENCE(m_sequence); }
  void Touch() {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    ++touches;
  }
  int touches = 0;

 private:
  QV_SEQUENCE_CHECKER(m_sequence);
};

TEST(SequenceCheckerTest, BindsToTheConstructingThreadOrOnFirstUseAfterDetach) {
  SequenceChecker bound;
  EXPECT_TRUE(bound.CalledOnValidSequence());
  bool elsewhere = true;
  std::thread([&] { elsewhere = bound.CalledOnValidSequence(); }).join();
  EXPECT_FALSE(elsewhere);

  bound.Detach();
  bool rebound = false;
  std::thread([&] { rebound = bound.CalledOnValidSequence(); }).join();
  EXPECT_TRUE(rebound);
  EXPECT_FALSE(bound.CalledOnValidSequence());
}

TEST(SequenceCheckerTest, ObjectsLivingOnASocketThreadPassThere) {
  auto thread = SocketThread::Create("SeqOk");
  ASSERT_TRUE(thread->Start());
  OneThreadOnly object;
  testing_support::Event done;
  thread->PostClosure(FROM_HERE, [&] {
    object.Touch();
    object.Touch();
    done.Signal();
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(2, object.touches);
  thread->Stop(true);
}

#if QV_THREAD_CHECKS_ENABLED
TEST(SequenceCheckerDeathTest, ACallOnTheWrongThreadAborts) {
  // The threadsafe style runs the test binary anew for the child instead of going on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OneThreadOnly object;
        object.Touch();  // binds to this thread
        std::thread([&] { object.Touch(); }).join();
      },
      "Thread check failed at .*SequenceCheckerTest.cpp:[0-9]+: must run on the sequence of "
      "m_sequence");
}
#endif

}  // namespace
}  // namespace quorvex
