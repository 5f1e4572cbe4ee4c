// A typed preferences read against a plain std::unordered_map lookup of the
// same value, with stores of growing size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "bench/BenchRatio.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/RunLoop.h"

namespace {

// Compares GetInt on a Preferences store with a hash map find plus AsInt, for 10, 100 and 1000
// entries. Both sides take their keys from KeyOf and look up the middle one, so they search for
// the same string and differ only in the container.
std::string KeyOf(int64_t i) { return "setting_key_" + std::to_string(i); }

void BM_PreferencesRead(benchmark::State& state) {
  // Must be a writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/talvo-prefs-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string path = std::string(dir) + "/Preferences.plist";
  {
    auto prefs = std::make_shared<platform::Preferences>(path);
    for (int64_t i = 0; i < state.range(0); ++i) prefs->Set(KeyOf(i), i);
    // Built before the loop so that making the string is not timed; with 10 entries it is
    // setting_key_5.
    std::string key = KeyOf(state.range(0) / 2);
    int64_t sum = 0;
    for (auto _ : state) sum += prefs->GetInt(key);
    benchmark::DoNotOptimize(sum);
  }
  // The inner scope has released the store by now. The file goes first because rmdir removes only
  // an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_PreferencesRead)->Arg(10)->Arg(100)->Arg(1000);

void BM_MapLookup(benchmark::State& state) {
  std::unordered_map<std::string, platform::Value> map;
  for (int64_t i = 0; i < state.range(0); ++i) map[KeyOf(i)] = platform::Value(i);
  std::string key = KeyOf(state.range(0) / 2);
  int64_t sum = 0;
  for (auto _ : state) {
    auto it = map.find(key);
    sum += it == map.end() ? 0 : it->second.AsInt();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_MapLookup)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_PreferencesRead/10", "BM_MapLookup/10"},
                                           {"BM_PreferencesRead/100", "BM_MapLookup/100"},
                                           {"BM_PreferencesRead/1000", "BM_MapLookup/1000"}});
}
