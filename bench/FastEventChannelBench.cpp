// One input event through the fast event channel (packing it, framing the
// datagram under the channel's lock, one sendto) against a raw sendto of the
// same datagram's bytes from a plain UDP socket, both to the same loopback
// port in the same run. Prints the time ratio (below 1.0: faster).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/FastEventChannel.h"
#include "base/encoding/PackValue.h"
#include "base/net/HostAddr.h"
#include "base/net/SocketStream.h"
#include "bench/BenchRatio.h"
#include "testing/fakes/LoopbackRepContext.h"

namespace {

using namespace quorvex;

// The server's port (nothing reads it: the kernel drops what overflows, for
// both senders alike), the channel to it, and the event.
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
    context = testing_support::LoopbackRepContext::Create();
    context->Announce(0x80000001u, PackValue(FastEventChannel::TypeName()),
                      {{0, PackValue(static_cast<int>(port))}});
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
    raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    to = SockAddr(0x7F000001ul, port);
    // The reference sends what the channel sends.
    if (channel && channel->SendFlashFullscreenEvent(nullptr, event)) {
      pollfd entry{sink, POLLIN, 0};
      std::vector<uint8_t> received(4096);
      if (poll(&entry, 1, 10000) == 1) {
        const ssize_t n = recv(sink, received.data(), received.size(), 0);
        same = n >= 0 && std::vector<uint8_t>(received.begin(), received.begin() + n) == datagram;
      }
    }
  }
  ~Setup() {
    if (channel) channel->Delete();
    channel = nullptr;
    context->Shutdown();
    close(raw);
    close(sink);
  }

  int sink = -1;
  int raw = -1;
  unsigned short port = 0;
  SockAddr to;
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
  for (auto _ : state) {
    benchmark::DoNotOptimize(::sendto(setup.raw, setup.datagram.data(), setup.datagram.size(), MSG_NOSIGNAL,
                                      setup.to.GetSockAddr(), setup.to.GetLength()));
  }
}

BENCHMARK(BM_FastChannelSend);
BENCHMARK(BM_RawSendto);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_FastChannelSend", "BM_RawSendto");
  benchmark::Shutdown();
  delete &TheSetup();
  return 0;
}
