/*
 * Posts closures to the default global queue and checks that they run on the queue's own threads
 * while the main run loop waits for them.
 */
#include "platform/foundation/GlobalQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/foundation/RunLoop.h"

namespace platform {
namespace {

TEST(GlobalQueueTest, RunsClosuresOnItsOwnThreads) {
  GlobalQueue& queue = GlobalQueue::Get(QueuePriority::kDefault);
  EXPECT_EQ(&queue, &GlobalQueue::Get());
  EXPECT_GE(queue.ThreadCount(), 1);
  EXPECT_LE(queue.ThreadCount(), 4);
  EXPECT_FALSE(queue.IsCurrent());
  std::atomic<int> onQueue{0};
  constexpr int kTasks = 50;
  Executor executor = Executor::Global();
  for (int i = 0; i < kTasks; ++i)
    executor.Post([&] {
      if (queue.IsCurrent() && !RunLoop::IsMainThread()) ++onQueue;
    });
  // A closure on the wrong thread is not counted, so the total would stay below 50 and the wait
  // would end in a timeout.
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return onQueue.load() == kTasks; }, std::chrono::seconds(30)));
  EXPECT_TRUE(Executor::Main().IsCurrent());
}

}  // namespace
}  // namespace platform
