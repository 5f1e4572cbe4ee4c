// The device-side fetcher relaying a 100 MB body from nginx on loopback,
// by length and chunked, against curl fetching the same URL to /dev/null in
// the same run; and loading and saving 10,000 cookies and 1,000 saved-login
// forms through their list forms and a file against fread/fwrite of the
// same bytes. Prints time ratios (below 1.0: faster).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/RepCookieStore.h"
#include "app/RepPasswordStore.h"
#include "bench/BenchRatio.h"
#include "client/browser/BrowserProxyServerImpl.h"
#include "testing/servers/Nginx.h"

// Times two groups of work beside plain references in one process. The transfer group shares one
// lazily built Setup: a temporary directory holding the body file, an nginx serving it, and a
// fetcher whose callbacks land in a delegate that the benchmark thread waits on. The list group
// builds its cookies or forms in memory, turns them into a BlockStream and moves that through a
// temporary file, while the references move the same bytes raw. main runs the benchmarks first,
// then looks up their rows by name for the ratios, and deletes the Setup last.
extern char** environ;

namespace {

using namespace quorvex;

constexpr size_t kBodyBytes = 100u * 1000 * 1000;
constexpr int kCookies = 10000;
constexpr int kForms = 1000;

// Counts the relayed bytes of one request at a time.
class CountingDelegate : public BrowserProxyServerDelegate {
 public:
  void OnProxySendResponse(long long, const char*, unsigned long length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes += length;
  }
  void OnProxyEndResponse(long long, int code) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_code = code;
    m_ended = true;
    m_changed.notify_all();
  }
  // The bytes of the response, or 0 when it failed.
  size_t Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate also covers a response that ended before Wait was called, so that notification
    // is not lost.
    m_changed.wait(lock, [&] { return m_ended; });
    const size_t bytes = m_code == 0 ? m_bytes : 0;
    // m_code needs no reset: the next end callback writes it before m_ended turns true again.
    m_bytes = 0;
    m_ended = false;
    return bytes;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_bytes = 0;
  int m_code = 0;
  bool m_ended = false;
};

struct Setup {
  std::string dir;
  testing_support::Nginx nginx;
  CountingDelegate delegate;
  // Declared after the delegate, so it is destroyed before the delegate it was given a pointer to.
  SmartPointer<BrowserProxyServerImpl> fetcher;
  bool ok = false;

  // The fetcher shuts down while nginx and the delegate still exist, and the directory goes only
  // after nginx, which serves from it, has stopped. The error code overload keeps a failed removal
  // from throwing out of the destructor.
  ~Setup() {
    if (fetcher) fetcher->Shutdown();
    nginx.Stop();
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

// Built once, on first use. A failed step returns the object with ok still false, so later callers
// skip their benchmark rather than try again. Being held by pointer, it is not destroyed at exit;
// main deletes it.
Setup& TheSetup() {
  static Setup* setup = [] {
    auto* made = new Setup();
    char pattern[] = "/tmp/fetcher-bench-XXXXXX";
    if (!mkdtemp(pattern)) return made;
    made->dir = pattern;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream file(made->dir + "/body.bin", std::ios::binary | std::ios::trunc);
    // The last write is cut to fit: 95 whole blocks of 1,048,576 bytes make 99,614,720, so the
    // 96th write carries the remaining 385,280.
    for (size_t written = 0; written < kBodyBytes; written += block.size()) {
      file.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kBodyBytes - written)));
    }
    // Closing flushes the stream, so the file is complete before nginx can serve it.
    file.close();
    testing_support::Nginx::Options options;
    options.root = made->dir;
    options.chunkedPath = true;
    if (!made->nginx.Start(made->dir + "/", options)) return made;
    BrowserProxyServerSettings settings;
    settings.allowLoopback = true;
    made->fetcher = BrowserProxyServerImpl::Create(settings);
    made->ok = made->fetcher->Initialize(&made->delegate);
    return made;
  }();
  return *setup;
}

// One iteration is a whole request, from BeginRequest until the delegate has seen its end, so at
// most one is in flight.
void Fetch(benchmark::State& state, const std::string& path) {
  Setup& setup = TheSetup();
  if (!setup.ok) {
    state.SkipWithError("no nginx");
    return;
  }
  // The server is asked to close after each response, so an iteration pays for its own connection,
  // as each new curl process does.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  long long id = 0;
  for (auto _ : state) {
    setup.fetcher->BeginRequest(++id, "http", "127.0.0.1", setup.nginx.Port());
    setup.fetcher->SendRequest(id, request.data(), request.size());
    setup.fetcher->EndRequest(id, 0);
    // A failed request counts as 0 bytes and is caught here too. The test is for too few bytes, so
    // a count above the body's size passes.
    if (setup.delegate.Wait() < kBodyBytes) state.SkipWithError("fetch failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}

// Each iteration starts a new curl process, so the reference time includes process start and exit
// as well as the transfer.
void Curl(benchmark::State& state, const std::string& path) {
  Setup& setup = TheSetup();
  if (!setup.ok) {
    state.SkipWithError("no nginx");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(setup.nginx.Port()) + path;
  for (auto _ : state) {
    // posix_spawn does not search PATH, hence the full path. With -f an HTTP error status gives a
    // non-zero exit code, which the check after waitpid turns into a failed row.
    const char* argv[] = {"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("no curl");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
}

void BM_Fetcher_Length(benchmark::State& state) { Fetch(state, "/body.bin"); }
void BM_Curl_Length(benchmark::State& state) { Curl(state, "/body.bin"); }
void BM_Fetcher_Chunked(benchmark::State& state) { Fetch(state, "/chunked/body.bin"); }
void BM_Curl_Chunked(benchmark::State& state) { Curl(state, "/chunked/body.bin"); }
// Real time is needed because this thread mostly sleeps, in Wait or waitpid, and its CPU time
// would miss the transfer. MinTime and UseRealTime both add to the row's name, which main has to
// match.
BENCHMARK(BM_Fetcher_Length)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Curl_Length)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Fetcher_Chunked)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Curl_Chunked)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---------------------------------------------------------------- list files

Cookies MakeCookies() {
  Cookies cookies;
  for (int i = 0; i < kCookies; ++i) {
    Cookie c;
    c.name = "name" + std::to_string(i);
    c.value = std::string(40, static_cast<char>('a' + i % 26));
    c.domain = ".example" + std::to_string(i % 100) + ".org";
    c.path = "/";
    c.expiry = Cookie::ToCookieTime(1700000000 + i);
    c.persistent = i % 2 == 0;
    cookies.push_back(std::move(c));
  }
  return cookies;
}

// The forms are stored under their key, so the index in the key is what keeps all 1,000 apart; a
// repeated key would overwrite the earlier form.
RepPasswordForms MakeForms() {
  RepPasswordForms forms;
  for (int i = 0; i < kForms; ++i) {
    RepPasswordForm form;
    form.key = "https://site" + std::to_string(i) + ".example/login";
    form.text2 = form.key;
    form.text3 = "user";
    form.text4 = "pass";
    form.text5 = "someone" + std::to_string(i);
    form.number = i;
    forms[form.key] = form;
  }
  return forms;
}

// The names are fixed, so Save and Load of one list use the same path. That works because the
// benchmarks run one after another and each writes its file before reading it.
std::string TempPath(const char* name) { return std::filesystem::temp_directory_path() / name; }

void WriteStream(BlockStream& stream, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  BlockStream::Iterator it = stream.GetIterator();
  BlockStream::Iterator::FileWriter writer(file);
  it.GetData(writer, it.GetRemainSize());
  std::fclose(file);
}

// Copies the whole stream into one string. The length is passed as 32 bits, so the stream must
// stay below 4 GiB.
std::string Bytes(BlockStream& stream) {
  std::string bytes(stream.GetSize(), '\0');
  BlockStream::Iterator it = stream.GetIterator();
  it.GetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

// Both the conversion to a stream and the file write are timed, with a new stream for each
// iteration.
template <class List>
void Save(benchmark::State& state, const List& list, const char* name) {
  const std::string path = TempPath(name);
  for (auto _ : state) {
    BlockStream stream;
    // The two lists' SaveToStream calls take different arguments. With a plain if, both branches
    // would have to compile for both types.
    if constexpr (std::is_same_v<List, Cookies>) {
      list.SaveToStream(&stream, false);
    } else {
      list.SaveToStream(&stream);
    }
    WriteStream(stream, path);
  }
  std::remove(path.c_str());
}

template <class List>
void Load(benchmark::State& state, const List& list, const char* name) {
  const std::string path = TempPath(name);
  {
    BlockStream stream;
    if constexpr (std::is_same_v<List, Cookies>) {
      list.SaveToStream(&stream, false);
    } else {
      list.SaveToStream(&stream);
    }
    WriteStream(stream, path);
  }
  for (auto _ : state) {
    BlockStream stream;
    stream.PushBack(new FileBlock(path));
    BlockStream::Iterator it = stream.GetIterator();
    // A new list each time, so no load meets entries from the one before; its construction and
    // destruction are timed too.
    List read;
    if (!read.LoadFromStream(it)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(read);
  }
  std::remove(path.c_str());
}

// Must save with the same arguments as Save and Load, or the raw references would move other bytes
// than the lists do.
template <class List>
std::string BytesOf(const List& list) {
  BlockStream stream;
  if constexpr (std::is_same_v<List, Cookies>) {
    list.SaveToStream(&stream, false);
  } else {
    list.SaveToStream(&stream);
  }
  return Bytes(stream);
}

void Fwrite(benchmark::State& state, const std::string& bytes, const char* name) {
  const std::string path = TempPath(name);
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  std::remove(path.c_str());
}

void Fread(benchmark::State& state, const std::string& bytes, const char* name) {
  const std::string path = TempPath(name);
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  for (auto _ : state) {
    // The buffer is allocated and zeroed inside the timing, as Load also builds its result anew in
    // each iteration.
    std::string read(bytes.size(), '\0');
    FILE* file = std::fopen(path.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(read.data(), 1, read.size(), file));
    std::fclose(file);
    benchmark::DoNotOptimize(read);
  }
  std::remove(path.c_str());
}

// In these wrappers the list or its bytes are made as an argument, before the timed loop is
// entered.
void BM_SaveCookies(benchmark::State& state) { Save(state, MakeCookies(), "bench-cookies"); }
void BM_FwriteCookies(benchmark::State& state) { Fwrite(state, BytesOf(MakeCookies()), "bench-cookies-raw"); }
void BM_LoadCookies(benchmark::State& state) { Load(state, MakeCookies(), "bench-cookies"); }
void BM_FreadCookies(benchmark::State& state) { Fread(state, BytesOf(MakeCookies()), "bench-cookies-raw"); }
void BM_SaveForms(benchmark::State& state) { Save(state, MakeForms(), "bench-forms"); }
void BM_FwriteForms(benchmark::State& state) { Fwrite(state, BytesOf(MakeForms()), "bench-forms-raw"); }
void BM_LoadForms(benchmark::State& state) { Load(state, MakeForms(), "bench-forms"); }
void BM_FreadForms(benchmark::State& state) { Fread(state, BytesOf(MakeForms()), "bench-forms-raw"); }
BENCHMARK(BM_SaveCookies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FwriteCookies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadCookies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreadCookies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveForms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FwriteForms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadForms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreadForms)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The suffix the library appends for MinTime(2.0) and UseRealTime(). Change those registrations
  // and this must change too; the list rows set neither and are looked up by their bare names.
  const std::string fetch = "/min_time:2.000/real_time";
  // The first pair is spelled out so that the element type can be deduced; the braces after it
  // convert to that type.
  for (const auto& [ours, reference] : {std::pair<std::string, std::string>{"BM_Fetcher_Length", "BM_Curl_Length"},
                                        {"BM_Fetcher_Chunked", "BM_Curl_Chunked"}}) {
    reporter.PrintRatio(ours + fetch, reference + fetch);
  }
  for (const auto& [ours, reference] : {std::pair<std::string, std::string>{"BM_SaveCookies", "BM_FwriteCookies"},
                                        {"BM_LoadCookies", "BM_FreadCookies"},
                                        {"BM_SaveForms", "BM_FwriteForms"},
                                        {"BM_LoadForms", "BM_FreadForms"}}) {
    reporter.PrintRatio(ours, reference);
  }
  benchmark::Shutdown();
  // Stops the fetcher and nginx and removes the directory. TheSetup() must not be used after this,
  // since its static pointer would still hold the deleted object.
  delete &TheSetup();
  return 0;
}
