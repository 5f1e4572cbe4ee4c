// The virtual mouse and the document view: a pad move through the page view
// (pointer moved and clamped, page and screen positions, the event built)
// to BrowserPage::InputEvent, against building the same event and calling
// InputEvent directly; and 8 MiB streamed to the document view in 64 KiB
// chunks, against write(2) of the same chunks to a file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "bench/AppBenchSupport.h"
#include "bench/BenchRatio.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPDFView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/clientlib/RecordingBrowserClient.h"

namespace {

testing_support::RecordingBrowserClient* s_client = nullptr;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kDocument = 8 * 1024 * 1024;

// The page's recorded events are dropped now and then in both benchmarks.
void Trim(testing_support::FakeBrowserPage& page) {
  if (page.inputEvents.size() > 4096) page.inputEvents.clear();
}

// A page view with its engine page; null (with the error) without one.
std::shared_ptr<talvo::ZRBrowserPageView> OpenPage(benchmark::State& state) {
  s_client->state = quorvex::BrowserClient::ConnectionConnected;
  s_client->makePages = true;
  auto view = talvo::ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  platform::RunLoop::Main().RunUntilIdle();
  if (s_client->pages.empty()) {
    state.SkipWithError("no engine page");
    return nullptr;
  }
  return view;
}

void BM_PadMoveThroughPageView(benchmark::State& state) {
  auto view = OpenPage(state);
  if (!view) return;
  testing_support::FakeBrowserPage& page = *s_client->pages.back();
  auto mainFrame = talvo::ZRBrowserMainFrameView::Create(&page);
  view->SetMainFrame(mainFrame);
  view->ShowMouse();
  auto& pad = *view->MousePadView();
  double dx = 1;
  for (auto _ : state) {
    dx = -dx;
    view->OnMousePadViewDidMouseMoveBy(pad, {dx, 0}, 0, 0);
    Trim(page);
  }
  if (page.inputEvents.empty()) state.SkipWithError("no event arrived");
  view->SetMainFrame(nullptr);
  mainFrame.reset();
  page.Close();
  view.reset();
  platform::RunLoop::Main().RunUntilIdle();
}

void BM_EventBuiltAndSentDirectly(benchmark::State& state) {
  auto view = OpenPage(state);
  if (!view) return;
  testing_support::FakeBrowserPage& page = *s_client->pages.back();
  quorvex::BrowserPage* target = &page;
  benchmark::DoNotOptimize(target);
  int32_t x = 160;
  for (auto _ : state) {
    x = x == 160 ? 161 : 160;
    target->InputEvent(quorvex::BrowserInputEvent(quorvex::BrowserInputEvent::kMouseMove, x, 240, x, 240, 0));
    Trim(page);
  }
  page.Close();
  view.reset();
  platform::RunLoop::Main().RunUntilIdle();
}

void BM_DocumentStreamedToPdfView(benchmark::State& state) {
  const std::vector<uint8_t> chunk(kChunk, 'x');
  for (auto _ : state) {
    talvo::ZRBrowserPDFView::ResetSerialForTesting();
    auto view = talvo::ZRBrowserPDFView::Create();
    for (size_t sent = 0; sent < kDocument; sent += kChunk) view->ReceiveData(chunk.data(), chunk.size());
    if (view->Failed()) state.SkipWithError("the document failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocument));
}

void BM_DocumentWrittenToFile(benchmark::State& state) {
  const std::vector<uint8_t> chunk(kChunk, 'x');
  const std::string path = platform::AppDataRoot() + "/plain.bin";
  for (auto _ : state) {
    // Made new each time, as the view makes its file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("open");
      break;
    }
    for (size_t sent = 0; sent < kDocument; sent += kChunk) {
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) state.SkipWithError("write");
    }
    close(fd);
    unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocument));
}

BENCHMARK(BM_PadMoveThroughPageView)->Repetitions(5);
BENCHMARK(BM_EventBuiltAndSentDirectly)->Repetitions(5);
BENCHMARK(BM_DocumentStreamedToPdfView)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentWrittenToFile)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_support::AppBenchEnvironment app([](testing_support::RecordingBrowserClient* client) { s_client = client; });
  talvo::ZRBrowserClientApp::SharedInstance();
  const int result = bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_PadMoveThroughPageView", "BM_EventBuiltAndSentDirectly"},
       {"BM_DocumentStreamedToPdfView", "BM_DocumentWrittenToFile"}},
      {}, true);
  platform::RunLoop::Main().RunUntilIdle();
  platform::Environment::Current().Reset();
  return result;
}
