// Element placement and render-layer redraws in a frame view.
// 1. 1,000 redraw requests for one render layer, made on a drawing thread,
//    until they reached the layer's view on the main thread, against 1,000
//    empty closures posted from a thread to the main loop and run there.
//    Goal: at most 1x (requests for one layer are merged into one task).
// 2. 500 element views placed below an anchor by z-index (seeded random
//    z-indexes) against inserting the same z-indexes into a sorted
//    std::vector with std::upper_bound.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "app/RepFrame.h"
#include "base/net/HostAddr.h"
#include "base/system/FileSystem.h"
#include "bench/BenchRatio.h"
#include "clientlib/BackgroundDrawThread.h"
#include "clientlib/ZRBrowserHTMLElementView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserRenderLayerView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/RunLoop.h"
#include "remote/context/RxContext.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/process/ThreadTestSupport.h"
#include "testing/render/RemoteElements.h"
#include "testing/ui/TestEnvironment.h"

namespace {

using platform::Rect;
using quorvex::SmartPointer;

// Two pairs of benchmarks cover redraw delivery and z-index placement. For redraws, World wires a
// fake page, frame and render layer to real client views; a short-lived thread then makes the
// requests, is joined, and the main loop runs until idle, all inside the timed region. Placement
// runs on the main thread alone and shares its z-indexes with the sorted-vector reference. The
// rendering context is one instance for the process, so World resets it both before use and during
// teardown, and main must bind the main run loop before any benchmark starts.
constexpr int kRequests = 1000;
constexpr int kElements = 500;
constexpr uint32_t kFrameId = 1001;
constexpr uint32_t kLayerId = 2001;

// Posts a closure behind the work already queued on the rendering context's runner and waits for
// it to signal, which shows that the earlier work has had its turn. The closure shares ownership
// of the event, so the event stays valid even if Wait returns before the closure has run. The
// result is that of Wait.
bool DrainRxRunner() {
  auto done = std::make_shared<testing_support::Event>();
  quorvex::RxContext::PostClosure(FROM_HERE, [done] { done->Signal(); });
  return done->Wait();
}

// A main frame view over a frame of a fake session bound to the rendering
// context, with the view of one separated render layer placed in it.
class World {
 public:
  World() : m_env(platform::DeviceProfile::Phone2x()) {
    m_rep = testing_support::FakeRepContext::Create();
    quorvex::RxContext::Instance()->ResetForTesting();
    quorvex::RxContext::Instance()->InitRemote(m_rep.get(), quorvex::HostAddr(), {},
                                               quorvex::FileSystem::PathString(), 0);
    // The frame has to be announced before FindObject can hand it to NewFromRemote below.
    m_rep->Announce(kFrameId, quorvex::PackValue("frame"), {{quorvex::RepFrame::kAttrParent, quorvex::PackValue(0)}});
    m_repFrame = quorvex::RepFrame::NewFromRemote(m_rep->FindObject(kFrameId));
    m_page = SmartPointer<testing_support::FakeBrowserPage>(new testing_support::FakeBrowserPage());
    m_frame = SmartPointer<testing_support::FakeBrowserFrame>(new testing_support::FakeBrowserFrame(m_repFrame));
    view = talvo::ZRBrowserMainFrameView::Create(m_page.get());
    // The fake frame is connected to the view by hand: the bridge becomes its delegate, then is
    // told that the frame was created, and only afterwards receives a content size.
    m_frame->delegate = view->BrowserFrameBridge();
    view->BrowserFrameBridge()->OnBrowserFrameDidCreate(m_frame.get());
    view->SetFrame(Rect(0, 0, 320, 480));
    view->OnBrowserFrameDidSetContentSize(m_frame.get(), platform::Size{320, 2000});
    m_rep->Announce(kLayerId, quorvex::PackValue(static_cast<int>(quorvex::RxContextType::kRenderLayer)));
    quorvex::RxRenderLayerValues values;
    // Ties the layer to the frame announced above. Its rectangle starts at y 100 and is 50 high,
    // so it lies inside the 480-point-high view without scrolling.
    values.parentFrameId = kFrameId;
    values.rect = quorvex::RxIntRect(0, 100, 320, 50);
    values.separationLevel = 1;
    m_rep->DeliverPackage(kLayerId, testing_support::element_packages::Layer(values));
    // The layer package must be processed before the look-up on the next line. If the layer is
    // still not found, the view calls are skipped and BM_LayerRedrawsReachTheView reports the
    // failure through its own check.
    DrainRxRunner();
    layer = quorvex::RxContext::Instance()->GetObject<quorvex::RxRenderLayerRemote>(kLayerId);
    layerView = talvo::ZRBrowserRenderLayerView::Create();
    if (layer) {
      layerView->OnBrowserRenderLayerNeedSeparatedView(layer.get());
      layerView->OnBrowserRenderLayerDidChangeValues(layer.get());
    }
  }
  // Teardown follows the dependencies: the views hear that the layer and frame are going while
  // both still exist, then the views are released, then the shared drawing and context state is
  // reset, and the fake session is shut down last.
  ~World() {
    if (layer) layerView->OnBrowserRenderLayerWillDelete(layer.get());
    layer = nullptr;
    if (auto* bridge = view->BrowserFrameBridge()) bridge->OnBrowserFrameWillDelete(m_frame.get());
    m_env.Advance(1.5);
    view.reset();
    layerView.reset();
    // Tile requests still queued hold the layer's content view.
    talvo::BackgroundDrawThread::ResetForTesting();
    talvo::ZRUIView::ResetProcessStateForTesting();
    quorvex::RxContext::Instance()->ResetForTesting();
    DrainRxRunner();
    if (m_repFrame) m_repFrame->DeleteRepFrame();
    m_rep->Shutdown();
    // Runs whatever the teardown posted to the main loop while the members it may refer to still
    // exist.
    platform::RunLoop::Main().RunUntilIdle();
  }

  std::shared_ptr<talvo::ZRBrowserMainFrameView> view;
  std::shared_ptr<talvo::ZRBrowserRenderLayerView> layerView;
  SmartPointer<quorvex::RxRenderLayerRemote> layer;

 private:
  // The private members are declared after the public ones, so on destruction the environment goes
  // before view, layerView and layer. That is why the destructor releases those three by hand
  // first.
  testing_support::ui::TestEnvironment m_env;
  SmartPointer<testing_support::FakeRepContext> m_rep;
  SmartPointer<quorvex::RepFrame> m_repFrame;
  SmartPointer<testing_support::FakeBrowserPage> m_page;
  SmartPointer<testing_support::FakeBrowserFrame> m_frame;
};

void BM_LayerRedrawsReachTheView(benchmark::State& state) {
  World world;
  // Without this check a layer view that was never placed would still give a timing, but for
  // requests that reach no view.
  if (!world.layer || world.layerView->Parent() != world.view->ContentView()) {
    state.SkipWithError("the layer view was not placed");
    return;
  }
  for (auto _ : state) {
    // Starting and joining a thread is part of the timed work here and in BM_EmptyMainLoopPosts,
    // so that cost falls on both sides of the ratio.
    std::thread drawing([&] {
      for (int i = 0; i < kRequests; ++i) {
        // i % 300 keeps the 20-wide rectangle inside the 320-wide layer: i = 299 spans 299 to 319,
        // and i = 300 starts again at 0. Neighbouring requests thus differ while still naming the
        // same layer.
        world.view->UpdateRenderLayer(world.layer, quorvex::RxIntRect(i % 300, 100, 20, 20));
      }
    });
    // Joining first means that all 1,000 requests have been made before the main loop runs, so
    // none can arrive after it has gone idle.
    drawing.join();
    platform::RunLoop::Main().RunUntilIdle();
  }
  if (world.view->PendingRenderLayerUpdatesForTesting() != 0) state.SkipWithError("requests left waiting");
}
BENCHMARK(BM_LayerRedrawsReachTheView)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EmptyMainLoopPosts(benchmark::State& state) {
  testing_support::ui::TestEnvironment env(platform::DeviceProfile::Phone2x());
  int ran = 0;
  for (auto _ : state) {
    std::thread poster([&] {
      // The closures capture ran by reference without a lock: they run on the main loop, which is
      // drained on this thread after the poster has been joined.
      for (int i = 0; i < kRequests; ++i) platform::Executor::Main().Post([&ran] { ++ran; });
    });
    poster.join();
    platform::RunLoop::Main().RunUntilIdle();
  }
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_EmptyMainLoopPosts)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::vector<int32_t> ZIndexes() {
  // The fixed seed gives both placement benchmarks the same sequence. The range -50 to 50 has 101
  // values for 500 elements, so equal z-indexes are certain to occur.
  std::mt19937 random(79);
  std::uniform_int_distribution<int32_t> z(-50, 50);
  std::vector<int32_t> out(kElements);
  for (auto& value : out) value = z(random);
  return out;
}

void BM_PlaceElementsByZIndex(benchmark::State& state) {
  testing_support::ui::TestEnvironment env(platform::DeviceProfile::Phone2x());
  const std::vector<int32_t> zs = ZIndexes();
  std::vector<std::shared_ptr<platform::ui::View>> elements;
  // The element views are made once and reused, which keeps their construction out of the timing.
  for (int i = 0; i < kElements; ++i) elements.push_back(talvo::ZRBrowserHTMLElementView::Create());
  for (auto _ : state) {
    // The clock is stopped while a fresh parent with only the anchor is built, so each iteration
    // starts from the same state and just the 500 insertions are timed.
    state.PauseTiming();
    auto parent = platform::ui::View::Create();
    auto anchor = platform::ui::View::Create();
    parent->AddChild(anchor);
    state.ResumeTiming();
    for (int i = 0; i < kElements; ++i) talvo::ZRBrowserViewUtils::InsertSubviewByZIndex(elements[i], parent, anchor, zs[i]);
    benchmark::DoNotOptimize(parent->Children().size());
    state.PauseTiming();
    // The elements outlive this iteration's parent, so they are detached before being inserted
    // under the next one.
    for (const auto& element : elements) element->RemoveFromParent();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlaceElementsByZIndex)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SortedVectorUpperBound(benchmark::State& state) {
  const std::vector<int32_t> zs = ZIndexes();
  for (auto _ : state) {
    std::vector<int32_t> sorted;
    // upper_bound places an equal value after those already present: inserting 3 into 1, 3, 5 puts
    // it at index 2. Later elements shift on each insertion, and the vector starts empty and grows
    // inside the timed region.
    for (int32_t z : zs) sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), z), z);
    benchmark::DoNotOptimize(sorted.data());
  }
}
BENCHMARK(BM_SortedVectorUpperBound)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks run on this thread and drain the main loop themselves, so the binding has to
  // come first.
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_LayerRedrawsReachTheView", "BM_EmptyMainLoopPosts"},
                                           {"BM_PlaceElementsByZIndex", "BM_SortedVectorUpperBound"}},
                                          {}, true);
}
