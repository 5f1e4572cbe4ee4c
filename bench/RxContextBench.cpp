// The shared lock that parks the "RxContext" runner, paid once per drawn
// tile: its acquire/release round trip against a std::mutex lock/unlock and
// against an empty post-and-wait on a serial runner, measured in the same
// run. Also the nested acquisition, which must cost only a counter. Prints
// "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "base/task/TaskRunner.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "remote/context/RxContext.h"

namespace {

using quorvex::RxContext;

void BM_SharedLockRoundTrip(benchmark::State& state) {
  RxContext::SharedTaskRunner();
  for (auto _ : state) {
    RxContext::AcquireSharedLock();
    RxContext::ReleaseSharedLock();
  }
}
BENCHMARK(BM_SharedLockRoundTrip)->UseRealTime();

void BM_NestedSharedLock(benchmark::State& state) {
  RxContext::AcquireSharedLock();
  for (auto _ : state) {
    RxContext::AcquireSharedLock();
    RxContext::ReleaseSharedLock();
  }
  RxContext::ReleaseSharedLock();
}
BENCHMARK(BM_NestedSharedLock)->UseRealTime();

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock)->UseRealTime();

void BM_RunnerPostAndWait(benchmark::State& state) {
  quorvex::SmartPointer<quorvex::ThreadTaskRunner> runner = quorvex::ThreadTaskRunner::Create("BenchRunner");
  auto done = std::make_shared<quorvex::WaitableEvent>(false);
  for (auto _ : state) {
    if (!runner->PostClosure(FROM_HERE, [done] { done->Set(); })) {
      state.SkipWithError("the runner refused the closure");
      break;
    }
    if (!done->WaitForTimeout(10000)) {
      state.SkipWithError("the closure did not run within 10 s");
      break;
    }
  }
}
BENCHMARK(BM_RunnerPostAndWait)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_SharedLockRoundTrip", "BM_MutexLockUnlock"},
                                           {"BM_SharedLockRoundTrip", "BM_RunnerPostAndWait"},
                                           {"BM_NestedSharedLock", "BM_MutexLockUnlock"}});
}
