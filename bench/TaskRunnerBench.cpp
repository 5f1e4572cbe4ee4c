// Post-to-run latency and burst throughput of a named serial runner and of the
// main loop, each against a plain mutex + condition-variable queue measured in
// the same run. Prints "ratio <ours>/<reference>" lines at the end. Every wait
// gives up after kWaitLimit, and a refused post ends the benchmark with an
// error.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/task/TaskRunner.h"
#include "bench/BenchRatio.h"
#include "platform/foundation/RunLoop.h"

namespace {

using quorvex::TaskRunner;
using quorvex::ThreadTaskRunner;

// Each burst iteration posts this many closures, and the item counts multiply by it, so the
// reported rate is per closure rather than per iteration.
constexpr int kBurst = 1000;
constexpr auto kWaitLimit = std::chrono::seconds(10);

// The reference: one worker thread draining a deque under a mutex.
class PlainQueue {
 public:
  PlainQueue() : m_thread([this] { Loop(); }) {}
  // Closures queued before the stop still run, because Loop returns only once the queue is empty.
  // With three closures waiting, all three run and then join returns.
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Set under the mutex so the change cannot fall between the worker's check of the predicate
      // and its going to sleep, which would lose the wakeup and leave join waiting.
      m_stop = true;
    }
    m_cv.notify_one();
    m_thread.join();
  }
  void Post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back(std::move(f));
    }
    m_cv.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
      m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      // The wait ends on a stop or on work, so an empty queue here means m_stop is set and nothing
      // is left to drain.
      if (m_queue.empty()) return;
      std::function<void()> f = std::move(m_queue.front());
      m_queue.pop_front();
      // The closure runs without the mutex, so posters are not held up by it and it may itself
      // call Post, which takes the same non-recursive mutex.
      lock.unlock();
      f();
      lock.lock();
    }
  }

  // Guards m_queue and m_stop. Both are touched by the posting thread and by the worker.
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;
  // Declared last on purpose: members are built in declaration order, so the mutex, condition
  // variable, deque and flag exist before Loop starts using them on the new thread.
  std::thread m_thread;
};

// The same-thread reference for the main loop: push, then pop and run.
class PlainLocalQueue {
 public:
  void Post(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(f));
    m_cv.notify_one();
  }
  // False when the queue stayed empty for kWaitLimit.
  bool RunUntil(const std::function<bool()>& predicate) {
    // The predicate is checked before each closure, on the calling thread. One that already holds
    // runs nothing, and closures still queued when it turns true stay queued.
    while (!predicate()) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A queue with work skips wait_for altogether, so the normal path never sleeps. In these
        // benchmarks the posts come from this same thread, so an empty queue with an unmet
        // predicate waits out the whole limit.
        if (m_queue.empty() && !m_cv.wait_for(lock, kWaitLimit, [this] { return !m_queue.empty(); })) return false;
        f = std::move(m_queue.front());
        m_queue.pop_front();
      }
      // Called after the inner scope has released the mutex, so the closure can post to this
      // queue.
      f();
    }
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
};

// The release store pairs with the acquire load in SpinUntil, so the waiting thread also sees what
// the closure wrote before it.
void SetFlag(std::atomic<bool>* flag) { flag->store(true, std::memory_order_release); }
void Count(std::atomic<int>* count) { count->fetch_add(1, std::memory_order_release); }

// Spins until done() holds; false once kWaitLimit has passed. The clock is
// read only every so many turns, never on a wait that ends sooner.
template <class Done>
bool SpinUntil(const Done& done) {
  // The zero time point stands for "no deadline yet".
  std::chrono::steady_clock::time_point deadline{};
  for (unsigned turns = 1;; ++turns) {
    if (done()) return true;
    // The clock is read on turns 65536, 131072 and so on. The first reading only sets the
    // deadline, and later ones compare with it, so the limit counts from turn 65536 and not from
    // the call. Wraparound of turns keeps the spacing, since 65536 divides the range of a 32-bit
    // unsigned.
    if (turns % (1u << 16) != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (deadline == std::chrono::steady_clock::time_point{}) {
      deadline = now + kWaitLimit;
    } else if (now > deadline) {
      return false;
    }
  }
}
bool SpinUntil(const std::atomic<bool>& flag) {
  return SpinUntil([&] { return flag.load(std::memory_order_acquire); });
}
bool SpinUntilCount(const std::atomic<int>& count, int target) {
  return SpinUntil([&] { return count.load(std::memory_order_acquire) >= target; });
}

void BM_ThreadTaskRunnerRoundTrip(benchmark::State& state) {
  auto runner = ThreadTaskRunner::Create("BenchRunner");
  std::atomic<bool> done{false};
  for (auto _ : state) {
    done.store(false, std::memory_order_relaxed);
    if (!runner->PostClosure(FROM_HERE, [&done] { SetFlag(&done); })) return state.SkipWithError("post refused");
    // The next iteration resets the flag, so this one has to see its own closure finish first.
    // Otherwise a late SetFlag could satisfy the following wait.
    if (!SpinUntil(done)) return state.SkipWithError("closure did not run");
  }
}
BENCHMARK(BM_ThreadTaskRunnerRoundTrip)->UseRealTime();

void BM_PlainQueueRoundTrip(benchmark::State& state) {
  PlainQueue queue;
  std::atomic<bool> done{false};
  for (auto _ : state) {
    // Relaxed is enough here: the mutex inside Post and Loop orders this reset before the worker's
    // SetFlag.
    done.store(false, std::memory_order_relaxed);
    queue.Post([&done] { SetFlag(&done); });
    if (!SpinUntil(done)) return state.SkipWithError("closure did not run");
  }
}
BENCHMARK(BM_PlainQueueRoundTrip)->UseRealTime();

void BM_ThreadTaskRunnerBurst(benchmark::State& state) {
  auto runner = ThreadTaskRunner::Create("BenchBurst");
  std::atomic<int> count{0};
  for (auto _ : state) {
    // No closure of the previous burst can add to the fresh count, because that iteration waited
    // until all kBurst of them had counted.
    count.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kBurst; ++i) {
      if (!runner->PostClosure(FROM_HERE, [&count] { Count(&count); })) return state.SkipWithError("post refused");
    }
    if (!SpinUntilCount(count, kBurst)) return state.SkipWithError("closures did not run");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_ThreadTaskRunnerBurst)->UseRealTime();

void BM_PlainQueueBurst(benchmark::State& state) {
  PlainQueue queue;
  std::atomic<int> count{0};
  for (auto _ : state) {
    count.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kBurst; ++i) queue.Post([&count] { Count(&count); });
    if (!SpinUntilCount(count, kBurst)) return state.SkipWithError("closures did not run");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlainQueueBurst)->UseRealTime();

// The plain queue carrying one heap-allocated closure per post, freed on the
// other thread: separates the cost of the executor from that of an
// allocation per post.
void BM_PlainQueueBurstHeapTask(benchmark::State& state) {
  PlainQueue queue;
  std::atomic<int> count{0};
  for (auto _ : state) {
    count.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kBurst; ++i) {
      // The queued lambda holds only a raw pointer and owns the closure. It frees it on its single
      // run, which relies on PlainQueue running everything it was given, even during destruction.
      auto* task = new quorvex::Closure([&count] { Count(&count); });
      queue.Post([task] {
        (*task)();
        // The count goes up before the delete, so the wait can end while the worker is still
        // freeing the last closure of a burst.
        delete task;
      });
    }
    if (!SpinUntilCount(count, kBurst)) return state.SkipWithError("closures did not run");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlainQueueBurstHeapTask)->UseRealTime();

void BM_MainLoopRoundTrip(benchmark::State& state) {
  std::atomic<bool> done{false};
  for (auto _ : state) {
    done.store(false, std::memory_order_relaxed);
    if (!TaskRunner::PostClosureInMainThread(FROM_HERE, [&done] { SetFlag(&done); })) {
      return state.SkipWithError("post refused");
    }
    // The posting thread is the one main bound to the loop, so it has to drive the loop itself
    // instead of spinning on the flag as the runner benchmark does.
    if (!platform::RunLoop::Main().RunUntil([&] { return done.load(); }, kWaitLimit)) {
      return state.SkipWithError("closure did not run");
    }
  }
}
BENCHMARK(BM_MainLoopRoundTrip)->UseRealTime();

void BM_PlainLocalQueueRoundTrip(benchmark::State& state) {
  PlainLocalQueue queue;
  std::atomic<bool> done{false};
  for (auto _ : state) {
    done.store(false, std::memory_order_relaxed);
    queue.Post([&done] { SetFlag(&done); });
    if (!queue.RunUntil([&] { return done.load(); })) return state.SkipWithError("closure did not run");
  }
}
BENCHMARK(BM_PlainLocalQueueRoundTrip)->UseRealTime();

void BM_MainLoopBurst(benchmark::State& state) {
  std::atomic<int> count{0};
  for (auto _ : state) {
    count.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kBurst; ++i) {
      if (!TaskRunner::PostClosureInMainThread(FROM_HERE, [&count] { Count(&count); })) {
        return state.SkipWithError("post refused");
      }
    }
    // Equality works as the end condition because the count starts at zero and exactly kBurst
    // closures are posted per iteration.
    if (!platform::RunLoop::Main().RunUntil([&] { return count.load() == kBurst; }, kWaitLimit)) {
      return state.SkipWithError("closures did not run");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_MainLoopBurst)->UseRealTime();

void BM_PlainLocalQueueBurst(benchmark::State& state) {
  PlainLocalQueue queue;
  std::atomic<int> count{0};
  for (auto _ : state) {
    count.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kBurst; ++i) queue.Post([&count] { Count(&count); });
    // For a burst of 1000 closures the predicate is evaluated 1001 times, once before each closure
    // and once more to finish.
    if (!queue.RunUntil([&] { return count.load() == kBurst; })) return state.SkipWithError("closures did not run");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlainLocalQueueBurst)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks run, since the main-loop ones run RunLoop::Main() on this
  // thread.
  platform::RunLoop::Main().BindToCurrentThread();
  // In each pair the measured benchmark comes first and its reference second. The runner's burst
  // appears twice, so that its cost can be read both with and without an allocation per post on
  // the reference side.
  return bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_ThreadTaskRunnerRoundTrip", "BM_PlainQueueRoundTrip"},
       {"BM_ThreadTaskRunnerBurst", "BM_PlainQueueBurst"},
       {"BM_ThreadTaskRunnerBurst", "BM_PlainQueueBurstHeapTask"},
       {"BM_MainLoopRoundTrip", "BM_PlainLocalQueueRoundTrip"},
       {"BM_MainLoopBurst", "BM_PlainLocalQueueBurst"}});
}
