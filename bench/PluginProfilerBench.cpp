// The plug-in connections' byte profiler: one send and one receive count per
// iteration from two threads at once, as two sessions' socket threads report
// them, against two threads doing nothing but std::atomic::fetch_add on one
// shared counter. The counting path must allocate nothing.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/AllocationCount.h"
#include "bench/BenchRatio.h"
#include "pepper/PrSessionDisplayProfiler.h"

namespace {

using bench_support::t_allocations;

quorvex::PrSessionDisplayProfiler* g_profiler = nullptr;
std::atomic<uint32_t> g_counter{0};

void BM_PluginProfilerSendRecv(benchmark::State& state) {
  uint64_t before = t_allocations;
  unsigned long bytes = 1400;
  for (auto _ : state) {
    g_profiler->OnSocketStreamSend(nullptr, bytes);
    g_profiler->OnSocketStreamRecv(nullptr, bytes);
  }
  if (t_allocations != before) state.SkipWithError("the counting path allocated");
}
BENCHMARK(BM_PluginProfilerSendRecv)->Threads(2)->UseRealTime();

void BM_FetchAddPair(benchmark::State& state) {
  uint32_t bytes = 1400;
  for (auto _ : state) {
    g_counter.fetch_add(bytes, std::memory_order_relaxed);
    g_counter.fetch_add(bytes, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(g_counter.load());
}
BENCHMARK(BM_FetchAddPair)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quorvex::PrSessionDisplayProfiler profiler;
  profiler.SetEnabled(true);
  g_profiler = &profiler;
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_PluginProfilerSendRecv/real_time/threads:2",
                                            "BM_FetchAddPair/real_time/threads:2"}});
}
