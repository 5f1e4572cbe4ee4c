// Browsing data: the site-icon cache's start-up read of its PNG files against
// libpng decoding the same bytes alone; saving a bookmark tree against
// libplist's XML writer and one file write; bookmark suggestions against
// plain substring searches over strings lowered beforehand. Each also grows
// with the number of icons or bookmarks.

#include <benchmark/benchmark.h>
#include <plist/plist.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/TempDir.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Favicon/HLFaviconCacheManager.h"
#include "ui/Utility/HLImageUtils.h"

namespace {

using talvo::HLAppBookmarkLink;
using talvo::HLBookmarkFolder;
using talvo::HLBookmarkLink;
using talvo::HLBookmarkManager;
using talvo::HLFaviconCacheManager;

// A PNG of an icon with noise, so that it does not compress to nothing:
// edge pixels square, about `bytes` long once encoded.
std::string NoisyPng(int edge, unsigned seed) {
  // The generator's sequence is fixed by the standard, so a seed gives the same pixels in every
  // run, and different seeds give different icons.
  std::mt19937 random(seed);
  std::vector<uint32_t> pixels(static_cast<size_t>(edge) * edge);
  // The alpha byte is forced to FF and the lower 24 bits are random: 0x12345678 becomes
  // 0xFF345678. Fully opaque pixels are the same with or without premultiplied alpha.
  for (uint32_t& pixel : pixels) pixel = 0xFF000000u | (random() & 0x00FFFFFFu);
  auto image = platform::Image::CreateCopyOfData(pixels.data(), edge, edge, edge * 4u,
                                                 platform::PixelFormat::kPremultipliedBGRA);
  return image->EncodePng();
}

// The same icons twice: as files for the cache to read, and as encoded bytes in memory for libpng
// alone.
struct IconDir {
  testing_support::TempDir dir;
  std::vector<std::string> bytes;
};

// Builds the icons for a count on first use and keeps them to the end of the process, so both
// benches and all repetitions work on the same set, and its making stays outside the timed loops.
IconDir& Icons(long count) {
  static std::map<long, std::unique_ptr<IconDir>> made;
  auto& slot = made[count];
  if (!slot) {
    slot = std::make_unique<IconDir>();
    for (long i = 0; i < count; ++i) {
      std::string png = NoisyPng(16, static_cast<unsigned>(i));
      // Written before the next line moves the string away; the other way round the file would be
      // empty or hold unspecified content.
      platform::WriteFileAtomically(slot->dir.path() + "/site" + std::to_string(i) + ".example", png);
      slot->bytes.push_back(std::move(png));
    }
  }
  return *slot;
}

// Each iteration creates a cache on the icons' directory, waits until it reports itself loaded and
// lets it go. The wait yields the thread instead of blocking.
void BM_ReadCachedIcons(benchmark::State& state) {
  IconDir& icons = Icons(state.range(0));
  for (auto _ : state) {
    auto cache = HLFaviconCacheManager::Create(icons.dir.path());
    while (!cache->IsCacheLoaded()) std::this_thread::yield();
    // Released before the main loop is drained, so that what the cache posts at its end also runs
    // within this iteration.
    cache.reset();
    // The arrival notices and the cache's end run on the main loop.
    platform::RunLoop::Main().RunUntilIdle();
  }
}

void BM_LibpngDecode(benchmark::State& state) {
  IconDir& icons = Icons(state.range(0));
  // Kept across icons and iterations, so the buffer grows once and decoding is not charged for
  // allocation.
  std::vector<uint8_t> pixels;
  for (auto _ : state) {
    for (const std::string& png : icons.bytes) {
      // libpng's simplified API requires the struct zeroed and its version set before reading
      // begins.
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) continue;
      // The format must be chosen between begin and finish, because PNG_IMAGE_SIZE depends on it:
      // 16 x 16 pixels at 4 bytes give 1,024 bytes.
      image.format = PNG_FORMAT_BGRA;
      pixels.resize(PNG_IMAGE_SIZE(image));
      // A row stride of 0 means tightly packed rows. No background colour is needed, as the output
      // format keeps the alpha channel.
      png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
      benchmark::DoNotOptimize(pixels.data());
    }
  }
}

// count links in folders of 100; 6% of them app links with a 2 KB icon.
std::shared_ptr<HLBookmarkFolder> Tree(long count) {
  auto root = HLBookmarkFolder::Create();
  root->SetTitle("Bookmarks");
  std::shared_ptr<HLBookmarkFolder> folder;
  platform::ui::Picture icon = talvo::HLImageUtils::PictureFromBytes(NoisyPng(24, 7));
  for (long i = 0; i < count; ++i) {
    // True at i = 0 as well, so there is a folder before the first link is added. 2,500 links make
    // 25 folders.
    if (i % 100 == 0) {
      folder = HLBookmarkFolder::Create();
      folder->SetTitle("Folder " + std::to_string(i / 100));
      root->AddEntry(folder);
    }
    std::shared_ptr<HLBookmarkLink> link;
    // In each folder of 100 this picks positions 0 to 2 and 50 to 52, six links in all. They share
    // one icon, decoded before the loop.
    if (i % 50 < 3) {
      auto app = HLAppBookmarkLink::Create();
      app->SetProductId("product-" + std::to_string(i));
      app->SetAppIcon(icon);
      link = app;
    } else {
      link = HLBookmarkLink::Create();
    }
    // The ampersand has to be escaped in XML, so saving exercises the escaping for every title.
    link->SetTitle("Page number " + std::to_string(i) + " & more");
    link->SetUrl("https://www.example.com/articles/" + std::to_string(i) + "?ref=bm");
    folder->AddEntry(link);
  }
  // Runs whatever building the tree has posted, so that it does not fall into a caller's timed
  // loop.
  platform::RunLoop::Main().RunUntilIdle();
  return root;
}

// Converts a value and everything below it by recursion. An array or dictionary node takes
// ownership of the items put into it, so the caller frees only the root.
plist_t ToPlist(const platform::Value& value) {
  switch (value.GetType()) {
    case platform::Value::Type::kBool:
      return plist_new_bool(value.AsBool());
    case platform::Value::Type::kString:
      return plist_new_string(value.StringPtr()->c_str());
    case platform::Value::Type::kBytes: {
      platform::Bytes bytes = *value.Get<platform::Bytes>();
      return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case platform::Value::Type::kArray: {
      plist_t array = plist_new_array();
      for (const platform::Value& item : *value.ArrayPtr()) plist_array_append_item(array, ToPlist(item));
      return array;
    }
    case platform::Value::Type::kDictionary: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, item] : *value.DictionaryPtr()) plist_dict_set_item(dict, key.c_str(), ToPlist(item));
      return dict;
    }
    default:
      // Any other type becomes an empty string, which keeps its key or position in the container
      // but drops its content.
      return plist_new_string("");
  }
}

void BM_SaveBookmarks(benchmark::State& state) {
  auto root = Tree(state.range(0));
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/userBookmarks.plist";
  // The text's buffer kept between saves, as the bookmark manager keeps it.
  std::string buffer;
  for (auto _ : state) benchmark::DoNotOptimize(root->WriteToFile(path, buffer));
}

// The conversion to libplist's nodes happens once, before the loop; only writing the XML and the
// file is timed.
void BM_PlistToXmlAndWrite(benchmark::State& state) {
  auto root = Tree(state.range(0));
  plist_t plist = ToPlist(root->DictionaryRepresentation());
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/reference.plist";
  for (auto _ : state) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(plist, &xml, &length);
    benchmark::DoNotOptimize(platform::WriteFileAtomically(path, std::string_view(xml, length)));
    // plist_to_xml allocates a new text each time, so without this every iteration would leak one
    // whole document.
    free(xml);
  }
  plist_free(plist);
}

// Mixes queries that hit every link, such as "more", with rare ones and ones that hit nothing,
// such as "zzz". Among 5,000 links "page number 12" matches 111 titles: 12, 120 to 129 and 1200 to
// 1299.
const std::vector<std::string> kQueries = {"news", "page number 12", "example.com/articles/4", "more",
                                           "www",  "zzz",            "https://www.example",   "folder",
                                           "ref",  "7",              "number 49",             "articles/2",
                                           "PAGE", "& more",         "bm",                    "com",
                                           "99",   "nothing here",   "articles",              "e"};

void BM_Suggest(benchmark::State& state) {
  HLBookmarkManager::Locations locations;
  auto manager = HLBookmarkManager::Create(locations);
  manager->SetRootFolder(Tree(state.range(0)));
  for (auto _ : state) {
    for (const std::string& query : kQueries) benchmark::DoNotOptimize(manager->Suggest(query).size());
  }
}

// The reference for Suggest: titles are lowered before the loop, and each query is then a plain,
// case-sensitive search, so "PAGE" finds nothing here.
void BM_FindLowered(benchmark::State& state) {
  auto root = Tree(state.range(0));
  std::vector<std::pair<std::string, std::string>> lowered;
  for (const auto& folder : root->Children()) {
    // The static casts rely on Tree's fixed shape: the root holds only folders, and each folder
    // holds only links.
    for (const auto& child : std::static_pointer_cast<HLBookmarkFolder>(folder)->Children()) {
      auto link = std::static_pointer_cast<HLBookmarkLink>(child);
      std::string title = link->Title();
      // tolower is undefined for negative values other than EOF, so a char must pass through
      // unsigned char first.
      for (char& c : title) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      lowered.emplace_back(title, link->Url());
    }
  }
  for (auto _ : state) {
    for (const std::string& query : kQueries) {
      size_t hits = 0;
      // Counts a link once even if both parts match, and searches the URL only when the title has
      // missed.
      for (const auto& [title, url] : lowered) hits += title.find(query) != std::string::npos || url.find(query) != std::string::npos;
      benchmark::DoNotOptimize(hits);
    }
  }
}

// Each size doubles the one before, so time growing in step with the number of icons shows as a
// doubling from one to the next.
BENCHMARK(BM_ReadCachedIcons)->Arg(500)->Arg(1000)->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_LibpngDecode)->Arg(500)->Arg(1000)->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_SaveBookmarks)->Arg(1250)->Arg(2500)->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_PlistToXmlAndWrite)->Arg(1250)->Arg(2500)->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_Suggest)->Arg(1250)->Arg(2500)->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_FindLowered)->Arg(1250)->Arg(2500)->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // Needed before any bench, since Tree and the icon bench drain the main loop on this thread.
  platform::RunLoop::Main().BindToCurrentThread();
  // Repetitions interleaved, so that ours and its reference meet the machine
  // in the same states.
  return bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_ReadCachedIcons/2000", "BM_LibpngDecode/2000"},
       {"BM_SaveBookmarks/5000", "BM_PlistToXmlAndWrite/5000"},
       {"BM_Suggest/5000", "BM_FindLowered/5000"}},
      {{"BM_ReadCachedIcons", {500, 1000, 2000}},
       {"BM_LibpngDecode", {500, 1000, 2000}},
       {"BM_SaveBookmarks", {1250, 2500, 5000}},
       {"BM_PlistToXmlAndWrite", {1250, 2500, 5000}},
       {"BM_Suggest", {1250, 2500, 5000}},
       {"BM_FindLowered", {1250, 2500, 5000}}},
      true);
}
