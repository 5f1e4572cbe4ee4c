// A fling over a page 5,000 points tall through the main frame view: a
// finger's fling (the kit's input script, through the test driver on the
// fake clock), then 60 frames of deceleration with the frame view's scroll
// callbacks, the viewport reports to the frame, its graphics view's tiles
// and a composite of the window at scale 2 each frame. Reference: the same
// window holding a plain view of the page's size whose offset is set
// directly, composited 60 times. Goal: at most 1.25x. Tiles are painted
// synchronously (the kit's test setting) and hold no page content: the
// frame has no graphics context, so both sides composite blank content.

#include <benchmark/benchmark.h>

#include <memory>

#include "app/RepFrame.h"
#include "bench/BenchRatio.h"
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
constexpr uint32_t kFrameId = 1001;

// A main frame view over a frame of a fake session in a shown window.
class World {
 public:
  World() : m_env(platform::DeviceProfile::Phone2x()) {
    m_rep = testing_support::FakeRepContext::Create();
    m_rep->Announce(kFrameId, quorvex::PackValue("frame"), {{quorvex::RepFrame::kAttrParent, quorvex::PackValue(0)}});
    m_repFrame = quorvex::RepFrame::NewFromRemote(m_rep->FindObject(kFrameId));
    m_page = SmartPointer<testing_support::FakeBrowserPage>(new testing_support::FakeBrowserPage());
    m_frame = SmartPointer<testing_support::FakeBrowserFrame>(new testing_support::FakeBrowserFrame(m_repFrame));
    window = platform::ui::Window::Create();
    root = platform::ui::View::Create(window->Bounds());
    window->SetRootView(root);
    window->Show();
    window->MakeMain();
    view = talvo::ZRBrowserMainFrameView::Create(m_page.get());
    m_frame->delegate = view->BrowserFrameBridge();
    view->BrowserFrameBridge()->OnBrowserFrameDidCreate(m_frame.get());
    view->SetFrame(root->Bounds());
    root->AddChild(view);
    view->OnBrowserFrameDidSetContentSize(m_frame.get(), platform::Size{320, kPageHeight});
    driver = std::make_unique<testing_support::ui::Driver>(m_env);
  }
  ~World() {
    driver.reset();
    if (auto* bridge = view->BrowserFrameBridge()) bridge->OnBrowserFrameWillDelete(m_frame.get());
    m_env.Advance(1.5);
    view.reset();
    window->Hide();
    root.reset();
    window.reset();
    if (m_repFrame) m_repFrame->DeleteRepFrame();
    m_rep->Shutdown();
    platform::RunLoop::Main().RunUntilIdle();
  }
  size_t Reports() const { return m_frame->viewportsSet.size(); }

  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  std::shared_ptr<talvo::ZRBrowserMainFrameView> view;
  std::unique_ptr<testing_support::ui::Driver> driver;

 private:
  testing_support::ui::TestEnvironment m_env;
  SmartPointer<testing_support::FakeRepContext> m_rep;
  SmartPointer<quorvex::RepFrame> m_repFrame;
  SmartPointer<testing_support::FakeBrowserPage> m_page;
  SmartPointer<testing_support::FakeBrowserFrame> m_frame;
};

void BM_FlingThroughTheFrameView(benchmark::State& state) {
  World world;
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
                                          {{"BM_FlingThroughTheFrameView", "BM_CompositeWithOffsetSet"}}, {}, true);
}
