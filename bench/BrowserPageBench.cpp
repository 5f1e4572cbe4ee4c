// One input event through a page (BrowserPageImpl::InputEvent: the view
// package handed to the session, the same event as a datagram through the
// server's side channel, the flush) against a raw sendto of that datagram's
// bytes from a plain UDP socket, both to the same loopback port in the same
// run. Prints the time ratio (below 1.0: faster).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "app/FastEventChannel.h"
#include "base/encoding/PackValue.h"
#include "base/net/HostAddr.h"
#include "base/net/SocketStream.h"
#include "bench/BenchRatio.h"
#include "client/BrowserClientImpl.h"
#include "client/InternetConnectivityTest.h"
#include "client/LogManager.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/LoopbackRepContext.h"
#include "testing/fakes/TempDir.h"

namespace {

using namespace quorvex;

// A session without a connection whose stream names 127.0.0.1; the packages
// handed to it are counted and dropped, as a session hands them on.
class StreamedContext : public testing_support::LoopbackRepContext {
 public:
  static SmartPointer<StreamedContext> Create() { return SmartPointer<StreamedContext>(new StreamedContext); }
  void SendObjectPackage(RepObjectChannelKey, SmartPointer<RepObject>, BlockStream* package, unsigned int,
                         const RepMessageProfileData*) override {
    delete package;
    ++packages;
  }
  void Flush() override { ++flushes; }
  std::atomic<uint64_t> packages{0};
  std::atomic<uint64_t> flushes{0};
};

class NoCredentials : public BrowserClientDelegate {
 public:
  void OnBrowserClientSaveCredential(BrowserClient*, const std::string&, const std::string&) override {}
  void OnBrowserClientLoadCredential(BrowserClient*, const std::string&, std::string& value) override { value.clear(); }
  void OnBrowserClientDeleteCredential(BrowserClient*, const std::string&) override {}
  void OnBrowserClientBeforeUploadCookies(BrowserClient*, Cookies&) override {}
};

// The server's port (nothing reads it after the check: the kernel drops what
// overflows, for both senders alike), a client whose session announced the
// side channel to it, one page, and the event.
struct Setup {
  Setup() {
    sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);

    SessionManager::Dependencies deps;
    deps.connectivityTest = InternetConnectivityTest::Create({}, true);
    manager = SessionManager::Create(std::move(deps));
    BrowserClientImpl::Dependencies services;
    services.sessionManager = manager.get();
    BrowserClientConfig config;
    config.cookieFile = dir.path() + "/cookies.dat";
    config.passwordFormFile = dir.path() + "/passwordForm.dat";
    client = BrowserClientImpl::Create(config, &delegate, services);
    context = StreamedContext::Create();
    client->SetRepContextForTesting(SmartPointer<RepContext>(context.get()), BrowserClient::ConnectionConnected);
    context->RegisterCallback(client.get());
    context->Announce(0x80000001u, PackValue(FastEventChannel::TypeName()), {{0, PackValue(static_cast<int>(port))}});
    page = client->NewPage("https://bench.test/", RxIntSize(320, 480), BrowserPage::kBrowserModeDefault, nullptr, 0,
                           false, nullptr);
    event = BrowserInputEvent(BrowserInputEvent::kTouchMove,
                              {{1, 7, 100, 200, 100, 200}, {1, 8, 140, 260, 140, 260}}, 0);
    event.GetId();
    if (!page || !page->GetRepView() || !client->GetFastEventChannel()) return;
    // The datagram the page's event makes: kind 0, the view's object id, the
    // packed event as a tagged blob.
    BlockStream stream;
    stream << static_cast<unsigned char>(0) << page->GetRepView()->GetRepObject()->GetObjectId() << PackValue(event);
    datagram.resize(stream.GetSize());
    BlockStream::Iterator it = stream.GetIterator();
    it.GetData(datagram.data(), static_cast<uint32_t>(datagram.size()));
    raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    to = SockAddr(0x7F000001ul, port);
    // The reference sends what the page sends.
    page->InputEvent(event);
    pollfd entry{sink, POLLIN, 0};
    std::vector<uint8_t> received(4096);
    if (poll(&entry, 1, 10000) == 1) {
      const ssize_t n = recv(sink, received.data(), received.size(), 0);
      same = n >= 0 && std::vector<uint8_t>(received.begin(), received.begin() + n) == datagram &&
             context->packages == 1 && context->flushes == 1;
    }
  }
  ~Setup() {
    if (page) page->Close();
    page = nullptr;
    if (SmartPointer<FastEventChannelClient> channel = client->GetFastEventChannel()) channel->Delete();
    client->Shutdown();
    context->UnregisterCallback(client.get());
    context->Shutdown();
    platform::RunLoop::Main().RunUntilIdle();
    if (raw >= 0) close(raw);
    close(sink);
  }

  testing_support::TempDir dir;
  NoCredentials delegate;
  int sink = -1;
  int raw = -1;
  unsigned short port = 0;
  SockAddr to;
  SmartPointer<SessionManager> manager;
  SmartPointer<BrowserClientImpl> client;
  SmartPointer<StreamedContext> context;
  SmartPointer<BrowserPage> page;
  BrowserInputEvent event;
  std::vector<uint8_t> datagram;
  bool same = false;
};

Setup& TheSetup() {
  static Setup* setup = new Setup;
  return *setup;
}

void BM_PageInputEvent(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.same) {
    state.SkipWithError("no page or side channel, or the page sends other bytes than the reference");
    return;
  }
  for (auto _ : state) setup.page->InputEvent(setup.event);
}

void BM_RawSendto(benchmark::State& state) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::sendto(setup.raw, setup.datagram.data(), setup.datagram.size(), MSG_NOSIGNAL,
                                      setup.to.GetSockAddr(), setup.to.GetLength()));
  }
}

BENCHMARK(BM_PageInputEvent);
BENCHMARK(BM_RawSendto);

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_PageInputEvent", "BM_RawSendto");
  benchmark::Shutdown();
  delete &TheSetup();
  quorvex::LogManager::ResetForTesting();
  return 0;
}
