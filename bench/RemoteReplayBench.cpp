// One 256 x 256 tile of a realistic page replayed through the graphics
// context and the render context into a bitmap, against the same visible
// primitives issued straight to Cairo, and against the replay into a render
// context that draws nothing (the cost of parsing-free walking, culling and
// dispatch alone). Goal: the replay no slower than direct Cairo. Growth:
// replay time over pages of 25, 50, 100 and 200 rows, for the same tile,
// should stay nearly flat (rows outside the tile are culled whole); and
// replay and direct Cairo over tiles of 128, 256 and 512 units, whose ratio
// should hold as the tile grows.
//
// Both sides draw on the calling thread into one bitmap kept for the run.
// CPU time is the whole process's, so work handed to another thread counts;
// "waits" is the process's voluntary context switches per tile (a replay
// that parks the "RxContext" runner idle should need none). On a loaded
// machine the cpu ratios are the steadier figure. Every row runs in seven
// interleaved repetitions; each ratio line gives their spread. Before the timings, one tile of each
// side is drawn both ways on clear bitmaps and the pixels that differ are
// counted: the two sides must draw the same picture.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/memory/BlockStream.h"
#include "bench/BenchRatio.h"
#include "bench/ContextPackage.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/render/NullRenderContext.h"
#include "testing/render/RenderCommandEncoder.h"

namespace {

using namespace quorvex;
using testing_support::FrameRenderCommand;
using testing_support::RenderCommandBody;
using Bytes = std::vector<uint8_t>;

constexpr int kTile = 256;
constexpr int kTileX = 256;
constexpr int kTileY = 256;
constexpr int kRowHeight = 40;
constexpr int kPageWidth = 980;
// The object ids of one page. Every page of the run takes fresh ones: the
// objects of the page before may still be on their way out (their deletion
// is posted), and an id taken over from a living object would have that
// object's removal refused as a mismatch.
struct PageIds {
  uint32_t star, wave, gradient, context, square;
};

PageIds NextPageIds() {
  static uint32_t serial = 0;
  const uint32_t base = 0x80000100u + 0x10u * serial++;
  return {base + 1, base + 2, base + 3, base + 4, base + 5};
}
constexpr float kK = 0.448f;

struct Point2 {
  float x, y;
};

std::vector<Point2> StarPoints() {
  std::vector<Point2> points;
  for (int i = 0; i < 10; ++i) {
    const float radius = i % 2 == 0 ? 16.0f : 7.0f;
    const float angle = static_cast<float>(-M_PI / 2 + i * M_PI / 5);
    points.push_back({radius * std::cos(angle), radius * std::sin(angle)});
  }
  return points;
}

uint32_t RowColor(int row) { return row % 2 ? 0xFFF7F7F7u : 0xFFFFFFFFu; }

void SetArgb(cairo_t* cr, uint32_t argb, double alpha = 1) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 255) / 255.0, ((argb >> 8) & 255) / 255.0, (argb & 255) / 255.0,
                        ((argb >> 24) & 255) / 255.0 * alpha);
}

// The page's trace: rows of a background, a gradient bar, a filled star, a
// stroked wave, a rotated translucent square and a rounded button.
Bytes PageTrace(int rows, const PageIds& ids) {
  Bytes trace;
  auto add = [&](const RenderCommandBody& body) {
    const Bytes framed = FrameRenderCommand(body);
    trace.insert(trace.end(), framed.begin(), framed.end());
  };
  for (int row = 0; row < rows; ++row) {
    const int y = row * kRowHeight;
    add(RenderCommandBody(2).IntRect(0, y, kPageWidth, kRowHeight).Bool(false));
    add(RenderCommandBody(27).FloatRect(0, 0, kPageWidth, kRowHeight).Color(RowColor(row)).U8(0));
    add(RenderCommandBody(4));
    add(RenderCommandBody(11).FloatRect(20, 4, 300, 32).U8(1));
    add(RenderCommandBody(37).U32(ids.gradient));
    add(RenderCommandBody(26).FloatRect(20, 4, 300, 32));
    add(RenderCommandBody(5));
    add(RenderCommandBody(36).Color(0xFFF59E0Bu).U8(0));
    add(RenderCommandBody(25).FloatPoint(360, y + 20.0f).U32(ids.star));
    add(RenderCommandBody(41).Color(0xFF2563EBu).U8(0));
    add(RenderCommandBody(43).F32(2));
    add(RenderCommandBody(49).FloatPoint(400, y + 20.0f).U32(ids.wave));
    add(RenderCommandBody(4));
    add(RenderCommandBody(29).F32(0.6f));
    add(RenderCommandBody(54).FloatPoint(620, y + 20.0f));
    add(RenderCommandBody(55).F32(0.2f));
    add(RenderCommandBody(36).Color(0xFF10B981u).U8(0));
    // A path, placed at its origin: a rectangle would be moved by the row's
    // node offset inside the rotated space.
    add(RenderCommandBody(25).FloatPoint(0, 0).U32(ids.square));
    add(RenderCommandBody(5));
    add(RenderCommandBody(28).IntRect(660, 5, 100, 30).IntSize(6, 6).IntSize(6, 6).IntSize(6, 6).IntSize(6, 6)
            .Color(0xFF8B5CF6u).U8(0));
    add(RenderCommandBody(3));
  }
  trace.push_back(0);
  return trace;
}

using bench_support::ContextPackage;

Bytes PathOp(const RenderCommandBody& body) { return body.Bytes(); }

// The page replicated into the rendering context over a fake replication
// context; kept for the whole run.
class Page {
 public:
  explicit Page(int rows) : m_ids(NextPageIds()) {
    const uint32_t kStarId = m_ids.star, kWaveId = m_ids.wave, kGradientId = m_ids.gradient,
                   kContextId = m_ids.context;
    RxContext::Instance()->ResetForTesting();
    m_rep = testing_support::FakeRepContext::Create();
    RxContext::Instance()->InitRemote(m_rep.get(), HostAddr(), {}, FileSystem::PathString(), 0);
    m_rep->Announce(kStarId, PackValue(1007));
    const std::vector<Point2> star = StarPoints();
    m_rep->DeliverPackage(kStarId, PathOp(RenderCommandBody(10).FloatPoint(star[0].x, star[0].y)));
    for (size_t i = 1; i < star.size(); ++i) {
      m_rep->DeliverPackage(kStarId, PathOp(RenderCommandBody(4).FloatPoint(star[i].x, star[i].y)));
    }
    m_rep->DeliverPackage(kStarId, PathOp(RenderCommandBody(9)));
    m_rep->Announce(kWaveId, PackValue(1007));
    m_rep->DeliverPackage(kWaveId, PathOp(RenderCommandBody(10).FloatPoint(0, 0)));
    m_rep->DeliverPackage(kWaveId, PathOp(RenderCommandBody(5).FloatPoint(40, -15).FloatPoint(80, 0)));
    m_rep->DeliverPackage(kWaveId,
                          PathOp(RenderCommandBody(2).FloatPoint(110, 12).FloatPoint(150, 12).FloatPoint(180, 0)));
    m_rep->Announce(m_ids.square, PackValue(1007));
    m_rep->DeliverPackage(m_ids.square, PathOp(RenderCommandBody(10).FloatPoint(-14, -14)));
    m_rep->DeliverPackage(m_ids.square, PathOp(RenderCommandBody(4).FloatPoint(14, -14)));
    m_rep->DeliverPackage(m_ids.square, PathOp(RenderCommandBody(4).FloatPoint(14, 14)));
    m_rep->DeliverPackage(m_ids.square, PathOp(RenderCommandBody(4).FloatPoint(-14, 14)));
    m_rep->DeliverPackage(m_ids.square, PathOp(RenderCommandBody(9)));
    m_rep->Announce(kGradientId, PackValue(1004));
    namespace tagged = testing_support::tagged;
    const auto stop = [](float offset, float r, float g, float b) {
      RenderCommandBody body(0);
      body.F32(offset).F32(r).F32(g).F32(b).F32(1);
      Bytes bytes = body.Bytes();
      bytes.erase(bytes.begin());
      return tagged::Blob(bytes);
    };
    m_rep->DeliverPackage(kGradientId, RenderCommandBody(0)
                                           .Bool(false)
                                           .FloatPoint(0, 0)
                                           .FloatPoint(300, 0)
                                           .F32(0)
                                           .F32(0)
                                           .Raw(tagged::Array({stop(0, 0.12f, 0.23f, 0.54f), stop(1, 0.05f, 0.65f, 0.91f)}))
                                           .U8(0)
                                           .Raw(tagged::Blob(tagged::IdentityMatrix()))
                                           .Bytes());
    m_rep->Announce(kContextId, PackValue(1002));
    m_rep->DeliverPackage(kContextId, ContextPackage(0, [&](BlockStream& s) { s << RxIntSize(kPageWidth, rows * kRowHeight); }));
    m_rep->DeliverPackage(kContextId,
                          ContextPackage(1, [&](BlockStream& s) { s << RxIntRect(0, 0, kPageWidth, rows * kRowHeight); },
                                  PageTrace(rows, m_ids)));
    // Wait until the runner has applied every package.
    RxContext::AcquireSharedLock();
    SmartPointer<RxGraphicsContextRemote> gc = RxContext::Instance()->GetObject<RxGraphicsContextRemote>(kContextId);
    m_gc = static_cast<RxGraphicsContextCG*>(gc.get());
    m_trace = gc ? gc->GetRenderTrace() : nullptr;
    RxContext::ReleaseSharedLock();
  }

  ~Page() {
    m_gc = nullptr;
    RxContext::AcquireSharedLock();
    m_trace = nullptr;
    RxContext::ReleaseSharedLock();
    RxContext::Instance()->ResetForTesting();
    m_rep->Shutdown();
    platform::RunLoop::Main().RunUntilIdle();
  }

  PageIds m_ids;
  SmartPointer<testing_support::FakeRepContext> m_rep;
  SmartPointer<RxGraphicsContextCG> m_gc;
  SmartPointer<RxRenderTrace> m_trace;
};

long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Counts the process's voluntary context switches over the timed loop.
class WaitCounter {
 public:
  explicit WaitCounter(benchmark::State& state) : m_state(state), m_start(VoluntarySwitches()) {}
  ~WaitCounter() {
    m_state.counters["waits"] = benchmark::Counter(static_cast<double>(VoluntarySwitches() - m_start),
                                                   benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& m_state;
  long m_start;
};

platform::RefPtr<platform::GraphicsContext> TileBitmap(int side = kTile) {
  return platform::GraphicsContext::CreateBitmap(side, side, platform::PixelFormat::kPremultipliedBGRA,
                                                 platform::ContextOrigin::kTopDown);
}

void Replay(benchmark::State& state, int rows, int side = kTile) {
  Page page(rows);
  if (!page.m_gc || !page.m_trace) {
    state.SkipWithError("the page did not arrive");
    return;
  }
  platform::RefPtr<platform::GraphicsContext> bitmap = TileBitmap(side);
  RxGraphicsContextRemote::DrawInfo info;
  info.sourceRect = RxIntRect(kTileX, kTileY, side, side);
  info.destinationRect = RxIntRect(0, 0, side, side);
  RxContext::BeginDraw();
  {
    WaitCounter waits(state);
    for (auto _ : state) {
      page.m_gc->DrawContext(bitmap.get(), info, nullptr, nullptr);
      bitmap->Flush();
    }
  }
  RxContext::EndDraw();
}

void BM_ReplayTile(benchmark::State& state) { Replay(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ReplayTile)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->UseRealTime()->MeasureProcessCPUTime();

void BM_ReplayTileSide(benchmark::State& state) { Replay(state, 50, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ReplayTileSide)->Arg(128)->Arg(256)->Arg(512)->UseRealTime()->MeasureProcessCPUTime();

void BM_NullReplayTile(benchmark::State& state) {
  Page page(50);
  if (!page.m_trace) {
    state.SkipWithError("the page did not arrive");
    return;
  }
  SmartPointer<NullRenderContext> context(new NullRenderContext);
  RxRenderTrace::DrawInfo info;
  info.rect = RxIntRect(kTileX, kTileY, kTile, kTile);
  RxContext::BeginDraw();
  RxContext::AcquireSharedLock();
  for (auto _ : state) {
    page.m_trace->ExecuteInRect(context.get(), info, nullptr, false);
  }
  RxContext::ReleaseSharedLock();
  RxContext::EndDraw();
}
BENCHMARK(BM_NullReplayTile)->UseRealTime();

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  const double right = x + w, bottom = y + h;
  cairo_move_to(cr, x + r, y);
  cairo_line_to(cr, right - r, y);
  cairo_curve_to(cr, right - r * kK, y, right, y + r * kK, right, y + r);
  cairo_line_to(cr, right, bottom - r);
  cairo_curve_to(cr, right, bottom - r * kK, right - r * kK, bottom, right - r, bottom);
  cairo_line_to(cr, x + r, bottom);
  cairo_curve_to(cr, x + r * kK, bottom, x, bottom - r * kK, x, bottom - r);
  cairo_line_to(cr, x, y + r);
  cairo_curve_to(cr, x, y + r * kK, x + r * kK, y, x + r, y);
  cairo_close_path(cr);
}

// The visible rows' primitives straight to Cairo, for a tile of the given
// side at (kTileX, kTileY).
void DrawDirect(cairo_t* cr, cairo_pattern_t* gradient, const std::vector<Point2>& star, int side) {
  const int firstRow = kTileY / kRowHeight;
  const int lastRow = (kTileY + side - 1) / kRowHeight;
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, side, side);
  cairo_clip(cr);
  cairo_translate(cr, -kTileX, -kTileY);
  for (int row = firstRow; row <= lastRow; ++row) {
    const double y = row * kRowHeight;
    SetArgb(cr, RowColor(row));
    cairo_rectangle(cr, 0, y, kPageWidth, kRowHeight);
    cairo_fill(cr);
    cairo_save(cr);
    cairo_rectangle(cr, 20, y + 4, 300, 32);
    cairo_clip(cr);
    cairo_translate(cr, 20, y + 4);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_move_to(cr, 360 + star[0].x, y + 20 + star[0].y);
    for (size_t i = 1; i < star.size(); ++i) cairo_line_to(cr, 360 + star[i].x, y + 20 + star[i].y);
    cairo_close_path(cr);
    SetArgb(cr, 0xFFF59E0Bu);
    cairo_fill(cr);
    cairo_move_to(cr, 400, y + 20);
    cairo_curve_to(cr, 400 + 80 / 3.0, y + 10, 400 + 160 / 3.0, y + 10, 480, y + 20);
    cairo_curve_to(cr, 510, y + 32, 550, y + 32, 580, y + 20);
    SetArgb(cr, 0xFF2563EBu);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    cairo_save(cr);
    cairo_translate(cr, 620, y + 20);
    cairo_rotate(cr, 0.2);
    // The page's square is a path of four points. cairo_rectangle would build
    // its sides as relative steps, each rounded to Cairo's fixed point on its
    // own, moving the rotated corners by up to a unit of it.
    cairo_move_to(cr, -14, -14);
    cairo_line_to(cr, 14, -14);
    cairo_line_to(cr, 14, 14);
    cairo_line_to(cr, -14, 14);
    cairo_close_path(cr);
    SetArgb(cr, 0xFF10B981u, 0.6);
    cairo_fill(cr);
    cairo_restore(cr);
    RoundedRect(cr, 660, y + 5, 100, 30, 6);
    SetArgb(cr, 0xFF8B5CF6u);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

cairo_pattern_t* DirectGradient() {
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 300, 0);
  cairo_pattern_add_color_stop_rgb(gradient, 0, 0.12, 0.23, 0.54);
  cairo_pattern_add_color_stop_rgb(gradient, 1, 0.05, 0.65, 0.91);
  cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
  return gradient;
}

// The same visible primitives straight to Cairo on the same kind of tile.
void DirectCairo(benchmark::State& state, int side) {
  platform::RefPtr<platform::GraphicsContext> bitmap = TileBitmap(side);
  cairo_t* cr = cairo_create(bitmap->CairoSurface());
  cairo_pattern_t* gradient = DirectGradient();
  const std::vector<Point2> star = StarPoints();
  {
    WaitCounter waits(state);
    for (auto _ : state) {
      DrawDirect(cr, gradient, star, side);
      cairo_surface_flush(bitmap->CairoSurface());
    }
  }
  cairo_pattern_destroy(gradient);
  cairo_destroy(cr);
}

// The two sides of the comparison must draw the same picture: one tile of
// each side drawn both ways on clear bitmaps, and how far they differ.
void PrintPictureDifferences() {
  Page page(50);
  if (!page.m_gc) return;
  cairo_pattern_t* gradient = DirectGradient();
  const std::vector<Point2> star = StarPoints();
  RxContext::BeginDraw();
  for (int side : {128, 256, 512}) {
    platform::RefPtr<platform::GraphicsContext> replayed = TileBitmap(side);
    platform::RefPtr<platform::GraphicsContext> direct = TileBitmap(side);
    RxGraphicsContextRemote::DrawInfo info;
    info.sourceRect = RxIntRect(kTileX, kTileY, side, side);
    info.destinationRect = RxIntRect(0, 0, side, side);
    page.m_gc->DrawContext(replayed.get(), info, nullptr, nullptr);
    replayed->Flush();
    cairo_t* cr = cairo_create(direct->CairoSurface());
    DrawDirect(cr, gradient, star, side);
    cairo_destroy(cr);
    direct->Flush();
    int differing = 0, largest = 0;
    for (int y = 0; y < side; ++y) {
      const uint8_t* a = replayed->BitmapData() + y * replayed->BytesPerRow();
      const uint8_t* b = direct->BitmapData() + y * direct->BytesPerRow();
      for (int x = 0; x < side; ++x) {
        int worst = 0;
        for (int k = 0; k < 4; ++k) worst = std::max(worst, std::abs(a[x * 4 + k] - b[x * 4 + k]));
        if (worst > 0) ++differing;
        largest = std::max(largest, worst);
      }
    }
    std::printf("picture %d: %d of %d pixels differ between replay and direct Cairo, by at most %d\n", side,
                differing, side * side, largest);
  }
  RxContext::EndDraw();
  cairo_pattern_destroy(gradient);
}

void BM_DirectCairoTile(benchmark::State& state) { DirectCairo(state, kTile); }
BENCHMARK(BM_DirectCairoTile)->UseRealTime()->MeasureProcessCPUTime();

void BM_DirectCairoTileSide(benchmark::State& state) { DirectCairo(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_DirectCairoTileSide)->Arg(128)->Arg(256)->Arg(512)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  // Interleaved repetitions: each ratio line gives its spread.
  if (!bench_support::InitializeBenchmarks(argc, argv, true, 7)) return 1;
  PrintPictureDifferences();
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bench_support::RatioPairs pairs = {{"BM_ReplayTile/50", "BM_DirectCairoTile"},
                                           {"BM_NullReplayTile", "BM_DirectCairoTile"},
                                           {"BM_NullReplayTile", "BM_ReplayTile/50"},
                                           {"BM_ReplayTileSide/128", "BM_DirectCairoTileSide/128"},
                                           {"BM_ReplayTileSide/256", "BM_DirectCairoTileSide/256"},
                                           {"BM_ReplayTileSide/512", "BM_DirectCairoTileSide/512"}};
  for (const auto& [ours, reference] : pairs) reporter.PrintRatioSpread(ours, reference);
  for (const auto& [ours, reference] : pairs) {
    if (ours != "BM_NullReplayTile") reporter.PrintCpuRatio(ours, reference);
  }
  const bench_support::GrowthFamilies growth = {{"BM_ReplayTile", {25, 50, 100, 200}},
                                                {"BM_ReplayTileSide", {128, 256, 512}},
                                                {"BM_DirectCairoTileSide", {128, 256, 512}}};
  for (const auto& [family, sizes] : growth) reporter.PrintGrowthSpread(family, sizes);
  benchmark::Shutdown();
  return 0;
}
