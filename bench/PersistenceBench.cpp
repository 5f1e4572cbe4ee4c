// The browser client's own files: saving and loading 3,000 cookies through
// the cookie keeper (the whole file replaced atomically: a temporary file,
// fsync, rename) against fwrite/fread of the same bytes, and a storage
// area's commit of 10,000 keys (5 MB) against fwrite of the same bytes. Each
// write is also compared with the plain means of the same atomic replacement
// (fwrite, fflush, fsync, rename). Sizes grow by four to show how the costs
// scale; the load is also set against the list form's parse alone. Prints
// time ratios (below 1.0: faster) and growth lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/RepCookieStore.h"
#include "app/RepDOMStorage.h"
#include "base/encoding/PackValue.h"
#include "bench/BenchRatio.h"
#include "client/browser/BrowserCookieKeeper.h"
#include "client/browser/BrowserDOMStorage.h"
#include "client/public/BrowserClientDelegate.h"
#include "testing/fakes/FakeRepContext.h"

namespace {

using namespace quorvex;

// Measures what the cookie keeper and the DOM storage keeper add to the bare file work of storing
// their data. The references get their bytes from the same stream operators, encoded before their
// timed loops, so they pay for file access alone. Each benchmark takes its size from range(0) and
// uses its own name inside one directory per process, which main removes at the end. The reporter
// gathers the runs, and main then picks them out by family and size to print the comparisons.
const std::vector<long> kCookieCounts = {750, 3000, 12000};
// The ratios in main ask for 10000 here and 3000 above, so those sizes have to stay in the lists.
const std::vector<long> kKeyCounts = {2500, 10000, 40000};
constexpr size_t kValueBytes = 500;

class QuietDelegate : public BrowserClientDelegate {
 public:
  void OnBrowserClientSaveCredential(BrowserClient*, const std::string&, const std::string&) override {}
  void OnBrowserClientLoadCredential(BrowserClient*, const std::string&, std::string&) override {}
  void OnBrowserClientDeleteCredential(BrowserClient*, const std::string&) override {}
  void OnBrowserClientBeforeUploadCookies(BrowserClient*, Cookies&) override {}
};

std::string BenchDirectory() {
  // The first call creates the directory and later calls return the same path. The process id
  // keeps two benches running at once out of each other's files.
  static const std::string directory = [] {
    std::string path = std::filesystem::temp_directory_path() / ("persistence-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return directory;
}

Cookie MakeCookie(int i) {
  Cookie c;
  // The number makes each name unique, so no cookie can replace another and the load run can
  // expect exactly as many as were added. Domains repeat after 100: 3,000 cookies give 30 to each.
  c.name = "name" + std::to_string(i);
  c.value = std::string(40, static_cast<char>('a' + i % 26));
  c.domain = ".example" + std::to_string(i % 100) + ".org";
  c.path = "/";
  c.time1 = 13300000000000000LL + i;
  c.time2 = c.time1;
  c.expiry = Cookie::ToCookieTime(4000000000L);
  c.persistent = true;
  return c;
}

std::string Bytes(BlockStream& stream) {
  std::string bytes(stream.GetSize(), '\0');
  BlockStream::Iterator it = stream.GetIterator();
  // An empty stream gives an empty string without asking the iterator for data.
  if (!bytes.empty()) it.GetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

std::string CookieFileBytes(long count) {
  Cookies cookies;
  for (int i = 0; i < count; ++i) cookies.push_back(MakeCookie(i));
  BlockStream stream;
  cookies.SaveToStream(&stream, true);
  return Bytes(stream);
}

DOMStorageRecords MakeChanges(long keys) {
  DOMStorageRecords changes;
  for (long i = 0; i < keys; ++i) {
    char key[32];
    // Padding to eight digits makes each key 12 characters, as in "key-00000042", for numbers of
    // up to eight digits. The byte totals below count on it with kValueBytes + 12.
    std::snprintf(key, sizeof key, "key-%08ld", i);
    changes[key] = DOMStorageValue{std::string(kValueBytes, static_cast<char>('a' + i % 26)), false};
  }
  return changes;
}

std::string AreaFileBytes(const DOMStorageRecords& records) {
  BlockStream stream;
  stream << PackValue(BrowserDOMStorage::kFileSignature) << records;
  return Bytes(stream);
}

// References: the bytes written plainly, and written as an atomic
// replacement by plain means.
void Fwrite(benchmark::State& state, const std::string& bytes, const std::string& path) {
  for (auto _ : state) {
    // Mode "wb" empties the file first, so each pass writes it whole. Nothing here waits for the
    // disk: fclose only hands the buffered bytes to the system.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) state.SkipWithError("fwrite");
    if (file) std::fclose(file);
  }
  std::remove(path.c_str());
}

void FwriteSyncRename(benchmark::State& state, const std::string& bytes, const std::string& path) {
  // Kept beside the target, because rename cannot move a file to another file system.
  const std::string temp = path + ".tmp";
  for (auto _ : state) {
    FILE* file = std::fopen(temp.c_str(), "wb");
    // The order matters: fflush passes the stdio buffer to the system, and only then can fsync
    // force those bytes to disk. Renaming after that means the final name never refers to a
    // half-written file.
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fflush(file) != 0 ||
        fsync(fileno(file)) != 0) {
      state.SkipWithError("fwrite");
    }
    if (file) std::fclose(file);
    if (std::rename(temp.c_str(), path.c_str()) != 0) state.SkipWithError("rename");
  }
  std::remove(path.c_str());
}

void BM_CookieKeeperSave(benchmark::State& state) {
  QuietDelegate delegate;
  const std::string path = BenchDirectory() + "/cookies-ours";
  BrowserCookieKeeper keeper(&delegate, nullptr, path);
  for (int i = 0; i < state.range(0); ++i) keeper.OnAddCookie(MakeCookie(i));
  for (auto _ : state) {
    if (!keeper.SaveCookie()) state.SkipWithError("save failed");
  }
  std::remove(path.c_str());
}

void BM_CookieFwrite(benchmark::State& state) {
  Fwrite(state, CookieFileBytes(state.range(0)), BenchDirectory() + "/cookies-fwrite");
}

void BM_CookieFwriteSyncRename(benchmark::State& state) {
  FwriteSyncRename(state, CookieFileBytes(state.range(0)), BenchDirectory() + "/cookies-rename");
}

void BM_CookieKeeperLoad(benchmark::State& state) {
  QuietDelegate delegate;
  const std::string path = BenchDirectory() + "/cookies-load";
  {
    // The writer lives in its own scope, so it is gone before the first reader opens the file. Its
    // save result is not looked at here; the count check in the loop shows whether the cookies
    // came back.
    BrowserCookieKeeper writer(&delegate, nullptr, path);
    for (int i = 0; i < state.range(0); ++i) writer.OnAddCookie(MakeCookie(i));
    writer.SaveCookie();
  }
  for (auto _ : state) {
    BrowserCookieKeeper keeper(&delegate, nullptr, path);
    keeper.LoadCookie(nullptr);
    if (keeper.GetCookies().size() != static_cast<size_t>(state.range(0))) state.SkipWithError("load failed");
  }
  std::remove(path.c_str());
}

void BM_CookieFread(benchmark::State& state) {
  const std::string bytes = CookieFileBytes(state.range(0));
  const std::string path = BenchDirectory() + "/cookies-fread";
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  for (auto _ : state) {
    // The string is allocated and zero-filled in each pass, and that is part of the time. The file
    // was written moments before, so the reads probably come from the system's cache rather than
    // the disk.
    std::string read(bytes.size(), '\0');
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file || std::fread(read.data(), 1, read.size(), file) != read.size()) state.SkipWithError("fread");
    if (file) std::fclose(file);
    benchmark::DoNotOptimize(read);
  }
  std::remove(path.c_str());
}

// The list form parsed from a whole-file block, without the keeper: what
// the load costs beyond the parse is the keeper's.
void BM_CookieParse(benchmark::State& state) {
  const std::string bytes = CookieFileBytes(state.range(0));
  const std::string path = BenchDirectory() + "/cookies-parse";
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  for (auto _ : state) {
    BlockStream stream;
    // The block is made inside the loop, so reaching the file's bytes is timed along with the
    // parse.
    stream.PushBack(new FileBlock(path));
    BlockStream::Iterator it = stream.GetIterator();
    Cookies read;
    if (!read.LoadFromStream(it)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(read);
  }
  std::remove(path.c_str());
}

// One area, its commits made as the server's package would have them
// delivered on the socket thread; here on the bench's thread, which the
// keeper takes as its own.
void BM_DOMStorageCommit(benchmark::State& state) {
  SmartPointer<testing_support::FakeRepContext> context = testing_support::FakeRepContext::Create();
  // The keeper below is built from object 1, which exists only once this announcement succeeds.
  if (!context->Announce(1, PackValue("dom_storage"), {{0, PackValue("bench-area")}})) {
    state.SkipWithError("no area");
    return;
  }
  const std::string directory = BenchDirectory() + "/dom_storage";
  SmartPointer<BrowserDOMStorage> keeper =
      BrowserDOMStorage::CreateFromRemote(context->FindObject(1), directory, BrowserDOMStorageOptions());
  SmartPointer<RepDOMStorage> storage;  // not needed by the commit
  const DOMStorageRecords changes = MakeChanges(state.range(0));
  for (auto _ : state) keeper->OnDOMStorageCommitChanges(storage, true, changes);
  // Counts keys and values only, without the signature or the encoding's own bytes: 10,000 keys
  // give 10,000 * 512 = 5,120,000 per pass. The two references use the same formula, so the rates
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * (kValueBytes + 12));
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  context->Shutdown();
}

void BM_DOMStorageFwrite(benchmark::State& state) {
  Fwrite(state, AreaFileBytes(MakeChanges(state.range(0))), BenchDirectory() + "/area-fwrite");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * (kValueBytes + 12));
}

void BM_DOMStorageFwriteSyncRename(benchmark::State& state) {
  FwriteSyncRename(state, AreaFileBytes(MakeChanges(state.range(0))), BenchDirectory() + "/area-rename");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * (kValueBytes + 12));
}

// Writes that end in fsync vary with the disk's other work: they run longer.
void Sizes(benchmark::internal::Benchmark* bench, const std::vector<long>& sizes) {
  for (long size : sizes) bench->Arg(size);
  // Waiting in fsync uses hardly any CPU time, so wall-clock time has to decide how many passes
  // are run.
  bench->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
}

// These registrations run during static initialization and read the size lists at once. The lists
// must therefore stay above them in this file, where they are constructed first.
BENCHMARK(BM_CookieKeeperSave)->Apply([](auto* b) { Sizes(b, kCookieCounts); });
BENCHMARK(BM_CookieFwrite)->Apply([](auto* b) { Sizes(b, kCookieCounts); });
BENCHMARK(BM_CookieFwriteSyncRename)->Apply([](auto* b) { Sizes(b, kCookieCounts); });
BENCHMARK(BM_CookieKeeperLoad)->Apply([](auto* b) { Sizes(b, kCookieCounts); });
BENCHMARK(BM_CookieFread)->Apply([](auto* b) { Sizes(b, kCookieCounts); });
BENCHMARK(BM_CookieParse)->Apply([](auto* b) { Sizes(b, kCookieCounts); });
BENCHMARK(BM_DOMStorageCommit)->Apply([](auto* b) { Sizes(b, kKeyCounts); });
BENCHMARK(BM_DOMStorageFwrite)->Apply([](auto* b) { Sizes(b, kKeyCounts); });
BENCHMARK(BM_DOMStorageFwriteSyncRename)->Apply([](auto* b) { Sizes(b, kKeyCounts); });

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Builds names such as "BM_CookieKeeperSave/3000".
  auto at = [](const char* family, long size) { return std::string(family) + "/" + std::to_string(size); };
  // Each save is set against two references: plain fwrite shows the whole price of a durable
  // replacement, the fsync and rename form only what the keeper adds to it.
  reporter.PrintRatio(at("BM_CookieKeeperSave", 3000), at("BM_CookieFwrite", 3000));
  reporter.PrintRatio(at("BM_CookieKeeperSave", 3000), at("BM_CookieFwriteSyncRename", 3000));
  reporter.PrintRatio(at("BM_CookieKeeperLoad", 3000), at("BM_CookieFread", 3000));
  reporter.PrintRatio(at("BM_CookieKeeperLoad", 3000), at("BM_CookieParse", 3000));
  reporter.PrintRatio(at("BM_DOMStorageCommit", 10000), at("BM_DOMStorageFwrite", 10000));
  reporter.PrintRatio(at("BM_DOMStorageCommit", 10000), at("BM_DOMStorageFwriteSyncRename", 10000));
  // On a machine whose disk others share, CPU time shows the work apart from
  // waiting for the disk.
  reporter.PrintCpuRatio(at("BM_CookieKeeperSave", 3000), at("BM_CookieFwriteSyncRename", 3000));
  reporter.PrintCpuRatio(at("BM_DOMStorageCommit", 10000), at("BM_DOMStorageFwriteSyncRename", 10000));
  for (const char* family : {"BM_CookieKeeperSave", "BM_CookieFwriteSyncRename", "BM_CookieKeeperLoad",
                             "BM_CookieFread", "BM_CookieParse"}) {
    // Sizes grow fourfold, so a cost in proportion to the size takes about four times as long at
    // each step.
    reporter.PrintGrowth(family, kCookieCounts);
  }
  for (const char* family : {"BM_DOMStorageCommit", "BM_DOMStorageFwrite", "BM_DOMStorageFwriteSyncRename"}) {
    reporter.PrintGrowth(family, kKeyCounts);
  }
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code form keeps a failed cleanup from throwing after the results are printed.
  std::filesystem::remove_all(BenchDirectory(), ignored);
  return 0;
}
