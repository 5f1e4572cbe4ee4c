// Posting a notification to N observers against calling N std::functions
// directly: the hub's price for name matching, the snapshot and weak owners.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/RunLoop.h"

namespace {

// An empty object whose only role is to own the observers registered below.
class Owner : public platform::Object {};

void BM_HubPost(benchmark::State& state) {
  platform::NotificationHub hub;
  // Held for the whole benchmark, since the hub keeps its owners weakly and observers of a dead
  // owner would no longer be counted.
  auto owner = platform::Make<Owner>();
  int64_t count = 0;
  for (int64_t i = 0; i < state.range(0); ++i)
    hub.Observe(owner, "Tick", nullptr, [&count](const platform::Notification&) { ++count; });
  // An observer of another name, as a real hub has.
  hub.Observe(owner, "Other", nullptr, [&count](const platform::Notification&) { --count; });
  // Only the "Tick" handlers should run, each adding one to count.
  for (auto _ : state) hub.Post("Tick");
  benchmark::DoNotOptimize(count);
  // Counts one item per matching observer, so the rates for 10, 100 and 1000 compare as cost per
  // delivery.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HubPost)->Arg(10)->Arg(100)->Arg(1000);

void BM_DirectCalls(benchmark::State& state) {
  int64_t count = 0;
  // The same std::function signature as the hub's handlers, so the ratio leaves out the price of
  // the indirect call itself.
  std::vector<std::function<void(const platform::Notification&)>> handlers;
  for (int64_t i = 0; i < state.range(0); ++i)
    handlers.push_back([&count](const platform::Notification&) { ++count; });
  // Built once outside the loop, so the reference times nothing but the calls.
  platform::Notification note{"Tick", nullptr, {}};
  for (auto _ : state) {
    for (auto& handler : handlers) handler(note);
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectCalls)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  // The main run loop is bound to this thread before a benchmark creates its hub.
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_HubPost/10", "BM_DirectCalls/10"},
                                           {"BM_HubPost/100", "BM_DirectCalls/100"},
                                           {"BM_HubPost/1000", "BM_DirectCalls/1000"}});
}
