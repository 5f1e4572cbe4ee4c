// One input event through the fast event channel (packing it, framing the
// datagram under the channel's lock, one sendto) against a raw sendto of the
// same datagram's bytes from a plain UDP socket, both to the same loopback
// port in the same run. Prints the time ratio (below 1.0: faster).
#include <benchmark/benchmark.h>

#include <vector>

#include "app/FastEventChannel.h"
#include "base/encoding/PackValue.h"
#include "bench/BenchRatio.h"
#include "bench/LoopbackDatagram.h"
#include "testing/fakes/LoopbackRepContext.h"

namespace {

using namespace quorvex;

// The server's port, the channel to it, and the event.
struct Setup {
  Setup() {
    context = testing_support::LoopbackRepContext::Create();
    context->Announce(0x80000001u, PackValue(FastEventChannel::TypeName()),
                      {{0, PackValue(static_cast<int>(server.Port()))}});
    SmartPointer<RepObject> object = context->FindObject(0x80000001u);
    context->RunOnSocketThread([&] { channel = FastEventChannelClient::Create(object); });
    event = BrowserInputEvent(BrowserInputEvent::kTouchMove,
                              {{1, 7, 100, 200, 100, 200}, {1, 8, 140, 260, 140, 260}}, 0);
    event.GetId();
    // The datagram the channel sends for it: kind 1, object id 0, the
    // packed event as a tagged blob.
    BlockStream stream;
    stream << static_cast<unsigned char>(1) << 0u << PackValue(event);
    datagram.resize(stream.GetSize());
    BlockStream::Iterator it = stream.GetIterator();
    it.GetData(datagram.data(), static_cast<uint32_t>(datagram.size()));
    // The reference sends what the channel sends.
    same = channel && channel->SendFlashFullscreenEvent(nullptr, event) && server.ReceivedIs(datagram);
  }
  ~Setup() {
    if (channel) channel->Delete();
    channel = nullptr;
    context->Shutdown();
  }

  bench_support::LoopbackDatagram server;
  SmartPointer<testing_support::LoopbackRepContext> context;
  SmartPointer<FastEventChannelClient> channel;
  BrowserInputEvent event;
  std::vector<uint8_t> datagram;
  bool same = false;
};

Setup& TheSetup() {
  static Setup* setup = new Setup;
  return *setup;
}

void BM_FastChannelSend(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.channel || !setup.same) {
    state.SkipWithError("no channel, or it sends other bytes than the reference");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(setup.channel->SendFlashFullscreenEvent(nullptr, setup.event));
}

void BM_RawSendto(benchmark::State& state) {
  Setup& setup = TheSetup();
  setup.server.SendEachIteration(state, setup.datagram);
}

BENCHMARK(BM_FastChannelSend);
BENCHMARK(BM_RawSendto);

}  // namespace

int main(int argc, char** argv) {
  const int result = bench_support::RunAndPrintRatios(argc, argv, {{"BM_FastChannelSend", "BM_RawSendto"}});
  if (result == 0) delete &TheSetup();
  return result;
}
