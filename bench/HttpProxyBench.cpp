// Throughput of the loopback forwarding proxy (HttpProxy with a handler that
// forwards and copies the body unchanged) against nginx serving the same
// file directly on loopback and against nginx's own reverse proxy
// (proxy_pass) in front of it, all in the same run: one large transfer, and
// 32 concurrent ones. The same poll-driven client reads every answer to its
// end. Prints time ratios (below 1.0: faster) and throughput ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "mellic/HttpProxy.h"
#include "testing/servers/HttpProxyTestHandlers.h"
#include "testing/servers/LoopbackHttp.h"
#include "testing/servers/Nginx.h"

namespace {

using quorvex::HttpProxy;
using quorvex::SmartPointer;
using testing_support::Nginx;

// 256 MiB for the single transfer; the concurrent runs move 32 x 16 MiB = 512 MiB per iteration.
constexpr size_t kLargeBytes = 256u << 20;
constexpr size_t kEachOf32Bytes = 16u << 20;
constexpr int kConcurrent = 32;

// Everything the runs share. The request handler is given the address of counts, so counts has to
// live as long as the proxy can still serve requests. ok turns true only after each start-up step
// has succeeded.
struct Setup {
  std::string dir;
  Nginx nginx;
  SmartPointer<HttpProxy> proxy;
  testing_support::HandlerCounts counts;
  unsigned short proxyPort = 0;
  bool ok = false;

  // The proxy stops before the nginx it forwards to, and the directory nginx serves from goes
  // last. Members are destroyed after this body, so counts outlives the Stop call.
  ~Setup() {
    if (proxy) proxy->Stop();
    nginx.Stop();
    if (!dir.empty()) {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

void WriteFile(const std::string& path, size_t size) {
  std::vector<char> block(1 << 20);
  // The bytes run 7, 138, 13 and so on, repeating every 256 because 131 is odd.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (size_t written = 0; written < size; written += block.size()) {
    // The last block is cut to what remains, so sizes that are not whole MiB also come out exact.
    file.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
}

// Built on the first call and kept on the heap, so main decides when it is torn down. A failed
// step returns the partly built object with ok still false, which its destructor can handle.
Setup& TheSetup() {
  static Setup* setup = [] {
    auto* made = new Setup();
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/http-proxy-bench-XXXXXX";
    if (!mkdtemp(pattern)) return made;
    made->dir = pattern;
    WriteFile(made->dir + "/large.bin", kLargeBytes);
    WriteFile(made->dir + "/part.bin", kEachOf32Bytes);
    Nginx::Options options;
    options.root = made->dir;
    options.reverseProxy = true;
    if (!made->nginx.Start(made->dir, options)) return made;
    made->proxy = HttpProxy::Create();
    made->proxy->AddRequestHandler(new testing_support::ForwardRequestHandler(&made->counts));
    if (!made->proxy->Start()) return made;
    made->proxyPort = made->proxy->GetListenAddress().Port();
    made->ok = true;
    return made;
  }();
  return *setup;
}

// Fetches path count times at once through port; the bytes received in
// total, or 0 on a failure.
size_t FetchAll(unsigned short port, const std::string& path, int count) {
  // Host names nginx's direct port whichever port is connected to. Connection: close matters
  // because the loop below knows an answer is complete only when the peer closes.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(TheSetup().nginx.Port()) +
                              "\r\nConnection: close\r\n\r\n";
  std::vector<pollfd> entries;
  for (int i = 0; i < count; ++i) {
    int fd = testing_support::ConnectLoopback(port);
    if (fd < 0 || !testing_support::SendAll(fd, request)) {
      for (pollfd& entry : entries) close(entry.fd);
      if (fd >= 0) close(fd);
      return 0;
    }
    entries.push_back({fd, POLLIN, 0});
  }
  // One buffer serves all sockets: the contents are overwritten, only the lengths count.
  static std::vector<char> buffer(1 << 20);
  size_t total = 0;
  int open = count;
  while (open > 0) {
    // Ends after 30 seconds without an event on any socket, or on a poll error; open is then above
    // 0 and the result is 0.
    if (poll(entries.data(), entries.size(), 30000) <= 0) break;
    for (pollfd& entry : entries) {
      // poll skips negative descriptors, so finished entries can stay in the array. A hang-up or
      // error may arrive without POLLIN and still needs the recv to finish the entry.
      if (entry.fd < 0 || !(entry.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(entry.fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      // Reached on end of stream and on errors other than EAGAIN. A broken connection thus counts
      // as finished, and shows only as a smaller total.
      close(entry.fd);
      entry.fd = -1;
      --open;
    }
  }
  for (pollfd& entry : entries) {
    if (entry.fd >= 0) close(entry.fd);
  }
  return open == 0 ? total : 0;
}

enum Target { kOurProxy, kNginxDirect, kNginxProxyPass };

unsigned short PortOf(Target target) {
  Setup& setup = TheSetup();
  switch (target) {
    case kOurProxy:
      return setup.proxyPort;
    case kNginxDirect:
      return setup.nginx.Port();
    default:
      return setup.nginx.ProxyPort();
  }
}

// The first TheSetup call happens here, ahead of the timed loop, so start-up and file writing are
// not measured.
void Run(benchmark::State& state, Target target, const std::string& path, int count, size_t size) {
  if (!TheSetup().ok) {
    state.SkipWithError("nginx or the proxy did not start");
    return;
  }
  for (auto _ : state) {
    const size_t received = FetchAll(PortOf(target), path, count);
    // received includes the response headers, so a complete transfer exceeds size x count; only a
    // lower bound can be checked.
    if (received < size * static_cast<size_t>(count)) {
      state.SkipWithError("short transfer");
      return;
    }
  }
  // Counts body bytes only, widened to 64 bits before multiplying.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * count);
}

void BM_Large_Proxy(benchmark::State& state) { Run(state, kOurProxy, "/large.bin", 1, kLargeBytes); }
void BM_Large_NginxDirect(benchmark::State& state) { Run(state, kNginxDirect, "/large.bin", 1, kLargeBytes); }
void BM_Large_NginxProxyPass(benchmark::State& state) {
  Run(state, kNginxProxyPass, "/large.bin", 1, kLargeBytes);
}
void BM_Concurrent32_Proxy(benchmark::State& state) {
  Run(state, kOurProxy, "/part.bin", kConcurrent, kEachOf32Bytes);
}
void BM_Concurrent32_NginxDirect(benchmark::State& state) {
  Run(state, kNginxDirect, "/part.bin", kConcurrent, kEachOf32Bytes);
}
void BM_Concurrent32_NginxProxyPass(benchmark::State& state) {
  Run(state, kNginxProxyPass, "/part.bin", kConcurrent, kEachOf32Bytes);
}

// Wall time is used because much of the work happens outside the benchmark's own thread, in nginx
// for instance.
BENCHMARK(BM_Large_Proxy)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Large_NginxDirect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Large_NginxProxyPass)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Concurrent32_Proxy)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Concurrent32_NginxDirect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Concurrent32_NginxProxyPass)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::pair<std::string, std::string> pairs[] = {
      {"BM_Large_Proxy", "BM_Large_NginxDirect"},
      {"BM_Large_Proxy", "BM_Large_NginxProxyPass"},
      {"BM_Concurrent32_Proxy", "BM_Concurrent32_NginxDirect"},
      {"BM_Concurrent32_Proxy", "BM_Concurrent32_NginxProxyPass"},
  };
  // MinTime(2.0) puts this into the benchmark names, so the two must change together.
  const std::string suffix = "/min_time:2.000";
  for (const auto& [ours, reference] : pairs) {
    reporter.PrintRatio(ours + suffix, reference + suffix);
    if (std::optional<double> ratio = reporter.Ratio(ours + suffix, reference + suffix)) {
      // Both sides move the same number of bytes, so throughput is the inverse of time: a time
      // ratio of 0.8 prints as 1.25.
      std::printf("throughput %s/%s = %.2f\n", ours.c_str(), reference.c_str(), 1.0 / *ratio);
    }
  }
  benchmark::Shutdown();
  // Stops the servers and deletes the files. The static pointer dangles afterwards, so TheSetup
  // must not be called again.
  delete &TheSetup();
  return 0;
}
