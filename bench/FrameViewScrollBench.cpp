// A fling over a page 5,000 points tall through the main frame view: a
// finger's fling (the kit's input script, through the test driver on the
// fake clock), then 60 frames of deceleration with the frame view's scroll
// callbacks, the viewport reports to the frame, its graphics view's tiles
// and a composite of the window at scale 2 each frame. Reference: the same
// window holding a plain view of the page's size whose offset is set
// directly, composited 60 times. Goal: at most 1.25x. A second reference
// is the frame view's own window composited 60 times with its offset set
// directly (no scroll callbacks, reports or driver): the fling's cost over
// compositing what it shows. Tiles are painted synchronously (the kit's
// test setting) and hold no page content: the frame has no graphics
// context, so its tiles draw nothing and keep no pictures, and the first
// reference composites a blank white page.

#include <benchmark/benchmark.h>

#include <memory>

#include "app/RepFrame.h"
#include "bench/BenchRatio.h"
#include "bench/FrameViewWorld.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Window.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/ui/Driver.h"
#include "testing/ui/TestEnvironment.h"

namespace {

using platform::Rect;
using quorvex::SmartPointer;

constexpr int kFrames = 60;
constexpr int kPageHeight = 5000;

using World = bench_support::FrameViewWorld;

void BM_FlingThroughTheFrameView(benchmark::State& state) {
  World world(kPageHeight);
  for (auto _ : state) {
    world.view->SetContentOffset({0, 0});
    world.driver->Fling({160, 500}, {160, 100});
    for (int i = 0; i < kFrames; ++i) {
      world.driver->Frame();
      benchmark::DoNotOptimize(platform::ui::Compositor::Render(*world.window));
    }
    world.driver->Settle();
  }
  if (world.view->ContentOffset().y <= 400) state.SkipWithError("the fling did not move the page");
  state.counters["reports"] = static_cast<double>(world.Reports());
}
BENCHMARK(BM_FlingThroughTheFrameView)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompositeFrameViewWithOffsetSet(benchmark::State& state) {
  World world(kPageHeight);
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      // The scroll view's bounds directly: no delegate call follows.
      Rect b = world.view->Bounds();
      b.y = 20.0 * i;
      world.view->SetBounds(b);
      benchmark::DoNotOptimize(platform::ui::Compositor::Render(*world.window));
    }
  }
}
BENCHMARK(BM_CompositeFrameViewWithOffsetSet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompositeWithOffsetSet(benchmark::State& state) {
  testing_support::ui::TestEnvironment env(platform::DeviceProfile::Phone2x());
  auto window = platform::ui::Window::Create();
  auto root = platform::ui::View::Create(window->Bounds());
  window->SetRootView(root);
  window->Show();
  auto scroller = platform::ui::View::Create(root->Bounds());
  scroller->SetClipsChildren(true);
  auto page = platform::ui::View::Create(Rect(0, 0, 320, kPageHeight));
  page->SetBackground(platform::Color::White());
  scroller->AddChild(page);
  root->AddChild(scroller);
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      Rect b = scroller->Bounds();
      b.y = 20.0 * i;
      scroller->SetBounds(b);
      benchmark::DoNotOptimize(platform::ui::Compositor::Render(*window));
    }
  }
  window->Hide();
}
BENCHMARK(BM_CompositeWithOffsetSet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_FlingThroughTheFrameView", "BM_CompositeWithOffsetSet"},
                                           {"BM_FlingThroughTheFrameView", "BM_CompositeFrameViewWithOffsetSet"}}, {}, true);
}
