// Saving submitted form values into the autocomplete file (500 field names)
// against libplist reading and writing the same dictionary alone, once per
// save.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "clientlib/ZRFormValueStore.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/TempDir.h"

namespace {

constexpr int kNames = 500;
constexpr int kSaves = 50;

std::string NameOf(int i) { return "field_name_" + std::to_string(i); }

// A file of kNames names with a few values each.
void Fill(talvo::ZRFormValueStore& store) {
  // Names and values alternate in one flat list, a name repeated before each of its three values:
  // 500 names give 3,000 strings, all handed to a single Save.
  std::vector<std::string> pairs;
  for (int i = 0; i < kNames; ++i) {
    for (int v = 0; v < 3; ++v) {
      pairs.push_back(NameOf(i));
      pairs.push_back("value " + std::to_string(v) + " of " + std::to_string(i));
    }
  }
  store.Save(pairs);
}

void BM_SaveFormValues(benchmark::State& state) {
  testing_support::TempDir dir;
  talvo::ZRFormValueStore store(dir.path() + "/autoComplete.plist");
  Fill(store);
  // Counts on across iterations, so a value never repeats within a run: field_name_0 gets "new 0",
  // then "new 50".
  int round = 0;
  for (auto _ : state) {
    // Each save puts a new value first in one list.
    for (int i = 0; i < kSaves; ++i) {
      // With i below 50, i * 7 % kNames gives 0, 7, ... 343: fifty different names, the same ones
      // in each iteration.
      benchmark::DoNotOptimize(store.Save({NameOf(i * 7 % kNames), "new " + std::to_string(round++)}));
    }
  }
}
// Wall-clock time, so that waiting on the disk counts as well as CPU time.
BENCHMARK(BM_SaveFormValues)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlistReadAndWrite(benchmark::State& state) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/autoComplete.plist";
  // Used only to write the starting file, outside the timed loop, so both benchmarks begin with
  // the same contents.
  talvo::ZRFormValueStore store(path);
  Fill(store);
  for (auto _ : state) {
    for (int i = 0; i < kSaves; ++i) {
      std::optional<std::string> bytes = platform::ReadWholeFile(path);
      plist_t plist = nullptr;
      plist_from_xml(bytes->data(), static_cast<uint32_t>(bytes->size()), &plist);
      char* xml = nullptr;
      uint32_t length = 0;
      plist_to_xml(plist, &xml, &length);
      benchmark::DoNotOptimize(platform::WriteFileAtomically(path, std::string_view(xml, length)));
      // libplist allocated this buffer and the string_view only borrows it, so it is freed after
      // the write.
      free(xml);
      plist_free(plist);
    }
  }
}
BENCHMARK(BM_PlistReadAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  // These strings repeat the registered function names, so renaming a benchmark means changing
  // them too.
  return bench_support::RunAndPrintRatios(argc, argv, {{"BM_SaveFormValues", "BM_PlistReadAndWrite"}}, {}, true);
}
