// Post-to-run latency and burst throughput of a named serial runner and of the
// main loop, each against a plain mutex + condition-variable queue measured in
// the same run. Prints "ratio <ours>/<reference>" lines at the end.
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

#include "base/TaskRunner.h"
#include "bench/BenchRatio.h"
#include "platform/foundation/RunLoop.h"

namespace {

using quorvex::TaskRunner;
using quorvex::ThreadTaskRunner;

constexpr int kBurst = 1000;

// The reference: one worker thread draining a deque under a mutex.
class PlainQueue {
 public:
  PlainQueue() : m_thread([this] { Loop(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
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
      if (m_queue.empty()) return;
      std::function<void()> f = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;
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
  void RunUntil(const std::function<bool()>& predicate) {
    while (!predicate()) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_queue.empty(); });
        f = std::move(m_queue.front());
        m_queue.pop_front();
      }
      f();
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
};

void SetFlag(std::atomic<bool>* flag) { flag->store(true, std::memory_order_release); }
void Count(std::atomic<int>* count) { count->fetch_add(1, std::memory_order_release); }

void SpinUntil(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) {
  }
}
void SpinUntilCount(const std::atomic<int>& count, int target) {
  while (count.load(std::memory_order_acquire) < target) {
  }
}

void BM_ThreadTaskRunnerRoundTrip(benchmark::State& state) {
  auto runner = ThreadTaskRunner::Create("BenchRunner");
  std::atomic<bool> done{false};
  for (auto _ : state) {
    done.store(false, std::memory_order_relaxed);
    runner->PostClosure(FROM_HERE, [&done] { SetFlag(&done); });
    SpinUntil(done);
  }
}
BENCHMARK(BM_ThreadTaskRunnerRoundTrip)->UseRealTime();

void BM_PlainQueueRoundTrip(benchmark::State& state) {
  PlainQueue queue;
  std::atomic<bool> done{false};
  for (auto _ : state) {
    done.store(false, std::memory_order_relaxed);
    queue.Post([&done] { SetFlag(&done); });
    SpinUntil(done);
  }
}
BENCHMARK(BM_PlainQueueRoundTrip)->UseRealTime();

void BM_ThreadTaskRunnerBurst(benchmark::State& state) {
  auto runner = ThreadTaskRunner::Create("BenchBurst");
  std::atomic<int> count{0};
  for (auto _ : state) {
    count.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kBurst; ++i) runner->PostClosure(FROM_HERE, [&count] { Count(&count); });
    SpinUntilCount(count, kBurst);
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
    SpinUntilCount(count, kBurst);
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
      auto* task = new quorvex::Closure([&count] { Count(&count); });
      queue.Post([task] {
        (*task)();
        delete task;
      });
    }
    SpinUntilCount(count, kBurst);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlainQueueBurstHeapTask)->UseRealTime();

void BM_MainLoopRoundTrip(benchmark::State& state) {
  std::atomic<bool> done{false};
  for (auto _ : state) {
    done.store(false, std::memory_order_relaxed);
    TaskRunner::PostClosureInMainThread(FROM_HERE, [&done] { SetFlag(&done); });
    platform::RunLoop::Main().RunUntil([&] { return done.load(); }, std::chrono::seconds(10));
  }
}
BENCHMARK(BM_MainLoopRoundTrip)->UseRealTime();

void BM_PlainLocalQueueRoundTrip(benchmark::State& state) {
  PlainLocalQueue queue;
  std::atomic<bool> done{false};
  for (auto _ : state) {
    done.store(false, std::memory_order_relaxed);
    queue.Post([&done] { SetFlag(&done); });
    queue.RunUntil([&] { return done.load(); });
  }
}
BENCHMARK(BM_PlainLocalQueueRoundTrip)->UseRealTime();

void BM_MainLoopBurst(benchmark::State& state) {
  std::atomic<int> count{0};
  for (auto _ : state) {
    count.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kBurst; ++i) {
      TaskRunner::PostClosureInMainThread(FROM_HERE, [&count] { Count(&count); });
    }
    platform::RunLoop::Main().RunUntil([&] { return count.load() == kBurst; },
                                       std::chrono::seconds(10));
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
    queue.RunUntil([&] { return count.load() == kBurst; });
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlainLocalQueueBurst)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_ThreadTaskRunnerRoundTrip", "BM_PlainQueueRoundTrip"},
       {"BM_ThreadTaskRunnerBurst", "BM_PlainQueueBurst"},
       {"BM_ThreadTaskRunnerBurst", "BM_PlainQueueBurstHeapTask"},
       {"BM_MainLoopRoundTrip", "BM_PlainLocalQueueRoundTrip"},
       {"BM_MainLoopBurst", "BM_PlainLocalQueueBurst"}});
}
