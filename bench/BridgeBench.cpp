// The client library's bridges: a page title event through the page bridge
// (its UTF-8 check included) to a view that keeps the title, against a
// direct virtual call handing the same string to the same view; and a
// 1 MiB response through the request-channel bridge to its delegate on the
// main thread, against copying the bytes into a kept buffer plus one empty
// post to the main loop.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "bench/BenchRatio.h"
#include "clientlib/ZRBrowserPageBridge.h"
#include "clientlib/ZRRepProxyClient.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/String.h"

namespace {

using quorvex::BrowserPage;

// The three bytes E2 80 93 form one non-ASCII character, so the UTF-8 check has to handle a
// multibyte sequence and cannot pass on ASCII alone. The space after \x93 is needed: a hex escape
// takes in every hex digit that follows, and the "a" of "a page" is one.
const std::string kTitle = "Talvo \xE2\x80\x93 a page title of ordinary length, mostly ASCII";
// 1,048,576 bytes. The package sizes used below divide it evenly, which ResponsePackages relies
// on.
constexpr size_t kResponseBytes = 1 << 20;

// Keeps the last title, as a page view does.
class TitleView final : public platform::Object, public quorvex::ZRBrowserPageBridgeDelegate {
 public:
  // The copy is part of what is measured. After the first iteration the string usually has the
  // capacity already, so later copies need no allocation. The page pointer is ignored, which is
  // why the benches can pass null.
  void OnBrowserPageDidSetTitle(BrowserPage*, const std::string& t) override { title = t; }
  // The reference's way in: the same work behind one virtual call.
  virtual void TakeTitle(const std::string& t) { title = t; }

  // The remaining events have empty bodies, since the title is the only one whose arrival the
  // benches check.
  void OnBrowserPageDidCreate(BrowserPage*) override {}
  void OnBrowserPageWillClose(BrowserPage*) override {}
  void OnBrowserPageDidActivate(BrowserPage*) override {}
  void OnBrowserPageWillDeactivate(BrowserPage*) override {}
  void OnBrowserPageWillRecreate(BrowserPage*) override {}
  void OnBrowserPageDidRecreate(BrowserPage*) override {}
  void OnBrowserPageDidSetUrl(BrowserPage*, const std::string&) override {}
  void OnBrowserPageDidSetFaviconUrl(BrowserPage*, const std::vector<std::string>&) override {}
  void OnBrowserPageDidChangeRect(BrowserPage*, const platform::Rect&) override {}
  void OnBrowserPageDidSetCursor(BrowserPage*, const quorvex::BrowserCursor&) override {}
  void OnBrowserPageDidChangeLoadingState(BrowserPage*, bool) override {}
  void OnBrowserPageDidNewNavigation(BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowSaveLoginDialog(BrowserPage*, bool) override {}
  void OnBrowserPageSetTooltipText(BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowAlertDialog(BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowConfirmDialog(BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowPromptDialog(BrowserPage*, const std::string&, const std::string&) override {}
  void OnBrowserPageNeedShowBeforeUnloadDialog(BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowRepostFormDialog(BrowserPage*) override {}
  void OnBrowserPageNeedShowActionMessage(BrowserPage*, const std::string&, const std::string&) override {}
  void OnBrowserPageNeedShowFileChooserDialog(BrowserPage*, bool, const std::string&) override {}
  void OnBrowserPageToggleFullscreenMode(BrowserPage*, bool) override {}
  void OnBrowserPageDidSetHighlightInfo(BrowserPage*, const quorvex::RepView::HighlightInfo&) override {}
  void OnBrowserPageDidSetViewportInfo(BrowserPage*, const quorvex::RepView::ViewportInfo&) override {}
  void OnBrowserPageDidShowSoftInput(BrowserPage*, const platform::Rect&) override {}
  void OnBrowserPageDidHideSoftInput(BrowserPage*) override {}
  void OnBrowserPageDidShowPopupMenu(BrowserPage*, const quorvex::WebPopupMenuInfo&, const platform::Rect&) override {}
  void OnBrowserPageDidClosePopupMenu(BrowserPage*) override {}
  void OnBrowserPageDidUpdateProgress(BrowserPage*, uint32_t) override {}
  void OnBrowserPageDidBlockUrl(BrowserPage*, const std::string&, const std::string&) override {}
  void OnBrowserPageNotifyCertificateError(BrowserPage*, const std::string&) override {}
  void OnBrowserPageDidLoadUnknownScheme(BrowserPage*, const std::string&) override {}
  void OnBrowserPageDidFileUploadConfirmed(BrowserPage*) override {}
  void OnBrowserPageUpdateNavigationHistory(BrowserPage*, const std::vector<std::shared_ptr<talvo::ZRNavigationItem>>&,
                                            int32_t) override {}
  void OnBrowserPageStartUpload(BrowserPage*) override {}
  void OnBrowserPageUploadDone(BrowserPage*) override {}
  void OnBrowserPagePrintPage(BrowserPage*) override {}
  void OnBrowserPageShowValidationMessage(BrowserPage*, const platform::Rect&, const std::string&,
                                          const std::string&) override {}
  void OnBrowserPageHideValidationMessage(BrowserPage*) override {}
  void OnBrowserPagePreventScrollInThisTouch(BrowserPage*) override {}
  void OnBrowserPageReceiveInputEventAck(BrowserPage*, uint32_t) override {}

  // Public, so that each bench can compare it with kTitle after its loop. It starts empty, so a
  // title that never arrives is noticed.
  std::string title;
};

// Sends the title to the bridge through the engine's delegate interface and checks, once the clock
// has stopped, that the view behind the bridge received it.
void BM_PageTitleThroughBridge(benchmark::State& state) {
  auto view = platform::Make<TitleView>();
  quorvex::ZRBrowserPageBridge* bridge = quorvex::ZRBrowserPageBridge::Create(view);
  quorvex::BrowserPageDelegate* engine = bridge;
  // Hides the pointer's origin from the optimizer, so that the call in the loop stays a real
  // virtual call. The reference benches do the same with their target, which keeps the two sides
  // comparable.
  benchmark::DoNotOptimize(engine);
  for (auto _ : state) engine->OnBrowserPageDidSetTitle(nullptr, kTitle);
  if (view->title != kTitle) state.SkipWithError("the title did not arrive");
  // The closing event is the last use of the raw bridge pointer, so it must stay after the loop
  // and the title check.
  bridge->OnBrowserPageWillClose(nullptr);
}

// The reference for the bridge: the same string assigned in the same class, reached by one virtual
// call with neither check nor bridge between.
void BM_PageTitleDirectCall(benchmark::State& state) {
  auto view = platform::Make<TitleView>();
  TitleView* target = view.get();
  benchmark::DoNotOptimize(target);
  for (auto _ : state) target->TakeTitle(kTitle);
  if (view->title != kTitle) state.SkipWithError("the title did not arrive");
}

// The floor of any conversion by the UTF-8 rule: the check, then the same
// direct call.
void BM_PageTitleCheckThenDirectCall(benchmark::State& state) {
  auto view = platform::Make<TitleView>();
  TitleView* target = view.get();
  benchmark::DoNotOptimize(target);
  for (auto _ : state) {
    // The call depends on the result, so the check cannot be optimized away. Were kTitle not valid
    // UTF-8, the view's title would stay empty and the bench would report an error.
    if (platform::IsValidUtf8(kTitle)) target->TakeTitle(kTitle);
  }
  if (view->title != kTitle) state.SkipWithError("the title did not arrive");
}

// Counts what arrives, as a delegate reading the response would.
class CountingDelegate final : public platform::Object, public talvo::ZRRepProxyClientDelegate {
 public:
  // Adds up sizes over all iterations without ever resetting them; ResponseThroughBridge compares
  // the sum with the number of ends. back() on an empty container is undefined, hence the test for
  // an empty package.
  void OnProxyReceiveResponse(int32_t, const platform::Bytes& data) override {
    bytes += data.size();
    last = data.empty() ? 0 : data.back();
  }
  void OnProxyEndResponse(int32_t, int32_t) override { ++ends; }
  size_t bytes = 0;
  int ends = 0;
  uint8_t last = 0;
};

// The response as the channel hands it over: packages of packageBytes.
std::vector<std::unique_ptr<quorvex::BlockStream>> ResponsePackages(size_t packageBytes) {
  // The pattern runs through 0 to 250 and starts again in each package, so all packages of one
  // size hold the same bytes.
  std::vector<uint8_t> data(packageBytes);
  for (size_t i = 0; i < packageBytes; ++i) data[i] = static_cast<uint8_t>(i % 251);
  std::vector<std::unique_ptr<quorvex::BlockStream>> packages;
  // Steps in whole packages, so packageBytes must be above zero and divide kResponseBytes. A size
  // of 786,432 would make two packages, 1,572,864 bytes in all, which fails the bridge bench's
  // total and overruns the reference's buffer.
  for (size_t at = 0; at < kResponseBytes; at += packageBytes) {
    auto stream = std::make_unique<quorvex::BlockStream>();
    stream->PushBack(data.data(), static_cast<uint32_t>(packageBytes));
    packages.push_back(std::move(stream));
  }
  return packages;
}

// Each iteration plays one whole response, begin, packages and end, into the bridge under the
// request id 1, then runs the main loop so that the delegate's side is timed as well. The packages
// are made once, before the clock starts.
void ResponseThroughBridge(benchmark::State& state, size_t packageBytes) {
  const auto packages = ResponsePackages(packageBytes);
  auto delegate = platform::Make<CountingDelegate>();
  quorvex::ZRRepProxyClientBridge bridge(delegate);
  quorvex::RepProxyCallback& channelSide = bridge;
  int ends = 0;
  for (auto _ : state) {
    channelSide.OnProxyBeginResponse(nullptr, 1);
    for (const auto& package : packages) {
      // The same packages serve every iteration, so each pass takes a new iterator instead of one
      // that has already been read.
      quorvex::BlockStream::Iterator it = package->GetIterator();
      channelSide.OnProxyReceiveResponse(nullptr, 1, it);
    }
    channelSide.OnProxyEndResponse(nullptr, 1, 0);
    ++ends;
    // Inside the timed loop on purpose: the delivery to the delegate belongs to the cost, and
    // draining here keeps one response's tasks from piling onto the next.
    platform::RunLoop::Main().RunUntilIdle();
  }
  // Both totals cover the whole run: after 3 iterations the delegate must have seen 3 ends and
  // 3,145,728 bytes. A lost or doubled package therefore shows even if the ends agree.
  if (delegate->ends != ends || delegate->bytes != kResponseBytes * static_cast<size_t>(ends)) {
    state.SkipWithError("the response did not arrive whole");
  }
  // Calculated in 64 bits, as 2,048 iterations already make 2^31 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kResponseBytes));
}

// The reference for ResponseThroughBridge: the same packages copied one after another into a
// buffer allocated beforehand, then one tiny task through the main loop.
void MemcpyAndEmptyPost(benchmark::State& state, size_t packageBytes) {
  const auto packages = ResponsePackages(packageBytes);
  std::vector<uint8_t> kept(kResponseBytes);
  int posted = 0;
  for (auto _ : state) {
    size_t at = 0;
    for (const auto& package : packages) {
      quorvex::BlockStream::Iterator it = package->GetIterator();
      // Read before GetData, while the iterator still stands at the start, so it is the whole
      // package's size. With 16 KiB packages the last of the 64 copies starts at 1,032,192 and
      // ends exactly at the buffer's end.
      const uint32_t size = it.GetRemainSize();
      it.GetData(kept.data() + at, size);
      at += size;
    }
    // Capturing the local counter by reference holds because the next line runs the task before
    // the function can return.
    platform::RunLoop::Main().Post([&posted] { ++posted; });
    platform::RunLoop::Main().RunUntilIdle();
    benchmark::DoNotOptimize(kept.data());
  }
  if (posted != static_cast<int>(state.iterations())) state.SkipWithError("the post did not run");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kResponseBytes));
}

// Repeated and interleaved (random interleaving, set in main), so that the
// machine's load falls on both sides alike; the medians are compared.
BENCHMARK(BM_PageTitleThroughBridge)->Repetitions(5);
BENCHMARK(BM_PageTitleDirectCall)->Repetitions(5);
BENCHMARK(BM_PageTitleCheckThenDirectCall)->Repetitions(5);
// One package of 1 MiB, 64 KiB packages, and 16 KiB packages (the peer's).
void BM_ResponseThroughBridge1M(benchmark::State& state) { ResponseThroughBridge(state, 1 << 20); }
void BM_MemcpyAndEmptyPost1M(benchmark::State& state) { MemcpyAndEmptyPost(state, 1 << 20); }
// 65,536 bytes a package, so 16 packages make one response; the 16 KiB pair below needs 64. The
// total stays the same, so the sizes differ only in the work done per package.
void BM_ResponseThroughBridge64K(benchmark::State& state) { ResponseThroughBridge(state, 1 << 16); }
void BM_MemcpyAndEmptyPost64K(benchmark::State& state) { MemcpyAndEmptyPost(state, 1 << 16); }
void BM_ResponseThroughBridge16K(benchmark::State& state) { ResponseThroughBridge(state, 1 << 14); }
void BM_MemcpyAndEmptyPost16K(benchmark::State& state) { MemcpyAndEmptyPost(state, 1 << 14); }
// The suffixes 1M, 64K and 16K must match the strings from which main builds the names for its
// ratios.
BENCHMARK(BM_ResponseThroughBridge1M)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_MemcpyAndEmptyPost1M)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ResponseThroughBridge64K)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_MemcpyAndEmptyPost64K)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ResponseThroughBridge16K)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_MemcpyAndEmptyPost16K)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the benches run, because they drain the main loop from this very thread.
  platform::RunLoop::Main().BindToCurrentThread();
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program's name and ahead of the caller's flags, so that the same flag
  // given on the command line is parsed later and wins.
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Initialize removes the flags it knows and lowers count, so whatever is left beyond the
  // program's name is a mistake and ends the run before any measuring.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // The medians of the repetitions, by the benchmark's name with its
  // argument.
  bench_support::RatioReporter reporter(bench_support::RatioReporter::kMedians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_PageTitleThroughBridge", "BM_PageTitleDirectCall");
  // The second ratio sets the bridge against check plus call, which shows what it costs beyond the
  // UTF-8 check itself.
  reporter.PrintRatio("BM_PageTitleThroughBridge", "BM_PageTitleCheckThenDirectCall");
  for (const char* size : {"1M", "64K", "16K"}) {
    reporter.PrintRatio(std::string("BM_ResponseThroughBridge") + size, std::string("BM_MemcpyAndEmptyPost") + size);
  }
  benchmark::Shutdown();
  return 0;
}
