// One input event through a page (BrowserPageImpl::InputEvent: the view
// package handed to the session, the same event as a datagram through the
// server's side channel, the flush) against a raw sendto of that datagram's
// bytes from a plain UDP socket, both to the same loopback port in the same
// run. Prints the time ratio (below 1.0: faster).
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "app/FastEventChannel.h"
#include "base/encoding/PackValue.h"
#include "bench/BenchRatio.h"
#include "bench/LoopbackDatagram.h"
#include "client/browser/BrowserClientImpl.h"
#include "client/session/LogManager.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/LoopbackRepContext.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/BrowserClientFixtures.h"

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

// The server's port, a client whose session announced the side channel to
// it, one page, and the event.
struct Setup {
  Setup() {
    manager = browser_client_test::CreateOfflineSessionManager();
    client = browser_client_test::CreateClient(browser_client_test::ConfigWithFilesIn(dir.path(), ""), &delegate,
                                               manager.get());
    context = StreamedContext::Create();
    client->SetRepContextForTesting(SmartPointer<RepContext>(context.get()), BrowserClient::ConnectionConnected);
    context->RegisterCallback(client.get());
    context->Announce(0x80000001u, PackValue(FastEventChannel::TypeName()),
                      {{0, PackValue(static_cast<int>(server.Port()))}});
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
    // The reference sends what the page sends.
    page->InputEvent(event);
    same = server.ReceivedIs(datagram) && context->packages == 1 && context->flushes == 1;
  }
  ~Setup() {
    if (page) page->Close();
    page = nullptr;
    if (SmartPointer<FastEventChannelClient> channel = client->GetFastEventChannel()) channel->Delete();
    client->Shutdown();
    context->UnregisterCallback(client.get());
    context->Shutdown();
    platform::RunLoop::Main().RunUntilIdle();
  }

  bench_support::LoopbackDatagram server;
  testing_support::TempDir dir;
  NoCredentials delegate;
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
  setup.server.SendEachIteration(state, setup.datagram);
}

BENCHMARK(BM_PageInputEvent);
BENCHMARK(BM_RawSendto);

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  const int result = bench_support::RunAndPrintRatios(argc, argv, {{"BM_PageInputEvent", "BM_RawSendto"}});
  if (result != 0) return result;
  delete &TheSetup();
  quorvex::LogManager::ResetForTesting();
  return 0;
}
