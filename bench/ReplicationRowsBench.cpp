// The replication receive path end to end, and the memory a replicated
// object costs, each against a reference in the same run.
//
// Two workloads. The one-number workload (the rows without "Mixed") is
// creates of three numbers and changes of one number each, the receive
// path's shortest way. The mixed workload (the rows with "Mixed"), the one
// a page's objects send, is creates carrying a URL string and two numbers,
// updates of one to three attributes with strings and numbers, and now and
// then an object deleted and another created in its place.
//
// - BM_ReceiveApply: 20k creates with 3 attributes and 200k attribute
//   changes, deflated as a sender batches them, through the packet layer,
//   the parser and a socket context that applies them to its objects;
//   reference BM_ReceiveApply_RawInflate: raw inflate of the same
//   compressed bytes, one stream per channel.
// - BM_ReceiveApplyPlain: the same messages sent without compression, each
//   in packets of its own, through a context that does not compress; it is
//   set against the deflated path without its inflating, BM_ReceiveApply's
//   time less BM_ReceiveApply_RawInflate's (the ratio line
//   "BM_ReceiveApplyPlain/(BM_ReceiveApply-BM_ReceiveApply_RawInflate)").
//   Both are fed by copying their wire into the receive buffer as a read
//   would, and the plain wire is the longer: BM_ReceiveApplyPlain_ReadCopy
//   and BM_ReceiveApply_ReadCopy time those copies alone, and a second line
//   sets the two paths against each other without them.
// - BM_ReceiveApplyTcp: the same bytes written by a peer thread into a
//   loopback TCP connection, read by a socket context attached to it until
//   a last create (after every change) has been applied; reference
//   BM_ReceiveApplyTcp_RawInflate: the same bytes read from loopback TCP
//   and each compressed piece inflated as soon as it has arrived.
//   The counter socket_thread_minor_faults is the page faults the socket
//   thread takes per iteration: the untimed teardown frees the 20k objects
//   it allocated, and when the allocator hands that memory back to the
//   system (whether it does depends on what ran before in the process), the
//   next iteration faults it in again on the timed path.
//   BM_ReceiveApplyTcp_KeptHeap is the same row with the allocator told to
//   keep freed memory, so that our side reuses its memory between
//   iterations as the reference reuses its buffers; its ratio line is
//   printed beside the first. The setting holds for the rest of the
//   process: the row runs after the timed rows, before the memory rows,
//   which count bytes in use and are not changed by it.
// - BM_ObjectMemory: heap bytes per replicated object with 3 attributes
//   after the creates arrive; reference BM_ObjectMemory_PlainMap: a plain
//   map per object holding the same 3 values. Reported as counters
//   (bytes_per_object); the ratio line compares those.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/net/Socket.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "bench/ReplicationWire.h"
#include "platform/foundation/Log.h"
#include "protocol/RepMessage.h"
#include "protocol/RepMessageController.h"
#include "protocol/RepMessageQueue.h"
#include "protocol/RepObject.h"
#include "protocol/RepPacketController.h"
#include "protocol/RepPacketReceiver.h"
#include "protocol/RepSession.h"
#include "protocol/RepSocketContext.h"

namespace {

using namespace quorvex;
using bench_support::Bytes;
using bench_support::CompressedPiece;
using bench_support::DrainProtocolThread;

constexpr int kObjects = 20000;
constexpr int kChanges = 200000;
constexpr uint32_t kFirstId = 0x80000001u;

SmartPointer<RepSendMessage> Create(uint32_t id, int n) {
  auto* message = new RepSendCreateMessage(2, id);
  message->SetAttribute(RepObject::kTypeAttribute, PackValue(1001 + n % 7));
  message->SetAttribute(3, PackValue(n));
  message->SetAttribute(4, PackValue(n * 0.5));
  return message;
}

// Created after everything else when the wire ends with a sentinel.
constexpr uint32_t kSentinelId = kFirstId + kObjects;

// Records a wire sent in batches of 1000 messages, as a replication
// interval sends them.
class BatchedRecorder {
 public:
  explicit BatchedRecorder(bool compress) : m_recorder(compress) {}
  void Push(SmartPointer<RepSendMessage> message) {
    m_recorder.Push(message);
    if (++m_inBatch == 1000) {
      m_recorder.Drain();
      m_inBatch = 0;
    }
  }
  void Drain() {
    m_recorder.Drain();
    m_inBatch = 0;
  }
  Bytes Take() { return m_recorder.Take(); }

 private:
  bench_support::WireRecorder m_recorder;
  int m_inBatch = 0;
};

// The mixed workload: URLs of a page's resources, as long as a real
// page's (60 to 90 bytes), differing in a path segment and a query.
std::string ResourceUrl(uint32_t n) {
  return "https://assets.example.test/static/media/section-" + std::to_string(n % 97) + "/item-" +
         std::to_string(n) + ".webp?v=" + std::to_string(n * 2654435761u % 100000);
}

SmartPointer<RepSendMessage> MixedCreate(uint32_t id, uint32_t n) {
  auto* message = new RepSendCreateMessage(2, id);
  message->SetAttribute(RepObject::kTypeAttribute, PackValue(static_cast<int>(1001 + n % 7)));
  message->SetAttribute(3, PackValue(ResourceUrl(n)));
  message->SetAttribute(4, PackValue(static_cast<int>(n)));
  message->SetAttribute(5, PackValue(n * 0.5));
  return message;
}

// A mixed wire and what its receiver must hold at its end.
struct MixedWire {
  Bytes bytes;
  uint32_t lastCreated = 0;  // made after every delete
};

constexpr uint32_t kMixedSentinelId = 0xC0000001u;
// One message in this many is a delete (followed by a create in its place).
constexpr int kMixedDeleteEvery = 40;

// kObjects creates, then kChanges messages: updates of one to three
// attributes (a URL string, an integer, a double), and every
// kMixedDeleteEvery-th a live object deleted and a new one created;
// batched as MakeWire batches. The sentinel, when asked, is a create after
// everything else.
MixedWire MakeMixedWire(bool sentinel = false, bool compress = true) {
  BatchedRecorder recorder(compress);
  std::mt19937 random(11);
  std::vector<uint32_t> live;
  uint32_t next = kFirstId;
  MixedWire result;
  for (int i = 0; i < kObjects; ++i) {
    live.push_back(next);
    result.lastCreated = next;
    recorder.Push(MixedCreate(next, next - kFirstId));
    ++next;
  }
  for (int i = 0; i < kChanges; ++i) {
    const size_t slot = random() % live.size();
    if (i % kMixedDeleteEvery == kMixedDeleteEvery - 1) {
      recorder.Push(new RepSendDeleteMessage(2, live[slot]));
      live[slot] = next;
      result.lastCreated = next;
      recorder.Push(MixedCreate(next, next - kFirstId));
      ++next;
      continue;
    }
    auto* message = new RepSendAttributeMessage(3, live[slot]);
    const int count = 1 + static_cast<int>(random() % 3);
    const int first = static_cast<int>(random() % 3);
    for (int k = 0; k < count; ++k) {
      const int key = 3 + (first + k) % 3;
      const uint32_t value = random() % 5000;
      if (key == 3) message->SetAttribute(key, PackValue(ResourceUrl(value)));
      else if (key == 4) message->SetAttribute(key, PackValue(static_cast<int>(value)));
      else message->SetAttribute(key, PackValue(value * 0.25));
    }
    recorder.Push(message);
  }
  recorder.Drain();
  if (sentinel) recorder.Push(MixedCreate(kMixedSentinelId, 0));
  result.bytes = recorder.Take();
  return result;
}

const MixedWire& Mixed() {
  static const MixedWire wire = MakeMixedWire();
  return wire;
}

const MixedWire& MixedPlain() {
  static const MixedWire wire = MakeMixedWire(false, false);
  return wire;
}

const MixedWire& MixedSentinel() {
  static const MixedWire wire = MakeMixedWire(true);
  return wire;
}

// The wire bytes: creates first, then changes, sent in batches of 1000
// messages as a replication interval would; then, when asked, one more
// create that arrives after every change.
Bytes MakeWire(int objects, int changes, bool sentinel = false, bool compress = true) {
  BatchedRecorder recorder(compress);
  std::mt19937 random(7);
  for (int i = 0; i < objects; ++i) recorder.Push(Create(kFirstId + static_cast<uint32_t>(i), i));
  for (int i = 0; i < changes; ++i) {
    auto* message = new RepSendAttributeMessage(3, kFirstId + random() % static_cast<uint32_t>(objects));
    message->SetAttribute(3 + static_cast<int32_t>(random() % 2), PackValue(static_cast<int>(random() % 5000)));
    recorder.Push(message);
  }
  recorder.Drain();
  if (sentinel) recorder.Push(Create(kSentinelId, 0));
  return recorder.Take();
}

const Bytes& Wire() {
  static const Bytes wire = MakeWire(kObjects, kChanges);
  return wire;
}

// The same messages on plain channels.
const Bytes& PlainWire() {
  static const Bytes wire = MakeWire(kObjects, kChanges, false, false);
  return wire;
}

SmartPointer<RepSocketContext> NewContext(bool noCompression = false) {
  return bench_support::NewClientContext(noCompression);
}

bool Receive(RepSocketContext* context, const Bytes& wire) { return bench_support::ReceiveWire(context, wire); }

// Receives wire into a fresh context per iteration (made and dropped
// untimed) and checks that the object made last is there.
void ReceiveApply(benchmark::State& state, const Bytes& wire, uint32_t lastId, bool plain) {
  for (auto _ : state) {
    state.PauseTiming();
    SmartPointer<RepSocketContext> context = NewContext(plain);
    state.ResumeTiming();
    if (!Receive(context.get(), wire) || !context->GetObject(lastId)) {
      state.SkipWithError("receive path failed");
      break;
    }
    state.PauseTiming();
    context = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kObjects + kChanges));
  state.counters["wire_MB"] = static_cast<double>(wire.size()) / 1e6;
}

void BM_ReceiveApply(benchmark::State& state) { ReceiveApply(state, Wire(), kFirstId + kObjects - 1, false); }

void BM_ReceiveApplyPlain(benchmark::State& state) {
  ReceiveApply(state, PlainWire(), kFirstId + kObjects - 1, true);
}

void BM_ReceiveApplyMixed(benchmark::State& state) {
  ReceiveApply(state, Mixed().bytes, Mixed().lastCreated, false);
}

void BM_ReceiveApplyMixedPlain(benchmark::State& state) {
  ReceiveApply(state, MixedPlain().bytes, MixedPlain().lastCreated, true);
}

void RawInflate(benchmark::State& state, const Bytes& wire) {
  const auto channels = bench_support::CompressedChannels(wire);
  Bytes out(64 * 1024);
  for (auto _ : state) {
    if (!bench_support::InflateChannels(channels, out)) {
      state.SkipWithError("the reference could not inflate the wire");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (kObjects + kChanges));
}

void BM_ReceiveApply_RawInflate(benchmark::State& state) { RawInflate(state, Wire()); }

void BM_ReceiveApplyMixed_RawInflate(benchmark::State& state) { RawInflate(state, Mixed().bytes); }

// What feeding a wire costs by itself: the receive path is handed it in
// reads of at most 32 KB, each copied into its receive buffer; here the
// same copies into one reused buffer.
void ReadCopies(benchmark::State& state, const Bytes& wire) {
  Bytes buffer(RepPacketReceiver::kInitialCapacity);
  for (auto _ : state) {
    for (size_t at = 0; at < wire.size(); at += buffer.size()) {
      std::memcpy(buffer.data(), wire.data() + at, std::min(buffer.size(), wire.size() - at));
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * (kObjects + kChanges));
}

void BM_ReceiveApplyPlain_ReadCopy(benchmark::State& state) { ReadCopies(state, PlainWire()); }

void BM_ReceiveApply_ReadCopy(benchmark::State& state) { ReadCopies(state, Wire()); }

void BM_ReceiveApplyMixedPlain_ReadCopy(benchmark::State& state) { ReadCopies(state, MixedPlain().bytes); }

void BM_ReceiveApplyMixed_ReadCopy(benchmark::State& state) { ReadCopies(state, Mixed().bytes); }

// ---------------------------------------------------------------- over TCP

const Bytes& SentinelWire() {
  static const Bytes wire = MakeWire(kObjects, kChanges, true);
  return wire;
}

// Writes all of bytes, as a server would, in 64 KB calls.
void WriteAll(int fd, const Bytes& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + at, std::min<size_t>(64 * 1024, bytes.size() - at), MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Tells when the sentinel object has been created.
class SentinelObserver : public RepContextCallback {
 public:
  explicit SentinelObserver(uint32_t id) : m_id(id) {}
  void OnObjectCreated(RepContext*, SmartPointer<RepObject> object) override {
    if (object->GetObjectId() == m_id) created.Set();
  }
  void OnContextDisconnected(RepContext*, int) override {}
  void OnContextSuspended(RepContext*, bool) override {}
  void OnContextUpdateRoundTripDelay(RepContext*, int) override {}

  WaitableEvent created{true};

 private:
  const uint32_t m_id;
};

void DrainThread(SocketThread* thread) { bench_support::RunOnThread(thread, [] {}); }

using Clock = std::chrono::steady_clock;

// Minor page faults the calling thread has taken so far.
long ThreadMinorFaults() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_minflt : 0;
}

void ReceiveApplyTcp(benchmark::State& state, const Bytes& wire, uint32_t sentinelId) {
  SmartPointer<SocketThread> thread = SocketThread::Create("BenchReceive");
  thread->Start();
  long faults = 0;
  for (auto _ : state) {
    int fds[2];
    if (!bench_support::TcpPair(fds)) {
      state.SkipWithError("no loopback connection");
      break;
    }
    SmartPointer<SocketStream> stream = bench_support::ConnectedStream::Make(fds[0], thread.get());
    SmartPointer<RepSocketContext> context = NewContext();
    SentinelObserver observer(sentinelId);
    context->RegisterCallback(&observer);
    context->Attach(stream.get(), true);
    long faultsBefore = 0;
    bench_support::RunOnThread(thread.get(), [&] { faultsBefore = ThreadMinorFaults(); });
    const Clock::time_point start = Clock::now();
    std::thread sender([&] { WriteAll(fds[1], wire); });
    const bool done = observer.created.WaitForTimeout(120000);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    bench_support::RunOnThread(thread.get(), [&] { faults += ThreadMinorFaults() - faultsBefore; });
    sender.join();
    context->UnregisterCallback(&observer);
    context->Detach();
    context = nullptr;
    stream = nullptr;
    close(fds[1]);
    DrainThread(thread.get());
    DrainProtocolThread();
    if (!done) {
      state.SkipWithError("the sentinel never arrived");
      break;
    }
  }
  thread->Stop(false);
  state.SetItemsProcessed(state.iterations() * (kObjects + kChanges));
  state.counters["socket_thread_minor_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void BM_ReceiveApplyTcp(benchmark::State& state) { ReceiveApplyTcp(state, SentinelWire(), kSentinelId); }

void BM_ReceiveApplyMixedTcp(benchmark::State& state) {
  ReceiveApplyTcp(state, MixedSentinel().bytes, kMixedSentinelId);
}

// Freed memory up to this much stays with the process (main sets it
// before any row runs): our side then reuses its memory between iterations
// as the reference reuses its buffers, whatever ran before it in the
// shuffled order.
constexpr int kKeptHeapBytes = 64 << 20;

void TcpRawInflate(benchmark::State& state, const Bytes& wire) {
  const std::vector<CompressedPiece> pieces = bench_support::CompressedPieces(wire);
  Bytes in(64 * 1024);
  Bytes out(64 * 1024);
  for (auto _ : state) {
    int fds[2];
    if (!bench_support::TcpPair(fds)) {
      state.SkipWithError("no loopback connection");
      break;
    }
    const Clock::time_point start = Clock::now();
    std::thread sender([&] { WriteAll(fds[1], wire); });
    std::map<uint32_t, z_stream> streams;
    bool inflated = true;
    size_t received = 0;
    size_t next = 0;
    while (received < wire.size()) {
      ssize_t n = recv(fds[0], in.data(), in.size(), 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
      for (; next < pieces.size() && pieces[next].end <= received; ++next) {
        const CompressedPiece& piece = pieces[next];
        auto [it, fresh] = streams.try_emplace(piece.channel);
        if (fresh) bench_support::InitRawInflate(it->second);
        inflated = bench_support::InflatePiece(it->second, piece.bytes, out,
                                               fresh ? bench_support::kStreamHeaderBytes : 0) &&
                   inflated;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    sender.join();
    for (auto& [channel, z] : streams) inflateEnd(&z);
    close(fds[0]);
    close(fds[1]);
    if (received < wire.size()) {
      state.SkipWithError("short read");
      break;
    }
    if (!inflated) {
      state.SkipWithError("the reference could not inflate the wire");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (kObjects + kChanges));
}

void BM_ReceiveApplyTcp_RawInflate(benchmark::State& state) { TcpRawInflate(state, SentinelWire()); }

void BM_ReceiveApplyMixedTcp_RawInflate(benchmark::State& state) { TcpRawInflate(state, MixedSentinel().bytes); }

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_ObjectMemory(benchmark::State& state) {
  const Bytes creates = MakeWire(kObjects, 0);
  double perObject = 0;
  for (auto _ : state) {
    SmartPointer<RepSocketContext> context = NewContext();
    DrainProtocolThread();
    const size_t before = HeapInUse();
    if (!Receive(context.get(), creates)) {
      state.SkipWithError("receive path failed");
      break;
    }
    perObject = (static_cast<double>(HeapInUse()) - static_cast<double>(before)) / kObjects;
    context = nullptr;
    DrainProtocolThread();
  }
  state.counters["bytes_per_object"] = perObject;
  state.counters["create_message_bytes"] = static_cast<double>(Create(kFirstId, 1)->DataStream().GetSize());
}

void BM_ObjectMemory_PlainMap(benchmark::State& state) {
  double perObject = 0;
  DrainProtocolThread();
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto* objects = new std::unordered_map<uint32_t, std::map<int32_t, PackValue>>;
    for (int i = 0; i < kObjects; ++i) {
      auto& attributes = (*objects)[kFirstId + static_cast<uint32_t>(i)];
      attributes[RepObject::kTypeAttribute] = PackValue(1001 + i % 7);
      attributes[3] = PackValue(i);
      attributes[4] = PackValue(i * 0.5);
    }
    perObject = (static_cast<double>(HeapInUse()) - static_cast<double>(before)) / kObjects;
    delete objects;
  }
  state.counters["bytes_per_object"] = perObject;
}

// Every row runs in interleaved repetitions (see main); each ratio line
// gives the spread over them. The plain paths' ratios set them against a
// difference of two times, which magnifies their noise.
BENCHMARK(BM_ReceiveApply)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApply_RawInflate)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyPlain)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyPlain_ReadCopy)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApply_ReadCopy)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyMixed)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyMixed_RawInflate)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyMixedPlain)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyMixedPlain_ReadCopy)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyMixed_ReadCopy)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyTcp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyTcp_RawInflate)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyMixedTcp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ReceiveApplyMixedTcp_RawInflate)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_ObjectMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectMemory_PlainMap)->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints the memory ratio from the counters.
class MemoryReporter : public bench_support::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median stands for the runs (the spread
      // aggregates carry the counter too, as a deviation).
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_object");
      if (it == run.counters.end()) continue;
      if (run.run_type == Run::RT_Aggregate) {
        bytes[run.run_name.function_name] = it->second.value;
      } else {
        repetitions[run.run_name.function_name].push_back(it->second.value);
        if (run.repetitions <= 1) bytes[run.run_name.function_name] = it->second.value;
      }
    }
  }
  std::map<std::string, double> bytes;
  std::map<std::string, std::vector<double>> repetitions;
};

// A figure from three runs' times per repetition, printed with its spread:
// (a - b) over (c - d - e) and the like are built from these.
std::optional<double> Positive(double numerator, double denominator) {
  return denominator > 0 ? std::optional<double>(numerator / denominator) : std::nullopt;
}

// The plain path against the deflated one without its inflating, with
// and without the copies that feed each path its wire.
void PrintPlainAgainstDeflated(const bench_support::RatioReporter& reporter, const std::string& plain,
                               const std::string& deflated) {
  const std::string inflate = deflated + "_RawInflate";
  const std::string plainCopy = plain + "_ReadCopy";
  const std::string deflatedCopy = deflated + "_ReadCopy";
  const auto withInflate = [](const std::vector<double>& t) { return Positive(t[0], t[1] - t[2]); };
  const auto withCopies = [](const std::vector<double>& t) { return Positive(t[0] - t[3], t[1] - t[2] - t[4]); };
  const std::string first = "(" + plain + ")/(" + deflated + "-" + inflate + ")";
  const std::string second = "(" + plain + "-" + plainCopy + ")/(" + deflated + "-" + inflate + "-" + deflatedCopy + ")";
  for (bool cpu : {false, true}) {
    const std::string kind = cpu ? "cpu ratio " : "ratio ";
    bench_support::RatioReporter::PrintSpread(kind + first,
                                              reporter.PerRepetition({plain, deflated, inflate}, withInflate, cpu));
    bench_support::RatioReporter::PrintSpread(
        kind + second, reporter.PerRepetition({plain, deflated, inflate, plainCopy, deflatedCopy}, withCopies, cpu));
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetLogHook([](std::string_view) {});
  mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
  if (!bench_support::InitializeBenchmarks(argc, argv, true, 7)) return 1;
  MemoryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The mixed workload's rows are the goals; the one-number rows show the
  // shortest path.
  reporter.PrintRatioSpread("BM_ReceiveApplyMixed", "BM_ReceiveApplyMixed_RawInflate");
  reporter.PrintRatioSpread("BM_ReceiveApplyMixedTcp", "BM_ReceiveApplyMixedTcp_RawInflate");
  PrintPlainAgainstDeflated(reporter, "BM_ReceiveApplyMixedPlain", "BM_ReceiveApplyMixed");
  reporter.PrintRatioSpread("BM_ReceiveApply", "BM_ReceiveApply_RawInflate");
  reporter.PrintRatioSpread("BM_ReceiveApplyTcp", "BM_ReceiveApplyTcp_RawInflate");
  PrintPlainAgainstDeflated(reporter, "BM_ReceiveApplyPlain", "BM_ReceiveApply");
  auto ours = reporter.bytes.find("BM_ObjectMemory");
  auto plain = reporter.bytes.find("BM_ObjectMemory_PlainMap");
  if (ours != reporter.bytes.end() && plain != reporter.bytes.end() && plain->second > 0) {
    std::printf("bytes per object: ours %.0f, plain map %.0f, ratio %.2f\n", ours->second, plain->second,
                ours->second / plain->second);
  }
  const std::vector<double>& oursEach = reporter.repetitions["BM_ObjectMemory"];
  const std::vector<double>& plainEach = reporter.repetitions["BM_ObjectMemory_PlainMap"];
  if (oursEach.size() > 1) bench_support::RatioReporter::PrintSpread("bytes per object BM_ObjectMemory", oursEach);
  if (oursEach.size() > 1 && oursEach.size() == plainEach.size()) {
    std::vector<double> ratios;
    for (size_t i = 0; i < oursEach.size(); ++i) {
      if (plainEach[i] > 0) ratios.push_back(oursEach[i] / plainEach[i]);
    }
    bench_support::RatioReporter::PrintSpread("ratio BM_ObjectMemory/BM_ObjectMemory_PlainMap (bytes)", ratios);
  }
  benchmark::Shutdown();
  return 0;
}
