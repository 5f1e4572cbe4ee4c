// The page view and its public view: a title event from the page bridge
// through the page view and TalvoView to the app's delegate, against one
// virtual call handing the same string to the same delegate; and hiding a
// TalvoView over a tree of 1,000 views, against a plain recursive walk
// making the same dynamic_casts.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/AppBenchSupport.h"
#include "bench/BenchRatio.h"
#include "clientlib/TalvoView.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRPageVisibility.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "testing/clientlib/RecordingBrowserClient.h"

namespace {

const std::string kTitle = "Talvo \xE2\x80\x93 a page title of ordinary length, mostly ASCII";
constexpr int kTreeViews = 1000;

// The reference's way in: the same work behind one virtual call.
class TitleTaker {
 public:
  virtual ~TitleTaker() = default;
  virtual void TakeTitle(const std::string& t) = 0;
};

// Keeps the last title, as an app's tab does. The app's delegates are kit
// objects (its controllers and views); Plain is any other class.
template <class Base>
class TitleKeeper final : public Base, public talvo::TalvoViewDelegate, public TitleTaker {
 public:
  platform::Answer<void> TalvoViewDidChangeTitle(talvo::TalvoView&, const std::string& t) override {
    title = t;
    return platform::AnswerFlag::Answered();
  }
  void TakeTitle(const std::string& t) override { title = t; }
  std::string title;
};
struct Plain {};
using KitTitleKeeper = TitleKeeper<platform::Object>;
using PlainTitleKeeper = TitleKeeper<Plain>;

void RunTitles(benchmark::State& state, const std::shared_ptr<talvo::TalvoViewDelegate>& delegate,
               const std::string& arrived) {
  auto view = talvo::TalvoView::Create(platform::Rect(0, 0, 320, 480));
  view->SetDelegate(delegate);
  quorvex::BrowserPageDelegate* engine = view->BrowserPageView()->BrowserPageBridge();
  benchmark::DoNotOptimize(engine);
  for (auto _ : state) engine->OnBrowserPageDidSetTitle(nullptr, kTitle);
  if (arrived != kTitle) state.SkipWithError("the title did not arrive");
  engine->OnBrowserPageWillClose(nullptr);
}

void BM_TitleThroughPageViewAndTalvoView(benchmark::State& state) {
  auto keeper = platform::Make<KitTitleKeeper>();
  RunTitles(state, keeper, keeper->title);
}

// A delegate that is no kit object is locked for each title.
void BM_TitleToAPlainDelegate(benchmark::State& state) {
  auto keeper = std::make_shared<PlainTitleKeeper>();
  RunTitles(state, keeper, keeper->title);
}

void BM_TitleDirectCall(benchmark::State& state) {
  auto keeper = platform::Make<KitTitleKeeper>();
  // Called through the base, so the call stays virtual (the keeper's class
  // is final: through it the compiler would inline the copy).
  TitleTaker* target = keeper.get();
  benchmark::DoNotOptimize(target);
  for (auto _ : state) target->TakeTitle(kTitle);
  if (keeper->title != kTitle) state.SkipWithError("the title did not arrive");
}

// A view inside a page that hears whether it is shown, as frame and
// plug-in views do.
class AwareView final : public platform::ui::View, public talvo::ZRPageActivityAware, public talvo::ZRFullScreenLeaving {
 public:
  void SetInActive(bool active) override { shown = active; }
  void ForceLeaveFullScreen() override { ++leaves; }
  bool shown = true;
  int leaves = 0;

 protected:
  AwareView() = default;
  friend struct platform::ObjectAccess;
};

// 1,000 views below parent: ten branches of ten of ten, every tenth one
// aware.
int Grow(const std::shared_ptr<platform::ui::View>& parent) {
  int made = 0;
  for (int a = 0; a < 10; ++a) {
    auto first = platform::ui::View::Create();
    parent->AddChild(first);
    ++made;
    for (int b = 0; b < 9; ++b) {
      auto second = platform::ui::View::Create();
      first->AddChild(second);
      ++made;
      for (int c = 0; c < 10; ++c) {
        std::shared_ptr<platform::ui::View> leaf =
            c == 0 ? std::shared_ptr<platform::ui::View>(platform::Make<AwareView>()) : platform::ui::View::Create();
        second->AddChild(leaf);
        ++made;
      }
    }
  }
  return made;
}

void BM_SetHiddenOverThousandViews(benchmark::State& state) {
  auto view = talvo::TalvoView::Create(platform::Rect(0, 0, 320, 480));
  if (Grow(view->BrowserPageView()) != kTreeViews) state.SkipWithError("the tree is not 1,000 views");
  bool hidden = false;
  for (auto _ : state) {
    hidden = !hidden;
    view->SetHidden(hidden);
  }
}

void Walk(const platform::ui::View& view, bool hidden) {
  for (const auto& child : view.Children()) {
    if (auto* aware = dynamic_cast<talvo::ZRPageActivityAware*>(child.get())) aware->SetInActive(!hidden);
    if (hidden) {
      if (auto* leaving = dynamic_cast<talvo::ZRFullScreenLeaving*>(child.get())) leaving->ForceLeaveFullScreen();
    }
    Walk(*child, hidden);
  }
}

void BM_PlainWalkOverThousandViews(benchmark::State& state) {
  auto root = platform::ui::View::Create();
  auto page = platform::ui::View::Create();
  root->AddChild(page);
  if (Grow(page) != kTreeViews) state.SkipWithError("the tree is not 1,000 views");
  bool hidden = false;
  for (auto _ : state) {
    hidden = !hidden;
    root->SetHidden(hidden);
    Walk(*page, hidden);
  }
}

BENCHMARK(BM_TitleThroughPageViewAndTalvoView)->Repetitions(5);
BENCHMARK(BM_TitleToAPlainDelegate)->Repetitions(5);
BENCHMARK(BM_TitleDirectCall)->Repetitions(5);
BENCHMARK(BM_SetHiddenOverThousandViews)->Repetitions(5);
BENCHMARK(BM_PlainWalkOverThousandViews)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  bench_support::AppBenchEnvironment app;
  const int result = bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_TitleThroughPageViewAndTalvoView", "BM_TitleDirectCall"},
       {"BM_TitleToAPlainDelegate", "BM_TitleDirectCall"},
       {"BM_SetHiddenOverThousandViews", "BM_PlainWalkOverThousandViews"}},
      {}, true);
  platform::RunLoop::Main().RunUntilIdle();
  platform::Environment::Current().Reset();
  return result;
}
