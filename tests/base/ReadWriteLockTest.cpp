#include "base/thread/ReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/thread/WaitableEvent.h"

namespace quorvex {
namespace {

constexpr uint32_t kLongTimeoutMs = 60000;
// Long enough that a thread which is not blocked would have got through.
constexpr uint32_t kBlockedCheckMs = 100;

// Runs body on a worker; Done() reports whether it finished in time. A worker
// still stuck at the end is detached so that a failing test cannot hang.
class Worker {
 public:
  explicit Worker(std::function<void()> body) : m_done(std::make_shared<WaitableEvent>(true)) {
    m_thread = std::thread([body = std::move(body), done = m_done] {
      body();
      done->Set();
    });
  }
  ~Worker() {
    if (m_done->WaitForTimeout(kLongTimeoutMs)) {
      m_thread.join();
    } else {
      m_thread.detach();
    }
  }
  bool Done(uint32_t ms) { return m_done->WaitForTimeout(ms); }

 private:
  std::shared_ptr<WaitableEvent> m_done;
  std::thread m_thread;
};

TEST(ReadWriteLockTest, NestedReadsReleaseOnlyAtTheLastLeave) {
  auto lock = std::make_shared<ReadWriteLock>();
  lock->EnterRead();
  lock->EnterRead();
  Worker writer([lock] {
    lock->EnterWrite();
    lock->Leave();
  });
  lock->Leave();
  EXPECT_FALSE(writer.Done(kBlockedCheckMs)) << "released after the first Leave";
  lock->Leave();
  EXPECT_TRUE(writer.Done(kLongTimeoutMs));
}

// Nested entries of any mode on one thread never block on the thread itself,
// and the lock is free again after the matching number of Leaves.
TEST(ReadWriteLockTest, NestedEntriesOfMixedModesDoNotBlock) {
  struct Case {
    const char* name;
    bool outerWrite;
    bool innerWrite;
  };
  const Case cases[] = {
      {"write then read", true, false},
      {"write then write", true, true},
      {"read then write", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = std::make_shared<ReadWriteLock>();
    Worker nested([lock, c] {
      c.outerWrite ? lock->EnterWrite() : lock->EnterRead();
      c.innerWrite ? lock->EnterWrite() : lock->EnterRead();
      lock->Leave();
      lock->Leave();
    });
    ASSERT_TRUE(nested.Done(kLongTimeoutMs));
    Worker writer([lock] {
      lock->EnterWrite();
      lock->Leave();
    });
    EXPECT_TRUE(writer.Done(kLongTimeoutMs));
  }
}

// Entering for writing while holding a read lock keeps only the read lock:
// another reader still gets in.
TEST(ReadWriteLockTest, ReadThenWriteKeepsTheReadLock) {
  auto lock = std::make_shared<ReadWriteLock>();
  lock->EnterRead();
  lock->EnterWrite();
  Worker reader([lock] {
    lock->EnterRead();
    lock->Leave();
  });
  EXPECT_TRUE(reader.Done(kLongTimeoutMs));
  lock->Leave();
  lock->Leave();
}

TEST(ReadWriteLockTest, ReadersRunConcurrently) {
  auto lock = std::make_shared<ReadWriteLock>();
  auto firstIn = std::make_shared<WaitableEvent>(true);
  auto secondIn = std::make_shared<WaitableEvent>(true);
  auto firstSawSecond = std::make_shared<std::atomic<bool>>(false);
  Worker first([lock, firstIn, secondIn, firstSawSecond] {
    lock->EnterRead();
    firstIn->Set();
    *firstSawSecond = secondIn->WaitForTimeout(kLongTimeoutMs);
    lock->Leave();
  });
  ASSERT_TRUE(firstIn->WaitForTimeout(kLongTimeoutMs));
  Worker second([lock, secondIn] {
    lock->EnterRead();
    secondIn->Set();
    lock->Leave();
  });
  ASSERT_TRUE(first.Done(kLongTimeoutMs));
  EXPECT_TRUE(firstSawSecond->load());
}

// A writer excludes readers and writers on other threads; the depth is kept
// per thread, so another thread's entry is never taken for a nested one.
TEST(ReadWriteLockTest, WriterExcludesOtherThreads) {
  for (bool otherWrites : {false, true}) {
    SCOPED_TRACE(otherWrites);
    auto lock = std::make_shared<ReadWriteLock>();
    lock->EnterWrite();
    Worker other([lock, otherWrites] {
      otherWrites ? lock->EnterWrite() : lock->EnterRead();
      lock->Leave();
    });
    EXPECT_FALSE(other.Done(kBlockedCheckMs));
    lock->Leave();
    EXPECT_TRUE(other.Done(kLongTimeoutMs));
  }
}

// Two locks held by one thread keep separate depths.
TEST(ReadWriteLockTest, LocksKeepSeparateDepths) {
  auto a = std::make_shared<ReadWriteLock>();
  auto b = std::make_shared<ReadWriteLock>();
  a->EnterRead();
  b->EnterRead();
  b->Leave();
  Worker writer([b] {
    b->EnterWrite();
    b->Leave();
  });
  EXPECT_TRUE(writer.Done(kLongTimeoutMs));
  a->Leave();
}

}  // namespace
}  // namespace quorvex
