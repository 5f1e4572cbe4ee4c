#include "protocol/RepSessionDisconnect.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/task/SequenceChecker.h"
#include "protocol/RepSession.h"
#include "tests/protocol/ProtocolTestSupport.h"

namespace quorvex {
namespace {

using namespace protocol_test;
using State = RepSessionDisconnect::State;

// Only the newest request runs: a newer one and the end of the connection
// make those before it stale.
TEST(RepSessionDisconnectTest, OnlyTheNewestRequestOfAConnectionRuns) {
  Lock lock;
  RepSessionDisconnect disconnect(lock);
  int steps = 0;
  auto step = [&steps]() { return Callback<void(Closure&)>([&steps](Closure&) { ++steps; }); };
  Callback<void(Closure&)> first = disconnect.NewRequest(step());
  Callback<void(Closure&)> second = disconnect.NewRequest(step());
  Closure none;
  first(none);
  EXPECT_EQ(0, steps);
  second(none);
  EXPECT_EQ(1, steps);
  Callback<void(Closure&)> third = disconnect.NewRequest(step());
  disconnect.ConnectionEnded();
  third(none);
  EXPECT_EQ(1, steps);
  Callback<void(Closure&)> fourth = disconnect.NewRequest(step());
  fourth(none);
  EXPECT_EQ(2, steps);
}

// The graceful wait keeps the caller's done closure until it is taken; the
// end of the connection makes the message's completion stale and cancels
// the time-out (its captures go at once) but leaves done to be taken.
TEST(RepSessionDisconnectTest, TheGracefulWaitHoldsDoneUntilTakenAndEndsWithTheConnection) {
  Lock lock;
  RepSessionDisconnect disconnect(lock);
  SocketThread* thread = RepSession::GetDefaultThread();
  bool doneRan = false;
  bool sentRan = false;
  auto timeoutCapture = std::make_shared<int>(0);
  Closure sent = disconnect.BeginGracefulWait([&doneRan] { doneRan = true; }, thread,
                                              [timeoutCapture] { FAIL() << "the time-out ran"; },
                                              [&sentRan] { sentRan = true; });
  EXPECT_EQ(State::kGracefulWait, disconnect.GetState());
  EXPECT_EQ(2, timeoutCapture.use_count());
  disconnect.ConnectionEnded();
  EXPECT_EQ(State::kIdle, disconnect.GetState());
  EXPECT_EQ(1, timeoutCapture.use_count());
  sent();
  EXPECT_FALSE(sentRan);
  Closure done = disconnect.TakeDone();
  ASSERT_TRUE(static_cast<bool>(done));
  done();
  EXPECT_TRUE(doneRan);
  EXPECT_FALSE(static_cast<bool>(disconnect.TakeDone()));
  // A new wait after the end of the connection.
  Closure next = disconnect.BeginGracefulWait(nullptr, thread, [] {}, [&sentRan] { sentRan = true; });
  next();
  EXPECT_TRUE(sentRan);
  disconnect.ConnectionEnded();
}

#if QV_THREAD_CHECKS_ENABLED
TEST(RepSessionDisconnectDeathTest, ASecondGracefulWaitTripsTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Lock lock;
        RepSessionDisconnect disconnect(lock);
        SocketThread* thread = RepSession::GetDefaultThread();
        disconnect.BeginGracefulWait(nullptr, thread, [] {}, [] {});
        disconnect.BeginGracefulWait(nullptr, thread, [] {}, [] {});
      },
      "Illegal state transition at .*RepSessionDisconnect.cpp:[0-9]+: RepSessionDisconnect from graceful wait to "
      "graceful wait");
}
#endif

}  // namespace
}  // namespace quorvex
