// Printing a frame 10,000 points tall into a PDF: the main frame view's
// print formatter (its page slices, the draw and render-trace locks, the
// printer render context) through the kit's PrintToPdf, against the same
// slices replayed by DrawContext straight into a Cairo PDF surface of the
// same pages, scaled and clipped alike. Goal: at most 1.1 times the direct
// replay. Both write their PDF to a file in /tmp, removed afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "base/memory/BlockStream.h"
#include "bench/BenchRatio.h"
#include "bench/ContextPackage.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRPrintFormatter.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/PdfDocument.h"
#include "platform/ui/PrintFormatter.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/render/RenderCommandEncoder.h"
#include "testing/ui/TestEnvironment.h"

namespace {

using namespace quorvex;
using testing_support::FrameRenderCommand;
using testing_support::RenderCommandBody;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 480;
// Keep this a whole multiple of kRowHeight: 10,000 / 40 gives 250 rows, while a remainder would
// leave a bare strip below the last one.
constexpr int kHeight = 10000;
constexpr int kRowHeight = 40;
constexpr uint32_t kFrameId = 0x80000201u;
constexpr uint32_t kContextId = 0x80000202u;
const platform::Size kPaper{612, 792};
const platform::ui::Insets kMargins{36, 36, 36, 36};

// Rows of a background, a card and two bars.
Bytes Trace() {
  Bytes trace;
  auto add = [&](const RenderCommandBody& body) {
    const Bytes framed = FrameRenderCommand(body);
    trace.insert(trace.end(), framed.begin(), framed.end());
  };
  for (int row = 0; row < kHeight / kRowHeight; ++row) {
    const float y = static_cast<float>(row * kRowHeight);
    // The bracket stays between 0x20 and 0xDF, so the multiplication copies it into the three low
    // bytes without a carry. Row 1 gives 0x27 and 0xFF272727; at row 28, 196 % 192 wraps to 4 and
    // gives 0xFF242424.
    const uint32_t shade = 0xFF000000u | (0x20u + (row * 7) % 0xC0) * 0x010101u;
    add(RenderCommandBody(27).FloatRect(0, y, kWidth, kRowHeight).Color(shade).U8(0));
    add(RenderCommandBody(27).FloatRect(16, y + 4, 200, 32).Color(0xFFFFFFFFu).U8(0));
    add(RenderCommandBody(27).FloatRect(24, y + 12, 120, 6).Color(0xFF2563EBu).U8(0));
    add(RenderCommandBody(27).FloatRect(240, y + 8, 220, 24).Color(0xFFF59E0Bu).U8(0));
  }
  trace.push_back(0);
  return trace;
}

using bench_support::ContextPackage;

// The frame, its graphics context and its main frame view, kept for the run.
class World {
 public:
  World() : m_env(platform::DeviceProfile::Phone2x()) {
    RxContext::Instance()->ResetForTesting();
    m_rep = testing_support::FakeRepContext::Create();
    RxContext::Instance()->InitRemote(m_rep.get(), HostAddr(), {}, FileSystem::PathString(), 0);
    // The graphics context is announced and filled before the frame, because the frame's
    // kAttrCanvas refers to it by id.
    m_rep->Announce(kContextId, PackValue(1002));
    m_rep->DeliverPackage(kContextId, ContextPackage(0, [](BlockStream& s) { s << RxIntSize(kWidth, kHeight); }));
    m_rep->DeliverPackage(kContextId,
                          ContextPackage(1, [](BlockStream& s) { s << RxIntRect(0, 0, kWidth, kHeight); }, Trace()));
    m_rep->Announce(kFrameId, PackValue("frame"),
                    {{RepFrame::kAttrParent, PackValue(0)}, {RepFrame::kAttrCanvas, PackValue(kContextId)}});
    m_repFrame = RepFrame::NewFromRemote(m_rep->FindObject(kFrameId));
    RxContext::AcquireSharedLock();
    SmartPointer<RxGraphicsContextRemote> gc = RxContext::Instance()->GetObject<RxGraphicsContextRemote>(kContextId);
    // The downcast is unchecked: it relies on the object announced with 1002 being an
    // RxGraphicsContextCG.
    gcCG = static_cast<RxGraphicsContextCG*>(gc.get());
    RxContext::ReleaseSharedLock();
    m_page = SmartPointer<testing_support::FakeBrowserPage>(new testing_support::FakeBrowserPage());
    m_frame = SmartPointer<testing_support::FakeBrowserFrame>(new testing_support::FakeBrowserFrame(m_repFrame));
    view = talvo::ZRBrowserMainFrameView::Create(m_page.get());
    // The delegate has to be set before the notices below, which follow a frame's life: creation
    // first, then a content size equal to the trace's area.
    m_frame->delegate = view->BrowserFrameBridge();
    view->BrowserFrameBridge()->OnBrowserFrameDidCreate(m_frame.get());
    view->OnBrowserFrameDidSetContentSize(m_frame.get(), platform::Size{kWidth, kHeight});
  }
  ~World() {
    if (auto* bridge = view->BrowserFrameBridge()) bridge->OnBrowserFrameWillDelete(m_frame.get());
    m_env.Advance(1.5);
    // view and gcCG are declared before m_env, so by member order they would outlive it. Dropping
    // them here lets them go while the environment, the context and the fake session still stand.
    view.reset();
    gcCG = nullptr;
    if (m_repFrame) m_repFrame->DeleteRepFrame();
    RxContext::Instance()->ResetForTesting();
    m_rep->Shutdown();
    platform::RunLoop::Main().RunUntilIdle();
  }
  // Both benchmarks ask this before their loop, so a frame that did not arrive ends in an error
  // instead of a time for blank pages.
  bool Ready() const {
    if (!gcCG || !view->RxGraphicsContext()) return false;
    // The trace belongs to the context's runner; read it under the shared lock.
    RxContext::AcquireSharedLock();
    const bool traced = gcCG->GetRenderTrace() != nullptr;
    RxContext::ReleaseSharedLock();
    return traced;
  }

  std::shared_ptr<talvo::ZRBrowserMainFrameView> view;
  SmartPointer<RxGraphicsContextCG> gcCG;

 private:
  testing_support::ui::TestEnvironment m_env;
  SmartPointer<testing_support::FakeRepContext> m_rep;
  SmartPointer<RepFrame> m_repFrame;
  SmartPointer<testing_support::FakeBrowserPage> m_page;
  SmartPointer<testing_support::FakeBrowserFrame> m_frame;
};

// Set by main only while its World exists; the benchmark functions take no argument of ours and
// reach the frame through it.
World* s_world = nullptr;

// The process id keeps parallel runs apart and side keeps the two benchmarks apart: process 4321
// with "-direct" writes /tmp/talvo-print-bench-4321-direct.pdf.
std::string PdfPath(const char* side) { return "/tmp/talvo-print-bench-" + std::to_string(getpid()) + side + ".pdf"; }

void BM_FramePrintedThroughFormatter(benchmark::State& state) {
  if (!s_world || !s_world->Ready()) return state.SkipWithError("the frame did not arrive");
  const std::string path = PdfPath("-formatter");
  int pages = 0;
  for (auto _ : state) {
    // A new formatter for each iteration, so making it is timed along with the pages.
    std::shared_ptr<platform::ui::PrintFormatter> formatter = s_world->view->MakePrintFormatter();
    pages = platform::ui::PrintToPdf(*formatter, path, kPaper, kMargins);
    if (pages <= 0) state.SkipWithError("nothing printed");
  }
  state.counters["pages"] = pages;
  unlink(path.c_str());
}

void BM_FrameReplayedIntoCairoPdf(benchmark::State& state) {
  if (!s_world || !s_world->Ready()) return state.SkipWithError("the frame did not arrive");
  const std::string path = PdfPath("-direct");
  const platform::Rect printable = kMargins.Apply(platform::Rect(0, 0, kPaper.width, kPaper.height));
  // Fits the frame's width to the paper between the margins: (612 - 72) / 480 = 1.125.
  const double scale = printable.width / kWidth;
  // Frame rows per page, in whole points: 720 / 1.125 = 640. The small addend keeps a quotient
  // that rounding left just under a whole number from losing a row.
  const int slice = static_cast<int>(std::floor(printable.height / scale + 1e-9));
  // Rounds up so that a partly filled last page counts: (10000 + 639) / 640 = 16.
  const int pages = (kHeight + slice - 1) / slice;
  for (auto _ : state) {
    platform::RefPtr<platform::PdfDocument> doc = platform::PdfDocument::CreateWithFile(path);
    if (!doc) return state.SkipWithError("no PDF");
    // One lock pair spans all pages of the document. The early return above comes before it, so no
    // path leaves the loop with the lock held.
    RxContext::BeginDraw();
    for (int page = 0; page < pages; ++page) {
      platform::RefPtr<platform::GraphicsContext> ctx =
          doc->BeginPage(kPaper.width, kPaper.height, platform::ContextOrigin::kBottomUp);
      // Turns the bottom-up page into top-down coordinates, then moves the origin to the margin
      // corner; the frame's (0, 0) lands 36 points from the left and top edges.
      ctx->TranslateCTM(0, kPaper.height);
      ctx->ScaleCTM(1, -1);
      ctx->TranslateCTM(printable.x, printable.y);
      ctx->SaveGState();
      // The clip is set before the scale, so it is measured in paper points (540 by 720), not in
      // frame points.
      ctx->ClipToRect(platform::Rect(0, 0, printable.width, printable.height));
      ctx->ScaleCTM(scale, scale);
      RxGraphicsContextRemote::DrawInfo info;
      const int top = page * slice;
      // The last page is short: page 15 starts at 9600 and takes min(640, 400) = 400 rows.
      info.sourceRect = RxIntRect(0, top, kWidth, std::min(slice, kHeight - top));
      // Same size as the source, so the enlargement comes from the matrix alone.
      info.destinationRect = RxIntRect(0, 0, kWidth, info.sourceRect.height);
      s_world->gcCG->DrawContext(ctx.get(), info, nullptr, nullptr);
      ctx->RestoreGState();
      doc->EndPage();
    }
    RxContext::EndDraw();
    // Closing is inside the timed loop, so finishing the file counts towards the result.
    if (!doc->Close()) state.SkipWithError("the PDF was not written");
  }
  state.counters["pages"] = pages;
  unlink(path.c_str());
}

// Wall time, so that waiting on the file or on other threads counts on both sides.
BENCHMARK(BM_FramePrintedThroughFormatter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameReplayedIntoCairoPdf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  int result = 0;
  {
    World world;
    // The inner block ends the World before main returns, and the pointer is cleared before that
    // happens.
    s_world = &world;
    result = bench_support::RunAndPrintRatios(
        argc, argv, {{"BM_FramePrintedThroughFormatter", "BM_FrameReplayedIntoCairoPdf"}}, {}, true, 7);
    s_world = nullptr;
  }
  return result;
}
