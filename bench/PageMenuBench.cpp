// A page's drop-down list of 5,000 items opened on a phone: the menu made
// from the engine's description, its controller, and its wheel laid out in
// a window, which makes only the rows that come into view; set against
// making the 5,000 label strings from the same description.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/AppBenchSupport.h"
#include "bench/BenchRatio.h"
#include "client/public/BrowserPage.h"
#include "clientlib/ZRWebPopupMenuController.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Window.h"

namespace {

constexpr int kItems = 5000;

quorvex::WebPopupMenuInfo MakeMenu() {
  quorvex::WebPopupMenuInfo info;
  info.itemHeight = 20;
  info.selectedIndex = kItems / 2;
  for (int i = 0; i < kItems; ++i) {
    quorvex::WebMenuItemInfo item;
    item.enabled = true;
    item.checked = i == kItems / 2;
    item.label = "Destination number " + std::to_string(i) + " of the timetable";
    info.items.push_back(std::move(item));
  }
  return info;
}

void BM_OpenMenuOnPhone(benchmark::State& state) {
  const quorvex::WebPopupMenuInfo info = MakeMenu();
  auto window = platform::ui::Window::Create();
  window->Show();
  for (auto _ : state) {
    auto controller = talvo::ZRWebPopupMenuController::Create(talvo::ZRWebPopupMenu::FromInfo(info), false);
    auto picker = controller->PickerView();
    window->AddChild(picker);
    window->LayoutNow();
    if (!picker->ShownRowView(kItems / 2, 0)) {
      state.SkipWithError("the chosen row was not made");
      break;
    }
    picker->RemoveFromParent();
  }
  window->Hide();
}

void BM_MakeLabels(benchmark::State& state) {
  const quorvex::WebPopupMenuInfo info = MakeMenu();
  for (auto _ : state) {
    std::vector<std::string> labels;
    labels.reserve(info.items.size());
    for (const auto& item : info.items) labels.push_back(item.label);
    benchmark::DoNotOptimize(labels.data());
  }
}

BENCHMARK(BM_OpenMenuOnPhone)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakeLabels)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench_support::AppBenchEnvironment app;
  const int result = bench_support::RunAndPrintRatios(argc, argv, {{"BM_OpenMenuOnPhone", "BM_MakeLabels"}}, {}, true);
  platform::RunLoop::Main().RunUntilIdle();
  platform::Environment::Current().Reset();
  return result;
}
