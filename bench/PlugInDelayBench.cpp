// The plug-in video presentation schedule: one decoded frame scheduled (its
// due time, its delay sample, and every 60th frame the window's analysis)
// against one std::sort of 60 integers, the analysis's own sort. Scheduling
// must allocate nothing once the window's samples exist.

#include <algorithm>
#include <array>
#include <cstdint>

#include "bench/AllocationCount.h"
#include "bench/BenchRatio.h"
#include "pepper/PrVideoDelayControl.h"

namespace {

using bench_support::t_allocations;

// Arrival jitter of a network-delivered 25 fps stream, in milliseconds.
constexpr std::array<int32_t, 16> kJitter = {0, 3, 18, 1, 40, 2, 7, 0, 55, 4, 9, 1, 0, 30, 6, 2};

void BM_DelayControlPerFrame(benchmark::State& state) {
  quorvex::PrVideoDelayControl control{quorvex::PrVideoDelayControl::Tuning()};
  uint32_t timestamp = 0;
  uint32_t now = 1000;
  // The first window sizes the samples.
  for (int i = 0; i < 61; ++i) control.Schedule(timestamp += 40, quorvex::TickTimestamp(now += 40));
  const uint64_t before = t_allocations;
  size_t i = 0;
  for (auto _ : state) {
    timestamp += 40;
    now += 40;
    quorvex::TickTimestamp due = control.Schedule(
        timestamp, quorvex::TickTimestamp(now + static_cast<uint32_t>(kJitter[i++ % kJitter.size()])));
    benchmark::DoNotOptimize(due);
  }
  if (t_allocations != before) state.SkipWithError("scheduling allocated");
}
BENCHMARK(BM_DelayControlPerFrame);

void BM_Sort60(benchmark::State& state) {
  std::array<int32_t, 60> pattern;
  for (size_t k = 0; k < pattern.size(); ++k) pattern[k] = kJitter[(k * 7) % kJitter.size()] - 20;
  std::array<int32_t, 60> samples;
  for (auto _ : state) {
    samples = pattern;
    std::sort(samples.begin(), samples.end());
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_Sort60);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv, {{"BM_DelayControlPerFrame", "BM_Sort60"}});
}
