// The replication send path over loopback TCP, against raw writes of the
// same bytes in the same run.
//
// - BM_SendPath: 64 MB of priority-25 packages (16 KB each) handed to a
//   message controller attached to a loopback TCP connection, until a reader
//   thread has read every packet (it walks the packet headers and
//   acknowledges every 2048 packets, as a peer does). References
//   BM_RawWrite/1343 and BM_RawWrite/65536: the same wire bytes written by a
//   thread with blocking sends of one 1343-byte packet and of 64 KB, read by
//   the same reader. Reported in MB/s of wire bytes.
// - BM_UrgentLatency: 128 MB of that bulk flow with one priority-0 package
//   handed over every millisecond while it runs; counters: p50 and p99 of the
//   urgent packages' delay from hand-over to arrival at the reader (ms), and
//   the bulk rate (MB/s) to set against BM_RawWrite/1343.
// - BM_SendPackageTcp: one plain package of 16 KB to 16 MB through the same
//   path, for the growth line.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/BlockStream.h"
#include "base/Socket.h"
#include "base/SocketStream.h"
#include "base/SocketThread.h"
#include "base/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "bench/ReplicationWire.h"
#include "platform/foundation/Log.h"
#include "protocol/RepMessage.h"
#include "protocol/RepMessageController.h"
#include "protocol/RepPacketController.h"

namespace {

using namespace quorvex;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPackageSize = 16 * 1024;
constexpr uint64_t kBulkBytes = 64ull * 1024 * 1024;
constexpr uint64_t kLatencyBulkBytes = 128ull * 1024 * 1024;
constexpr int kBulkPriority = 25;
constexpr uint32_t kPayloadPerPacket = RepPacketController::s_maxPacketSize - RepPacketController::kHeaderSize;

// Wire bytes of a plain message of size bytes (header included).
uint64_t WireSize(uint64_t size) {
  const uint64_t packets = (size + kPayloadPerPacket - 1) / kPayloadPerPacket;
  return size + packets * RepPacketController::kHeaderSize;
}

class NullSink : public testing_support::NullMessageControllerCallback {
 public:
  void OnMessageControllerHasError(int) override { ++errors; }
  std::atomic<int> errors{0};
};

class NullPacketClient : public RepPacketControllerCallback {
  void OnPacketControllerHasError(int) override {}
  void OnPacketControllerCanSendMessage() override {}
  void OnPacketControllerDidReceiveMessage(SmartPointer<RepRecvMessage>) override {}
};

const Bytes& PackageBody(uint32_t size) {
  static std::map<uint32_t, Bytes> bodies;
  auto it = bodies.find(size);
  if (it == bodies.end()) {
    Bytes body(size);
    for (uint32_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    it = bodies.emplace(size, std::move(body)).first;
  }
  return it->second;
}

SmartPointer<RepSendMessage> Package(int priority, uint32_t objectId, const uint8_t* body, uint32_t size) {
  BlockStream stream;
  stream.PushBack(body, size);
  return new RepSendPackageMessage(priority, objectId, &stream);
}

std::list<SmartPointer<RepSendMessage>> BulkMessages(uint64_t total) {
  std::list<SmartPointer<RepSendMessage>> messages;
  const Bytes& body = PackageBody(kPackageSize);
  for (uint64_t sent = 0; sent < total; sent += kPackageSize) {
    messages.push_back(Package(kBulkPriority, 7, body.data(), kPackageSize));
  }
  return messages;
}

uint64_t BulkWireSize(uint64_t total) { return total / kPackageSize * WireSize(kPackageSize + 5); }

// The packets of the bulk flow, framed as the packet layer frames them.
const Bytes& BulkWire() {
  static const Bytes wire = [] {
    NullPacketClient client;
    SmartPointer<RepPacketController> framer(new RepPacketController(&client));
    Bytes out;
    out.reserve(BulkWireSize(kBulkBytes));
    for (const SmartPointer<RepSendMessage>& message : BulkMessages(kBulkBytes)) {
      while (!message->IsSendEOD()) {
        SmartPointer<RepPacketController::RepSendPacket> packet(
            new RepPacketController::RepSendPacket(framer.get(), message.get()));
        out.insert(out.end(), packet->GetBuffer(), packet->GetBuffer() + packet->GetSize());
      }
    }
    framer->ResetCallback();
    return out;
  }();
  return wire;
}

// The peer's side: reads in 64 KB calls, walks the packets, acknowledges
// every 2048 of them and stops once bulkBytes of packets on the bulk channel
// have arrived. Packets on channel 0 carry an urgent package whose body is
// its uint32 index; their arrival times are kept.
class Reader {
 public:
  Reader(int fd, uint64_t bulkBytes) : m_fd(fd), m_bulkBytes(bulkBytes) {}

  void Run() {
    Bytes buffer(256 * 1024);
    size_t count = 0;
    uint64_t bulk = 0;
    uint32_t sinceAck = 0;
    uint16_t lastSequence = 0;
    while (bulk < m_bulkBytes) {
      ssize_t n = recv(m_fd, buffer.data() + count, 64 * 1024, 0);
      if (n <= 0) break;
      count += static_cast<size_t>(n);
      size_t at = 0;
      while (count - at >= 8) {
        uint32_t word0;
        std::memcpy(&word0, buffer.data() + at, 4);
        const uint32_t length = word0 & 0xFFFF;
        if (length < 8) return;
        if (count - at < length) break;
        std::memcpy(&lastSequence, buffer.data() + at + 4, 2);
        const uint32_t channel = word0 >> 16 & 31;
        if (channel == static_cast<uint32_t>(kBulkPriority)) {
          bulk += length;
        } else if (channel == 0 && length >= 8 + 9) {
          uint32_t index;
          std::memcpy(&index, buffer.data() + at + 8 + 5, 4);
          arrivals.emplace_back(index, Clock::now());
        }
        at += length;
        if (++sinceAck == 2048) {
          sinceAck = 0;
          Acknowledge(lastSequence);
        }
      }
      std::memmove(buffer.data(), buffer.data() + at, count - at);
      count -= at;
    }
    end = Clock::now();
    done = bulk >= m_bulkBytes;
  }

  std::vector<std::pair<uint32_t, Clock::time_point>> arrivals;
  Clock::time_point end;
  bool done = false;

 private:
  // An acknowledgement-only packet: its sequence number is dropped, its
  // acknowledgement applied.
  void Acknowledge(uint16_t sequence) {
    uint8_t packet[8];
    const uint32_t word0 = 8u | 1u << 23;
    std::memcpy(packet, &word0, 4);
    const uint16_t zero = 0;
    std::memcpy(packet + 4, &zero, 2);
    std::memcpy(packet + 6, &sequence, 2);
    send(m_fd, packet, sizeof packet, MSG_NOSIGNAL);
  }

  int m_fd;
  uint64_t m_bulkBytes;
};

// A message controller attached to one end of a loopback connection on its
// own socket thread.
class Sender {
 public:
  explicit Sender(SocketThread* thread) : m_thread(thread) {
    ok = bench_support::TcpPair(fds);
    if (!ok) return;
    m_stream = bench_support::ConnectedStream::Make(fds[0], thread);
    m_controller = new RepMessageController(&m_sink, false);
    ok = m_controller->Attach(m_stream.get());
  }
  ~Sender() {
    if (m_controller) {
      m_controller->ResetCallback();
      m_controller->Detach();
    }
    m_controller = nullptr;
    m_stream = nullptr;
    if (ok) close(fds[1]);
    WaitableEvent drained(true);
    m_thread->PostClosure(FROM_HERE, [&drained] { drained.Set(); });
    drained.WaitForTimeout(60000);
  }

  RepMessageController* controller() { return m_controller.get(); }
  int peer() const { return fds[1]; }
  bool ok = false;

 private:
  SocketThread* m_thread;
  int fds[2] = {-1, -1};
  NullSink m_sink;
  SmartPointer<SocketStream> m_stream;
  SmartPointer<RepMessageController> m_controller;
};

SocketThread* SendThread() {
  static SmartPointer<SocketThread> thread = [] {
    SmartPointer<SocketThread> t = SocketThread::Create("BenchSendPath");
    t->Start();
    return t;
  }();
  return thread.get();
}

// Sends over a fresh loopback connection and sets the iteration's time from
// the send until the peer has read wireBytes; false (with the error set) when
// the connection or the read failed.
template <typename Send>
bool TimedSend(benchmark::State& state, uint64_t wireBytes, Send send) {
  Sender sender(SendThread());
  if (!sender.ok) {
    state.SkipWithError("no loopback connection");
    return false;
  }
  Reader reader(sender.peer(), wireBytes);
  const Clock::time_point start = Clock::now();
  std::thread peer([&] { reader.Run(); });
  send(sender.controller());
  peer.join();
  state.SetIterationTime(std::chrono::duration<double>(reader.end - start).count());
  if (!reader.done) state.SkipWithError("short read");
  return reader.done;
}

void BM_SendPath(benchmark::State& state) {
  const uint64_t wireBytes = BulkWireSize(kBulkBytes);
  for (auto _ : state) {
    std::list<SmartPointer<RepSendMessage>> messages = BulkMessages(kBulkBytes);
    if (!TimedSend(state, wireBytes, [&](RepMessageController* controller) { controller->SendMessages(messages); }))
      break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wireBytes));
}

void BM_RawWrite(benchmark::State& state) {
  const Bytes& wire = BulkWire();
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    int fds[2];
    if (!bench_support::TcpPair(fds)) {
      state.SkipWithError("no loopback connection");
      break;
    }
    int one = 1;
    setsockopt(fds[0], IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    Reader reader(fds[1], wire.size());
    const Clock::time_point start = Clock::now();
    std::thread peer([&] { reader.Run(); });
    for (size_t at = 0; at < wire.size();) {
      ssize_t n = send(fds[0], wire.data() + at, std::min(chunk, wire.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    peer.join();
    state.SetIterationTime(std::chrono::duration<double>(reader.end - start).count());
    close(fds[0]);
    close(fds[1]);
    if (!reader.done) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_UrgentLatency(benchmark::State& state) {
  const uint64_t wireBytes = BulkWireSize(kLatencyBulkBytes);
  std::vector<double> delays;
  double bulkRate = 0;
  for (auto _ : state) {
    std::list<SmartPointer<RepSendMessage>> messages = BulkMessages(kLatencyBulkBytes);
    Sender sender(SendThread());
    if (!sender.ok) {
      state.SkipWithError("no loopback connection");
      break;
    }
    Reader reader(sender.peer(), wireBytes);
    std::vector<Clock::time_point> handedOver;
    handedOver.reserve(100000);
    std::atomic<bool> finished{false};
    const Clock::time_point start = Clock::now();
    std::thread peer([&] {
      reader.Run();
      finished = true;
    });
    sender.controller()->SendMessages(messages);
    while (!finished.load()) {
      const uint32_t index = static_cast<uint32_t>(handedOver.size());
      handedOver.push_back(Clock::now());
      sender.controller()->SendMessage(Package(0, 9, reinterpret_cast<const uint8_t*>(&index), 4));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peer.join();
    const double seconds = std::chrono::duration<double>(reader.end - start).count();
    state.SetIterationTime(seconds);
    bulkRate = static_cast<double>(wireBytes) / seconds / 1e6;
    for (const auto& [index, at] : reader.arrivals) {
      if (index < handedOver.size()) {
        delays.push_back(std::chrono::duration<double, std::milli>(at - handedOver[index]).count());
      }
    }
    if (!reader.done) {
      state.SkipWithError("short read");
      break;
    }
  }
  std::sort(delays.begin(), delays.end());
  auto percentile = [&](double p) {
    return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, static_cast<size_t>(p * delays.size()))];
  };
  state.counters["urgent_p50_ms"] = percentile(0.5);
  state.counters["urgent_p99_ms"] = percentile(0.99);
  state.counters["urgent_samples"] = static_cast<double>(delays.size());
  state.counters["bulk_MBps"] = bulkRate;
}

void BM_SendPackageTcp(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const Bytes& body = PackageBody(size);
  const uint64_t wireBytes = WireSize(uint64_t{size} + 5);
  for (auto _ : state) {
    SmartPointer<RepSendMessage> message = Package(kBulkPriority, 7, body.data(), size);
    if (!TimedSend(state, wireBytes, [&](RepMessageController* controller) { controller->SendMessage(message); }))
      break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

constexpr long kKiB = 1024;

BENCHMARK(BM_SendPath)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawWrite)->Arg(1343)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UrgentLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SendPackageTcp)->Arg(16 * kKiB)->Arg(160 * kKiB)->Arg(1600 * kKiB)->Arg(16000 * kKiB)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  platform::SetLogHook([](std::string_view) {});
  const std::vector<long> sizes = {16 * kKiB, 160 * kKiB, 1600 * kKiB, 16000 * kKiB};
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_SendPath", "BM_RawWrite/1343"}, {"BM_SendPath", "BM_RawWrite/65536"}},
                                          {{"BM_SendPackageTcp", sizes}});
}
