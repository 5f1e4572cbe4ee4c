// The YUV bitmap view's drawing of a 1280 x 720 I420 frame (handed over,
// then drawn as at a draw tick) on the CPU path against libyuv's
// I420ToARGB alone (goal: at most 1.1x), with an alpha mask against
// I420AlphaToARGB, and the GL path (when built) against the CPU path; and
// an embedded object's frame update through its bridge to the view against
// calling the view directly. Prints "ratio <ours>/<reference>" at the end.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/BenchRatio.h"
#include "clientlib/ZRRxEmbeddedObjectBridge.h"
#include "clientlib/ZRYuvBitmapView.h"
#include "platform/foundation/RunLoop.h"
#include "testing/ui/TestEnvironment.h"

namespace {

using quorvex::GxYuvBitmap;
using quorvex::SmartPointer;

// Both dimensions are even, so the half-size chroma planes, 640 x 360, come out exact.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The generator has a fixed seed, so each run converts the same bytes. The initialisers of v and a
// read the sizes of u and y, which works because the vectors are declared in the order y, u, v, a.
struct Planes {
  Planes() : y(size_t(kWidth) * kHeight), u(size_t(kWidth / 2) * (kHeight / 2)), v(u.size()), a(y.size()) {
    std::mt19937 random(7);
    for (auto* plane : {&y, &u, &v, &a})
      for (auto& b : *plane) b = static_cast<uint8_t>(random());
    frame = SmartPointer<GxYuvBitmap>(new GxYuvBitmap(GxYuvBitmap::kFormatI420, kWidth, kHeight, y.data(), u.data(),
                                                      v.data(), kWidth, kWidth / 2, kWidth / 2, false));
    // The mask is an I420 bitmap whose luma plane holds the alpha values; it borrows the frame's
    // chroma planes to fill the remaining arguments.
    mask = SmartPointer<GxYuvBitmap>(new GxYuvBitmap(GxYuvBitmap::kFormatI420, kWidth, kHeight, a.data(), u.data(),
                                                     v.data(), kWidth, kWidth / 2, kWidth / 2, false));
  }
  std::vector<uint8_t> y, u, v, a;
  // Declared after the vectors, the bitmaps are destroyed before the plane memory whose addresses
  // they were given.
  SmartPointer<GxYuvBitmap> frame, mask;
};

struct World {
  // The environment comes first, so it is set up before the planes and torn down after them.
  testing_support::ui::TestEnvironment env;
  Planes planes;
  std::vector<uint8_t> out = std::vector<uint8_t>(size_t(kWidth) * kHeight * 4);
};
// Set by main before the benchmarks run. A pointer rather than a global object lets main bind the
// run loop before the environment is constructed.
World* g_world = nullptr;

std::shared_ptr<talvo::ZRYuvBitmapView> MakeView(bool gl) {
  // The gate is static and outlives the view, so it is set on both branches; otherwise the choice
  // of an earlier benchmark would carry over into this one.
  if (gl) talvo::ZRYuvBitmapView::SetGlGateForTesting(nullptr);
  else talvo::ZRYuvBitmapView::SetGlGateForTesting([] { return false; });
  auto view = talvo::ZRYuvBitmapView::YuvBitmapViewWithFrame(platform::Rect(0, 0, kWidth, kHeight), false);
  // The layout asks for GL storage; a refused one settles on the CPU path
  // after its ten tries on the loop clock.
  view->LayoutNow();
  // The extra 0.05 seconds takes the clock past the moment the last retry falls due. None of this
  // setup is timed.
  g_world->env.Advance(talvo::ZRYuvBitmapView::kGlAttempts * talvo::ZRYuvBitmapView::kGlRetrySeconds + 0.05);
  return view;
}

void DrawThrough(benchmark::State& state, bool gl, bool mask) {
  auto view = MakeView(gl);
  for (auto _ : state) {
    view->SetYuvBitmap(g_world->planes.frame, mask ? g_world->planes.mask : nullptr);
    view->DrawForTesting();
  }
  // The view picks its path itself, so the path of the last draw is checked after the loop. A run
  // that took the other path is reported as an error, so its time does not pass for the path that
  // was asked for.
  const bool wanted = view->LastDrawPath() == (gl ? talvo::ZRYuvBitmapView::DrawPath::kGl
                                                  : talvo::ZRYuvBitmapView::DrawPath::kCpu);
  if (!wanted) state.SkipWithError(gl ? "no GL path" : "not drawn on the CPU");
}

void BM_YuvViewCpu(benchmark::State& state) { DrawThrough(state, false, false); }
BENCHMARK(BM_YuvViewCpu)->UseRealTime();
void BM_YuvViewCpuMask(benchmark::State& state) { DrawThrough(state, false, true); }
BENCHMARK(BM_YuvViewCpuMask)->UseRealTime();
void BM_YuvViewGl(benchmark::State& state) { DrawThrough(state, true, false); }
BENCHMARK(BM_YuvViewGl)->UseRealTime();

void BM_LibyuvI420ToArgb(benchmark::State& state) {
  const Planes& p = g_world->planes;
  for (auto _ : state)
    libyuv::I420ToARGB(p.y.data(), kWidth, p.u.data(), kWidth / 2, p.v.data(), kWidth / 2, g_world->out.data(),
                       kWidth * 4, kWidth, kHeight);
}
BENCHMARK(BM_LibyuvI420ToArgb)->UseRealTime();

// The alpha plane holds the same bytes as the mask's luma plane in the view's benchmark. The final
// argument, 1, makes libyuv multiply the colours by alpha as well.
void BM_LibyuvI420AlphaToArgb(benchmark::State& state) {
  const Planes& p = g_world->planes;
  for (auto _ : state)
    libyuv::I420AlphaToARGB(p.y.data(), kWidth, p.u.data(), kWidth / 2, p.v.data(), kWidth / 2, p.a.data(), kWidth,
                            g_world->out.data(), kWidth * 4, kWidth, kHeight, 1);
}
BENCHMARK(BM_LibyuvI420AlphaToArgb)->UseRealTime();

// A view that takes frames and counts them.
class CountingView final : public quorvex::ZRRxEmbeddedObjectBridgeDelegate {
 public:
  uint32_t AnsweredMessages() const override { return kAllMessages; }
  void OnRxEmbeddedObjectDidUpdateContent(quorvex::RxEmbeddedObjectRemote*, const SmartPointer<GxYuvBitmap>& frame,
                                          const SmartPointer<GxYuvBitmap>&) override {
    // The raw pointer takes no reference; it stays valid because g_world holds the frame while the
    // benchmarks run.
    last = frame.get();
    ++count;
  }
  const GxYuvBitmap* last = nullptr;
  uint64_t count = 0;
};

void BM_FrameUpdateThroughBridge(benchmark::State& state) {
  auto view = std::make_shared<CountingView>();
  SmartPointer<quorvex::RxEmbeddedObjectBridge> bridge(new quorvex::RxEmbeddedObjectBridge(view));
  // The view does next to nothing with a frame, so what is timed is mainly the bridge's
  // forwarding.
  for (auto _ : state) bridge->RxEmbeddedObjectRemoteDidUpdateContent(nullptr, g_world->planes.frame, nullptr);
  benchmark::DoNotOptimize(view->count);
  // The bridge is told of the deletion after the loop, outside the timing.
  bridge->RxEmbeddedObjectRemoteWillDelete(nullptr);
}
BENCHMARK(BM_FrameUpdateThroughBridge)->UseRealTime();

void BM_FrameUpdateDirect(benchmark::State& state) {
  auto view = std::make_shared<CountingView>();
  quorvex::ZRRxEmbeddedObjectBridgeDelegate* target = view.get();
  // Passing the pointer through DoNotOptimize hides the object's real type from the compiler.
  // Otherwise it could see that the class is final and inline the call, leaving no virtual call to
  // compare with.
  benchmark::DoNotOptimize(target);
  for (auto _ : state) target->OnRxEmbeddedObjectDidUpdateContent(nullptr, g_world->planes.frame, nullptr);
  benchmark::DoNotOptimize(view->count);
}
BENCHMARK(BM_FrameUpdateDirect)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  // The world needs the run loop bound first, and the benchmarks need the world.
  g_world = new World();
  const int code = bench_support::RunAndPrintRatios(argc, argv,
                                                    {{"BM_YuvViewCpu", "BM_LibyuvI420ToArgb"},
                                                     {"BM_YuvViewCpuMask", "BM_LibyuvI420AlphaToArgb"},
                                                     {"BM_YuvViewGl", "BM_YuvViewCpu"},
                                                     {"BM_FrameUpdateThroughBridge", "BM_FrameUpdateDirect"}},
                                                    {}, true);
  // The gate is cleared so that the last benchmark's override does not remain during teardown.
  talvo::ZRYuvBitmapView::SetGlGateForTesting(nullptr);
  delete g_world;
  return code;
}
