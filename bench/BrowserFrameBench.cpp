// A replicated frame's event reaching the frame's delegate: the frame moves
// it from the socket thread to the main thread (a closure holding the frame
// and copies of the arguments) and calls the delegate there, against
// posting an empty closure to the main thread. Both post batches of 64 from
// a thread standing for the socket thread and wait for the main thread to
// have run them. Prints "ratio <ours>/<reference>" at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "app/RepFrame.h"
#include "base/task/TaskRunner.h"
#include "bench/BenchRatio.h"
#include "client/browser/BrowserFrameImpl.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeRepContext.h"

namespace {

using quorvex::BrowserFrameImpl;
using quorvex::RepFrame;
using quorvex::SmartPointer;

constexpr int kBatch = 64;

std::atomic<int64_t> s_seen{0};

class CountingDelegate : public quorvex::BrowserFrameDelegate {
 public:
  void OnBrowserFrameDidSetZIndex(quorvex::BrowserFrame*, int) override {
    s_seen.fetch_add(1, std::memory_order_relaxed);
  }
};

class PageStandIn : public quorvex::BrowserFrameParent {
 public:
  void OnChildFrameDidCreate(BrowserFrameImpl*) override {}
  void OnChildFrameWillDelete(BrowserFrameImpl*) override {}
};

// Made on the main thread before the benches run; kept to the end.
SmartPointer<RepFrame> s_repFrame;
SmartPointer<BrowserFrameImpl> s_frame;

void WaitForSeen(int64_t target) {
  while (s_seen.load(std::memory_order_relaxed) < target) std::this_thread::yield();
}

void BM_FrameEventHopToMain(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t target = s_seen.load(std::memory_order_relaxed) + kBatch;
    for (int i = 0; i < kBatch; ++i) s_frame->OnSetZIndex(s_repFrame, i);
    WaitForSeen(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_EmptyPostToMain(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t target = s_seen.load(std::memory_order_relaxed) + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      quorvex::TaskRunner::PostClosureInMainThread(FROM_HERE, [] { s_seen.fetch_add(1, std::memory_order_relaxed); });
    }
    WaitForSeen(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_FrameEventHopToMain)->UseRealTime();
BENCHMARK(BM_EmptyPostToMain)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  static CountingDelegate delegate;
  static PageStandIn page;
  SmartPointer<testing_support::FakeRepContext> context = testing_support::FakeRepContext::Create();
  context->Announce(100, quorvex::PackValue("frame"));
  s_repFrame = new RepFrame(context->FindObject(100), nullptr, false);
  s_frame = BrowserFrameImpl::Create(&delegate, s_repFrame, &page);

  // The benches run off the main thread, which only runs what they post.
  int result = 0;
  std::thread benches([&] {
    bench_support::RatioPairs pairs;
    pairs.emplace_back("BM_FrameEventHopToMain/real_time", "BM_EmptyPostToMain/real_time");
    result = bench_support::RunAndPrintRatios(argc, argv, pairs);
    platform::RunLoop::Main().Post([] { platform::RunLoop::Main().Quit(); });
  });
  platform::RunLoop::Main().Run();
  benches.join();
  s_frame->OnDeleteFrame(s_repFrame);
  s_repFrame->DeleteRepFrame();
  s_frame = nullptr;
  s_repFrame = nullptr;
  context->Shutdown();
  platform::RunLoop::Main().RunUntilIdle();
  return result;
}
