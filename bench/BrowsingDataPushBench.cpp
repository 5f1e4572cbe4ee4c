// Browsing data, pushes and add-ons: one request adding 1,000 page actions
// against serialising the same JSON once with jsoncpp and one atomic write;
// a push of 500 URLs into trees of growing size against looking each URL up
// in a hash set of the tree's URLs; parsing a 100 KB suggestion answer
// against libxml2's xmlReadMemory alone.

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <libxml/parser.h>

#include <filesystem>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/TempDir.h"
#include "ui/Action/HLActionManager.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Search/HLGoogleSearch.h"

namespace {

using talvo::HLActionManager;
using talvo::HLBookmarkFolder;
using talvo::HLBookmarkLink;
using talvo::HLBookmarkManager;

// The comma goes before every entry but the first, which keeps the JSON valid. Positions cycle
// from 0 to 12, so action 13 has position 0 again and many actions share one.
std::string ActionsJson(int count) {
  std::string json = "{\"actions\": {";
  for (int i = 0; i < count; ++i) {
    json += (i ? "," : "") + std::string("\"action-") + std::to_string(i) + "\": {\"name\": \"Action " +
            std::to_string(i) + "\", \"position\": " + std::to_string(i % 13) + ", \"action_id\": \"run\"}";
  }
  return json + "}}";
}

void BM_AddActions(benchmark::State& state) {
  testing_support::TempDir dir;
  const std::string json = ActionsJson(1000);
  for (auto _ : state) {
    // Removing the previous iteration's file and creating the manager are kept off the clock. On
    // the first pass there is no file yet, and remove then simply returns false.
    state.PauseTiming();
    std::filesystem::remove(dir.path() + "/actions.json");
    auto manager = HLActionManager::Create({dir.path(), dir.path() + "/none.json"});
    state.ResumeTiming();
    benchmark::DoNotOptimize(manager->AddAction(json));
    state.PauseTiming();
    manager.reset();
    // The manager is destroyed off the clock, but the timer has to be running again when an
    // iteration ends, so every pause needs its resume.
    state.ResumeTiming();
  }
}

void BM_JsonWriteOnce(benchmark::State& state) {
  testing_support::TempDir dir;
  Json::Value root;
  std::string errors;
  const std::string json = ActionsJson(1000);
  Json::CharReaderBuilder reader;
  // The JSON is parsed once, before the loop, so the reference pays only for writing it out.
  std::unique_ptr<Json::CharReader>(reader.newCharReader())->parse(json.data(), json.data() + json.size(), &root,
                                                                    &errors);
  Json::StreamWriterBuilder writer;
  // An empty indentation makes jsoncpp write the text without line breaks or padding.
  writer["indentation"] = "";
  for (auto _ : state) {
    std::string text = Json::writeString(writer, root);
    benchmark::DoNotOptimize(platform::WriteFileAtomically(dir.path() + "/actions.json", text));
  }
}

std::shared_ptr<HLBookmarkFolder> Tree(long links) {
  auto root = HLBookmarkFolder::Create();
  std::shared_ptr<HLBookmarkFolder> folder;
  for (long i = 0; i < links; ++i) {
    if (i % 100 == 0) {
      folder = HLBookmarkFolder::Create();
      root->AddEntry(folder);
    }
    auto link = HLBookmarkLink::Create();
    link->SetUrl("https://www.example.com/page/" + std::to_string(i));
    folder->AddEntry(link);
  }
  return root;
}

std::vector<std::string> PushValues() {
  std::vector<std::string> values;
  // The URLs end in 0, 7, 14 and so on up to 3493, so none repeats. Their host differs from the
  // one in Tree, so no pushed URL is already in the tree.
  for (int i = 0; i < 500; ++i) values.push_back("title=Pushed\turl=https://push.example/" + std::to_string(i * 7));
  return values;
}

// Times CheckPushBookmark alone; each iteration first puts back a fresh tree and removes the push
// file, so that no push meets the links of an earlier one.
void BM_PushBookmarks(benchmark::State& state) {
  testing_support::TempDir dir;
  std::map<std::string, std::vector<std::string>> corvel = {{"push_bookmark_version", {"1"}},
                                                           {"push_bookmark", PushValues()}};
  HLBookmarkManager::Locations locations;
  locations.caches = dir.path();
  // Captures the map by reference, so the map must outlive the manager; it does, being declared
  // first. An unknown key gets an empty list, because operator[] inserts one.
  locations.corvelData = [&](const std::string& key) { return corvel[key]; };
  auto manager = HLBookmarkManager::Create(locations);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir.path() + "/pushBookmark.plist");
    manager->SetRootFolder(Tree(state.range(0)));
    // Runs what replacing the tree has posted before the clock starts again.
    platform::RunLoop::Main().RunUntilIdle();
    state.ResumeTiming();
    manager->CheckPushBookmark();
  }
}

void BM_HashSetLookups(benchmark::State& state) {
  auto root = Tree(state.range(0));
  const std::vector<std::string> values = PushValues();
  // The set is rebuilt in every iteration, so the reference pays for walking the whole tree as
  // well as for the 500 lookups, and grows with the tree.
  for (auto _ : state) {
    std::unordered_set<std::string> urls;
    for (const auto& folder : root->Children()) {
      for (const auto& child : std::static_pointer_cast<HLBookmarkFolder>(folder)->Children()) {
        urls.insert(std::static_pointer_cast<HLBookmarkLink>(child)->Url());
      }
    }
    size_t found = 0;
    // Skips past "url=": in "title=Pushed", a tab and "url=...", the marker stands at 13 and the
    // address starts at 17. Every value must contain the marker. All lookups miss, so found stays
    // 0.
    for (const std::string& value : values) found += urls.count(value.substr(value.find("url=") + 4));
    benchmark::DoNotOptimize(found);
  }
}

std::string SuggestionAnswer() {
  std::string xml = "<?xml version=\"1.0\"?><toplevel>";
  // Stops once the text has reached 102,400 bytes, so the answer exceeds that by at most part of
  // one element and the closing tag.
  for (int i = 0; xml.size() < 100 * 1024; ++i) {
    xml += "<CompleteSuggestion><suggestion data=\"suggestion number " + std::to_string(i) +
           "\"/></CompleteSuggestion>";
  }
  return xml + "</toplevel>";
}

void BM_ParseSuggestions(benchmark::State& state) {
  const std::string xml = SuggestionAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(talvo::HLGoogleSearch::ParseAnswer(xml).size());
}

void BM_XmlReadMemory(benchmark::State& state) {
  const std::string xml = SuggestionAnswer();
  for (auto _ : state) {
    // Parses from memory; "suggest.xml" only names the document and no such file is opened.
    // XML_PARSE_NONET forbids fetching anything over the network.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "suggest.xml", "UTF-8", XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    // Freed within the iteration, so the reference's time includes tearing the tree down, and
    // memory does not grow with the iterations.
    xmlFreeDoc(doc);
  }
}

BENCHMARK(BM_AddActions)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_JsonWriteOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
// Only the tree grows while the push stays at 500 URLs, so the three sizes show how the cost
// depends on the bookmarks already there.
BENCHMARK(BM_PushBookmarks)->Arg(1250)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_HashSetLookups)->Arg(1250)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ParseSuggestions)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_XmlReadMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // Must precede the benches, because BM_PushBookmarks drains the main loop from this thread.
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_AddActions", "BM_JsonWriteOnce"},
       {"BM_PushBookmarks/5000", "BM_HashSetLookups/5000"},
       {"BM_ParseSuggestions", "BM_XmlReadMemory"}},
      {{"BM_PushBookmarks", {1250, 2500, 5000}}, {"BM_HashSetLookups", {1250, 2500, 5000}}}, true);
}
