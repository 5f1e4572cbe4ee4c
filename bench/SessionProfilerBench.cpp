// The session manager's per-packet traffic counts from two threads at once,
// against two threads doing nothing but std::atomic::fetch_add on one shared
// counter. Our side must allocate nothing: a benchmark that sees an
// allocation in its timed loop fails.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/AllocationCount.h"
#include "bench/BenchRatio.h"
#include "client/session/SessionManager.h"
#include "platform/foundation/RunLoop.h"

namespace {

using bench_support::t_allocations;

quorvex::SessionManager* g_manager = nullptr;
std::atomic<uint32_t> g_counter{0};

void BM_ProfilerSendRecv(benchmark::State& state) {
  uint64_t before = t_allocations;
  unsigned long bytes = 1400;
  for (auto _ : state) {
    g_manager->OnSessionSend(nullptr, bytes);
    g_manager->OnSessionRecv(nullptr, bytes);
  }
  if (t_allocations != before) state.SkipWithError("the per-packet path allocated");
}
BENCHMARK(BM_ProfilerSendRecv)->Threads(2)->UseRealTime();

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
  platform::RunLoop::Main().BindToCurrentThread();
  quorvex::SmartPointer<quorvex::SessionManager> manager = quorvex::SessionManager::Create({});
  manager->EnableNetworkProfile(true);
  g_manager = manager.get();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_ProfilerSendRecv/real_time/threads:2",
                                            "BM_FetchAddPair/real_time/threads:2"}});
}
