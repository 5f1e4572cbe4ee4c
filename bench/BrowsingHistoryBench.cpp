// Browsing history: loading a year of day files (300 visits a day) against
// fread of the same files with a newline count, growing with the number of
// days; most visited over 110,000 visits against counting the URLs in a
// std::unordered_map.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/Calendar.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/TempDir.h"
#include "ui/History/HLBrowsingHistoryManager.h"
#include "ui/History/HLBrowsingHistoryStorage.h"
#include "ui/Utility/HLTimeUtils.h"

namespace {

using talvo::HLBrowsingHistoryDataItem;
using talvo::HLBrowsingHistoryManager;
using talvo::HLBrowsingHistoryStorage;

// Divides evenly into the hour arithmetic in Days, and makes a year 365 * 300 = 109,500 visits.
constexpr int kVisitsPerDay = 300;

// Days of day files ending today, written once per count.
struct History {
  // Owns the directory on disk, so the paths in files stay usable only as long as this object
  // lives.
  testing_support::TempDir dir;
  std::vector<std::string> files;
};

// Builds the files for a given count on the first call and returns the same History after that, so
// repeated runs of a benchmark do not write them again. The map holds unique_ptrs, so a returned
// reference stays valid when other counts are added. Counts do not share files: each has a
// directory of its own.
History& Days(long days) {
  static std::map<long, std::unique_ptr<History>> made;
  auto& slot = made[days];
  if (slot) return *slot;
  slot = std::make_unique<History>();
  std::string dir = slot->dir.path() + "/history";
  std::filesystem::create_directories(dir);
  platform::Calendar calendar = talvo::HLTimeUtils::CurrentCalendar();
  platform::Date today = talvo::HLTimeUtils::TodayMidnight();
  for (long d = 0; d < days; ++d) {
    // d = 0 is today and d = days - 1 the oldest day. Split supplies the year, month and day for
    // the file name; the time fields are overwritten for each visit below.
    platform::DateComponents c = calendar.Split(calendar.AddDays(today, static_cast<int>(-d)));
    std::string path = dir + "/" + HLBrowsingHistoryStorage::DayFileName(c.year, c.month, c.day);
    std::string text;
    for (int v = 0; v < kVisitsPerDay; ++v) {
      // Spreads the visits over hours 0 to 23: v = 299 gives 299 * 24 / 300 = 23. Minutes cycle on
      // their own, so the lines are not strictly in time order: v = 59 is at 4:59 and v = 60 at
      // 4:00.
      c.hour = v * 24 / kVisitsPerDay;
      c.minute = v % 60;
      c.second = (v * 7) % 60;
      // The site number moves by 31 a day. As 31 and 900 share no factor, a visit number meets the
      // same site again only after 900 days, so the URLs of one year are all distinct while the
      // hosts repeat.
      HLBrowsingHistoryDataItem item{{}, "https://site" + std::to_string((d * 31 + v) % 900) + ".example/page/" +
                                             std::to_string(v), "A page title number " + std::to_string(v)};
      text += HLBrowsingHistoryStorage::LineOf(item, c);
    }
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    slot->files.push_back(path);
  }
  return *slot;
}

void BM_LoadDayFiles(benchmark::State& state) {
  History& history = Days(state.range(0));
  // Created once outside the loop, so only repeated Load calls on one storage object, plus the
  // date lookup, are timed.
  auto storage = HLBrowsingHistoryStorage::Create({history.dir.path() + "/history", ""});
  for (auto _ : state) {
    storage->Load();
    benchmark::DoNotOptimize(storage->DatesInStorage().size());
  }
}

void BM_FreadCountNewlines(benchmark::State& state) {
  History& history = Days(state.range(0));
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    size_t lines = 0;
    for (const std::string& path : history.files) {
      FILE* f = fopen(path.c_str(), "rb");
      size_t n;
      // The last chunk of a file is usually short, so only the n bytes just read are scanned; a
      // return of 0 ends the file.
      while ((n = fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        for (size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
      }
      fclose(f);
    }
    benchmark::DoNotOptimize(lines);
  }
}

// 110,000 visits: a year of day files plus about 500 more today.
std::shared_ptr<HLBrowsingHistoryManager> ManagerOfAYear() {
  // The static makes loading happen once, however often the library calls the benchmark. RunUntil
  // runs the main loop until the manager reports ready or 120 seconds pass.
  static std::shared_ptr<HLBrowsingHistoryManager> manager = [] {
    History& history = Days(365);
    auto made = HLBrowsingHistoryManager::Create({history.dir.path() + "/history", ""});
    platform::RunLoop::Main().RunUntil([&] { return made->IsReady(); }, std::chrono::seconds(120));
    return made;
  }();
  return manager;
}

void BM_MostVisited(benchmark::State& state) {
  auto manager = ManagerOfAYear();
  for (auto _ : state) benchmark::DoNotOptimize(manager->MostVisitedItems(400, 12, 1).size());
}

void BM_CountUrlsInHashMap(benchmark::State& state) {
  History& history = Days(365);
  auto storage = HLBrowsingHistoryStorage::Create({history.dir.path() + "/history", ""});
  storage->Load();
  // The items are fetched before the loop, so only the counting is timed.
  std::vector<HLBrowsingHistoryDataItem> items = storage->ItemsFromDate(platform::Calendar::DistantPast());
  for (auto _ : state) {
    // A fresh map per iteration puts its allocations, string key copies and destruction into the
    // measured time.
    std::unordered_map<std::string, int> counts;
    for (const auto& item : items) ++counts[item.url];
    benchmark::DoNotOptimize(counts.size());
  }
}

BENCHMARK(BM_LoadDayFiles)->Arg(91)->Arg(182)->Arg(365)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FreadCountNewlines)->Arg(91)->Arg(182)->Arg(365)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_MostVisited)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_CountUrlsInHashMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // Comes before the benchmarks because ManagerOfAYear runs the main loop from this thread.
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_LoadDayFiles/365", "BM_FreadCountNewlines/365"}, {"BM_MostVisited", "BM_CountUrlsInHashMap"}},
      {{"BM_LoadDayFiles", {91, 182, 365}}, {"BM_FreadCountNewlines", {91, 182, 365}}}, true);
}
