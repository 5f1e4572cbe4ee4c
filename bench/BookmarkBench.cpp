// Bookmark trees: reading and saving their XML against the XML library's
// own parse of the same text, and the growth with the number of bookmarks.

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>

#include "bench/BenchRatio.h"
#include "client/browser/BrowserBookmark.h"

namespace {

using quorvex::BrowserBookmark;
using quorvex::SmartPointer;

// count bookmarks in folders of 100, titles and addresses of usual length.
std::string TreeText(long count) {
  SmartPointer<BrowserBookmark> root = BrowserBookmark::CreateFolder("Bookmarks");
  SmartPointer<BrowserBookmark> folder;
  for (long i = 0; i < count; ++i) {
    // True at i = 0, so folder is set before the first entry goes into it. A count of 250 gives
    // three folders, the last with 50 bookmarks.
    if (i % 100 == 0) {
      folder = BrowserBookmark::CreateFolder("Folder " + std::to_string(i / 100));
      root->AddEntry(folder);
    }
    // XML needs the ampersand in the title escaped, so the text is not purely plain characters.
    folder->AddEntry(BrowserBookmark::CreateEntry("Page number " + std::to_string(i) + " & more",
                                                  "https://www.example.com/articles/" + std::to_string(i) + "?ref=bm",
                                                  static_cast<int>(i % 17), i % 3 == 0));
  }
  return root->SaveToXML();
}

void BM_ReadAndSave(benchmark::State& state) {
  const std::string text = TreeText(state.range(0));
  for (auto _ : state) {
    // The tree lives for one iteration, so letting go of it is timed as well.
    SmartPointer<BrowserBookmark> tree = BrowserBookmark::CreateFromXML(text);
    std::string saved = tree->SaveToXML();
    benchmark::DoNotOptimize(saved.data());
  }
}

void BM_Read(benchmark::State& state) {
  const std::string text = TreeText(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(BrowserBookmark::CreateFromXML(text).get());
}

void BM_Save(benchmark::State& state) {
  // Read once before the loop, so only saving is timed.
  SmartPointer<BrowserBookmark> tree = BrowserBookmark::CreateFromXML(TreeText(state.range(0)));
  for (auto _ : state) {
    std::string saved = tree->SaveToXML();
    benchmark::DoNotOptimize(saved.data());
  }
}

void BM_XmlReadMemory(benchmark::State& state) {
  const std::string text = TreeText(state.range(0));
  for (auto _ : state) {
    // Takes its length as an int, so the text must stay below 2 GiB. XML_PARSE_NONET keeps the
    // parser off the network.
    xmlDoc* document = xmlReadMemory(text.data(), static_cast<int>(text.size()), "", "utf-8", XML_PARSE_NONET);
    benchmark::DoNotOptimize(document);
    // Frees the document inside the loop: otherwise every iteration would leave a whole tree in
    // memory.
    xmlFreeDoc(document);
  }
}

// Each size is ten times the one before, so work that grows linearly shows about x10 per step.
BENCHMARK(BM_ReadAndSave)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlReadMemory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The argument is part of a run's name, so both sides are compared at 10000 bookmarks. If a
  // command-line filter leaves one out, no ratio is printed.
  reporter.PrintRatio("BM_ReadAndSave/10000", "BM_XmlReadMemory/10000");
  // These sizes must match the registered arguments, because a size that did not run is skipped.
  // Times of 2 and 20 ms for the first two print as "1000: 2 -> 10x size: 20 (x10.00)".
  reporter.PrintGrowth("BM_ReadAndSave", {1000, 10000, 100000});
  reporter.PrintGrowth("BM_Read", {1000, 10000, 100000});
  reporter.PrintGrowth("BM_Save", {1000, 10000, 100000});
  reporter.PrintGrowth("BM_XmlReadMemory", {1000, 10000, 100000});
  benchmark::Shutdown();
  return 0;
}
