// The replication send path over loopback TCP, against raw writes of the
// same bytes in the same run.
//
// - BM_SendPath: 64 MB of priority-25 packages (16 KB each) handed to a
//   message controller attached to a loopback TCP connection, until a reader
//   thread has read every packet (it walks the packet headers and
//   acknowledges every 2048 packets, as a peer does). References
//   BM_RawWrite/1343 and BM_RawWrite/65536: the same wire bytes written by a
//   thread with blocking sends of one 1343-byte packet and of 64 KB, read by
//   the same reader. Reported in MB/s of wire bytes, with the CPU time the
//   sending and the reading thread spent per iteration (sender_cpu_ms, of
//   it in the kernel sender_sys_ms, reader_cpu_ms), and the writes that
//   moved bytes and the reads per MB of wire bytes (writes_per_MB,
//   reads_per_MB). BM_RawWriteLowWater/65536: the 64 KB writes under the
//   unsent-bytes limit the send path sets, so that the limit's own cost is
//   told from the path's; the ratio against the plain writes stays the goal.
// - BM_UrgentLatency: 128 MB of that bulk flow per iteration with one
//   priority-0 package handed over every millisecond once the flow runs
//   (after its first 8 MB); counters: p50, p99 and p99.9 of the urgent
//   packages' delay from hand-over to arrival at the reader (ms), and the
//   bulk rate (MB/s) to set against BM_RawWrite/1343. It prints where the
//   time went: hand-over to framing, framing to the write that carried the
//   package, the write to the reader; the kernel's queues ahead of it; and
//   the run-queue waits of the three threads, which tell a delay of the
//   scheduler from one of the send path, and for a package that waited to
//   be framed, how much of that wait the socket thread spent running. Run as five repetitions whose
//   median p99 is the figure: a pause of the virtual CPU under one of the
//   threads (counted as host_pauses where the handing thread sees one)
//   stops an urgent package for as long as it lasts and spoils that
//   repetition's p99 only.
// - BM_UrgentLatencyRaw: the reference for it: the same wire written in
//   64 KB writes by a thread that puts each urgent packet at the front of
//   its next write, read by the same reader.
// - BM_SendPackageTcp: one plain package of 16 KB to 16 MB through the same
//   path, over one connection per size and read by one peer thread per
//   size that waits in its read for the next package, for the growth line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

struct UrgentTrace;
void NoteArrival(std::vector<UrgentTrace>& traces, uint32_t index, uint32_t offset, int left);
double ThreadCpuMs(clockid_t clock);

// How a reader fared: its reads, how many came back full (data was waiting
// behind them) and the bytes left in the socket after each.
struct ReaderStats {
  uint64_t reads = 0;
  uint64_t fullReads = 0;
  std::vector<double> unreadAfterRead;

  void Add(const ReaderStats& other) {
    reads += other.reads;
    fullReads += other.fullReads;
    unreadAfterRead.insert(unreadAfterRead.end(), other.unreadAfterRead.begin(), other.unreadAfterRead.end());
  }
};

// The peer's side: reads in 64 KB calls, walks the packets, acknowledges
// every 2048 of them and stops once bulkBytes of packets on the bulk channel
// have arrived, acknowledging the rest. Packets on channel 0 carry an urgent package whose body is
// its uint32 index; with traces, their arrivals are noted there along with
// what the reader held.
class Reader {
 public:
  Reader(int fd, uint64_t bulkBytes, std::vector<UrgentTrace>* traces = nullptr)
      : m_fd(fd), m_bulkBytes(bulkBytes), m_traces(traces) {}

  void Run() {
    const double cpuAtStart = ThreadCpuMs(CLOCK_THREAD_CPUTIME_ID);
    constexpr size_t kReadSize = 64 * 1024;
    Bytes buffer(256 * 1024);
    size_t count = 0;
    uint64_t bulk = 0;
    uint32_t sinceAck = 0;
    uint16_t lastSequence = 0;
    while (bulk < m_bulkBytes) {
      ssize_t n = recv(m_fd, buffer.data() + count, kReadSize, 0);
      if (n <= 0) break;
      count += static_cast<size_t>(n);
      ++stats.reads;
      if (static_cast<size_t>(n) == kReadSize) ++stats.fullReads;
      int left = -1;
      if (m_traces) {
        if (ioctl(m_fd, SIOCINQ, &left) != 0) left = -1;
        stats.unreadAfterRead.push_back(left);
      }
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
        } else if (channel == 0 && length >= 8 + 9 && m_traces) {
          uint32_t index;
          std::memcpy(&index, buffer.data() + at + 8 + 5, 4);
          NoteArrival(*m_traces, index, static_cast<uint32_t>(at), left);
        }
        at += length;
        if (++sinceAck == 2048) {
          sinceAck = 0;
          Acknowledge(lastSequence);
        }
      }
      std::memmove(buffer.data(), buffer.data() + at, count - at);
      count -= at;
      bulkRead.store(bulk, std::memory_order_relaxed);
    }
    end = Clock::now();
    cpuMs = ThreadCpuMs(CLOCK_THREAD_CPUTIME_ID) - cpuAtStart;
    done = bulk >= m_bulkBytes;
    // What was read is acknowledged, so that a sender that goes on over the
    // same connection finds its window open.
    if (done && sinceAck > 0) Acknowledge(lastSequence);
  }

  Clock::time_point end;
  bool done = false;
  // The reading thread's CPU time over the run.
  double cpuMs = 0;
  ReaderStats stats;
  // Bulk bytes read so far.
  std::atomic<uint64_t> bulkRead{0};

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
  std::vector<UrgentTrace>* m_traces;
};

// Counts the stream's successful writes (on its socket thread).
class WriteCounter : public SocketStream::Profiler {
 public:
  void OnSocketStreamSend(SocketStream*, unsigned long) override { writes.fetch_add(1, std::memory_order_relaxed); }
  void OnSocketStreamRecv(SocketStream*, unsigned long) override {}
  std::atomic<uint64_t> writes{0};
};

// A message controller attached to one end of a loopback connection on its
// own socket thread.
class Sender {
 public:
  explicit Sender(SocketThread* thread) : m_thread(thread) {
    if (!bench_support::TcpPair(fds)) return;
    m_stream = bench_support::ConnectedStream::Make(fds[0], thread);
    m_stream->SetProfiler(&writeCounter);
    m_controller = new RepMessageController(&m_sink, false);
    ok = m_controller->Attach(m_stream.get());
  }
  ~Sender() {
    if (m_stream) {
      bench_support::RunOnThread(m_thread, [stream = m_stream] { stream->SetProfiler(nullptr); }, 60000);
    }
    if (m_controller) {
      m_controller->ResetCallback();
      m_controller->Detach();
    }
    m_controller = nullptr;
    m_stream = nullptr;
    if (fds[1] >= 0) close(fds[1]);
    bench_support::RunOnThread(m_thread, [] {}, 60000);
  }

  RepMessageController* controller() { return m_controller.get(); }
  int peer() const { return fds[1]; }
  bool ok = false;
  // The stream's profiler until the destructor unsets it.
  WriteCounter writeCounter;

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

// The send thread's CPU clock, for reading from other threads.
clockid_t SendThreadCpuClock() {
  static const clockid_t clock = [] {
    auto id = std::make_shared<std::atomic<clockid_t>>(CLOCK_THREAD_CPUTIME_ID);
    bench_support::RunOnThread(SendThread(), [id] {
      clockid_t own;
      if (pthread_getcpuclockid(pthread_self(), &own) == 0) id->store(own);
    }, 60000);
    return id->load();
  }();
  return clock;
}

// CPU time (ms) the threads of a transfer spent, summed over iterations:
// on a loaded machine it shows the work where real time also shows waiting
// for a core. With the writes that moved bytes and the reads, counted per MB
// of wire bytes: how finely the transfer was cut, whatever else runs.
struct TransferCpu {
  double sender = 0;
  // The part of it spent in the kernel.
  double senderSystem = 0;
  double reader = 0;
  uint64_t writes = 0;
  uint64_t reads = 0;
  uint64_t bytes = 0;

  void SetCounters(benchmark::State& state) const {
    const double n = state.iterations() ? static_cast<double>(state.iterations()) : 1;
    const double mb = bytes ? static_cast<double>(bytes) / 1e6 : 1;
    state.counters["sender_cpu_ms"] = sender / n;
    state.counters["sender_sys_ms"] = senderSystem / n;
    state.counters["reader_cpu_ms"] = reader / n;
    state.counters["writes_per_MB"] = static_cast<double>(writes) / mb;
    state.counters["reads_per_MB"] = static_cast<double>(reads) / mb;
  }
};

// The calling thread's CPU time in the kernel so far (ms).
double ThreadSystemMs() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_stime.tv_sec) * 1e3 + static_cast<double>(usage.ru_stime.tv_usec) / 1e3;
}

// The send thread's, read on it.
double SendThreadSystemMs() {
  auto ms = std::make_shared<std::atomic<double>>(0);
  bench_support::RunOnThread(SendThread(), [ms] { ms->store(ThreadSystemMs()); }, 60000);
  return ms->load();
}

// Sends over a fresh loopback connection and sets the iteration's time from
// the send until the peer has read wireBytes; false (with the error set) when
// the connection or the read failed.
template <typename Send>
bool TimedSend(benchmark::State& state, uint64_t wireBytes, TransferCpu& cpu, Send send) {
  Sender sender(SendThread());
  if (!sender.ok) {
    state.SkipWithError("no loopback connection");
    return false;
  }
  Reader reader(sender.peer(), wireBytes);
  const clockid_t senderClock = SendThreadCpuClock();
  const double systemAtStart = SendThreadSystemMs();
  const double senderAtStart = ThreadCpuMs(senderClock);
  const Clock::time_point start = Clock::now();
  std::thread peer([&] { reader.Run(); });
  send(sender.controller());
  peer.join();
  state.SetIterationTime(std::chrono::duration<double>(reader.end - start).count());
  cpu.sender += ThreadCpuMs(senderClock) - senderAtStart;
  cpu.senderSystem += SendThreadSystemMs() - systemAtStart;
  cpu.reader += reader.cpuMs;
  cpu.writes += sender.writeCounter.writes.load();
  cpu.reads += reader.stats.reads;
  cpu.bytes += wireBytes;
  if (!reader.done) state.SkipWithError("short read");
  return reader.done;
}

void BM_SendPath(benchmark::State& state) {
  const uint64_t wireBytes = BulkWireSize(kBulkBytes);
  TransferCpu cpu;
  for (auto _ : state) {
    std::list<SmartPointer<RepSendMessage>> messages = BulkMessages(kBulkBytes);
    if (!TimedSend(state, wireBytes, cpu,
                   [&](RepMessageController* controller) { controller->SendMessages(messages); })) {
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wireBytes));
  cpu.SetCounters(state);
}

// Blocking writes of chunk bytes of the wire; with lowWater > 0 under that
// unsent-bytes limit.
void RawWrite(benchmark::State& state, int lowWater) {
  const Bytes& wire = BulkWire();
  const size_t chunk = static_cast<size_t>(state.range(0));
  TransferCpu cpu;
  for (auto _ : state) {
    int fds[2];
    if (!bench_support::TcpPair(fds)) {
      state.SkipWithError("no loopback connection");
      break;
    }
    int one = 1;
    setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (lowWater > 0) setsockopt(fds[0], IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    Reader reader(fds[1], wire.size());
    const double writerAtStart = ThreadCpuMs(CLOCK_THREAD_CPUTIME_ID);
    const double systemAtStart = ThreadSystemMs();
    const Clock::time_point start = Clock::now();
    std::thread peer([&] { reader.Run(); });
    for (size_t at = 0; at < wire.size();) {
      ssize_t n = send(fds[0], wire.data() + at, std::min(chunk, wire.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
      ++cpu.writes;
    }
    cpu.sender += ThreadCpuMs(CLOCK_THREAD_CPUTIME_ID) - writerAtStart;
    cpu.senderSystem += ThreadSystemMs() - systemAtStart;
    peer.join();
    cpu.reader += reader.cpuMs;
    cpu.reads += reader.stats.reads;
    cpu.bytes += wire.size();
    state.SetIterationTime(std::chrono::duration<double>(reader.end - start).count());
    close(fds[0]);
    close(fds[1]);
    if (!reader.done) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  cpu.SetCounters(state);
}

void BM_RawWrite(benchmark::State& state) { RawWrite(state, 0); }

// The same writes under the unsent-bytes limit the send path sets, so that
// the limit's own cost is told from the path's.
void BM_RawWriteLowWater(benchmark::State& state) { RawWrite(state, RepPacketController::kNotSentLowWater); }

// ---------------------------------------------------------------- urgent latency

// What one urgent package met on its way, and what was queued ahead of it
// at each step. Each field is written by one thread (hand-over: the bench's
// thread; framing and writing: the socket thread; receipt: the reader) and
// read once they have all been joined.
struct UrgentTrace {
  Clock::time_point handedOver{}, framed{}, written{}, received{};
  // Just before the write that carried it: its offset in the write, the
  // sender's unsent bytes and the bytes the peer had not read yet; whether
  // that write had to wait for room.
  uint32_t batchOffset = 0;
  int writeUnsent = -1, writePeerUnread = -1;
  bool writeWaited = false;
  // Its offset in the bytes the reader held after the read that brought it,
  // and the bytes left in the socket behind that read.
  uint32_t readOffset = 0;
  int readLeft = -1;
  // Run-queue waits (ms) of the handing thread, the socket thread and the
  // reader since their previous sample: time they were runnable but not
  // running.
  double handerWaitMs = 0, senderWaitMs = 0, readerWaitMs = 0;
  // The socket thread's CPU clock (ms) at hand-over and at framing: over a
  // long wait to be framed, a clock that moved with real time means the
  // thread ran (or its virtual CPU was stolen, which looks the same), one
  // that stood still means it slept.
  double senderCpuAtHandOver = -1, senderCpuAtFraming = -1;
};

int QueueBytes(int fd, unsigned long request) {
  int value = -1;
  return fd >= 0 && ioctl(fd, request, &value) == 0 ? value : -1;
}

// The calling thread's run-queue wait so far (ms), from its schedstat,
// which is brought up to date whenever the thread gets a CPU.
double RunQueueWaitMs() {
  thread_local int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  char text[128];
  const ssize_t n = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
  if (n <= 0) return 0;
  text[n] = 0;
  unsigned long long running = 0, waiting = 0;
  if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return 0;
  return static_cast<double>(waiting) / 1e6;
}

// A thread's CPU time (ms) by its clock; -1 when it cannot be read.
double ThreadCpuMs(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The calling thread's run-queue wait since its previous call.
double RunQueueWaitDeltaMs() {
  thread_local double last = RunQueueWaitMs();
  const double now = RunQueueWaitMs();
  const double delta = now - last;
  last = now;
  return delta;
}

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

void NoteArrival(std::vector<UrgentTrace>& traces, uint32_t index, uint32_t offset, int left) {
  if (index >= traces.size()) return;
  UrgentTrace& trace = traces[index];
  trace.received = Clock::now();
  trace.readOffset = offset;
  trace.readLeft = left;
  trace.readerWaitMs = RunQueueWaitDeltaMs();
}

struct TraceSet {
  std::vector<UrgentTrace> traces;
  int senderFd = -1;
  int peerFd = -1;
};

// An urgent package whose framing is noted: its bytes are completed when the
// packet layer frames its first packet.
class TracedPackage : public RepSendPackageMessage {
 public:
  TracedPackage(uint32_t index, TraceSet* set)
      : RepSendPackageMessage(0, 9, Body(index).get()), m_index(index), m_set(set) {}

 protected:
  void FinalizeDataStream() override {
    RepSendPackageMessage::FinalizeDataStream();
    UrgentTrace& trace = m_set->traces[m_index];
    trace.framed = Clock::now();
    trace.senderWaitMs = RunQueueWaitDeltaMs();
    trace.senderCpuAtFraming = ThreadCpuMs(CLOCK_THREAD_CPUTIME_ID);
  }

 private:
  static std::unique_ptr<BlockStream> Body(uint32_t index) {
    auto stream = std::make_unique<BlockStream>();
    stream->PushBack(reinterpret_cast<const uint8_t*>(&index), 4);
    return stream;
  }

  uint32_t m_index;
  TraceSet* m_set;
};

// A connected stream that notes, for every urgent packet it writes, its place
// in the write, the kernel's queues then, and the moment its last byte was
// taken by the kernel.
class TracingStream : public SocketStream {
 public:
  // gone is set when the stream has been destroyed (on its socket thread):
  // until then it may still write into set.
  static SmartPointer<TracingStream> Make(int fd, SocketThread* thread, TraceSet* set,
                                          std::shared_ptr<WaitableEvent> gone) {
    Socket socket(fd);
    return SmartPointer<TracingStream>(new TracingStream(socket, thread, set, std::move(gone)));
  }
  ~TracingStream() override { m_gone->Set(); }

  using SocketStream::Send;
  long Send(const void* data, unsigned long length, SocketStreamCallback callback) override {
    Scan(static_cast<const uint8_t*>(data), length);
    const long result =
        SocketStream::Send(data, length,
                           // The stream is alive while it calls its own completion.
                           [this, next = std::move(callback)](SocketStream* stream, long written) mutable {
                             if (written >= 0) Written(written);
                             next(stream, written);
                           });
    for (uint32_t index : m_seen) m_set->traces[index].writeWaited = result != static_cast<long>(length);
    m_seen.clear();
    if (result >= 0) Written(result);
    return result;
  }

 private:
  TracingStream(Socket& socket, SocketThread* thread, TraceSet* set, std::shared_ptr<WaitableEvent> gone)
      : SocketStream(socket, thread, STATE_CONNECTED), m_set(set), m_gone(std::move(gone)) {}

  // Walks the packets not seen before; a write starts at the next unwritten
  // byte of the stream and ends on a packet boundary.
  void Scan(const uint8_t* data, unsigned long length) {
    const uint64_t end = m_written + length;
    while (m_nextPacket + 8 <= end) {
      const uint8_t* packet = data + (m_nextPacket - m_written);
      uint32_t word0;
      std::memcpy(&word0, packet, 4);
      const uint32_t size = word0 & 0xFFFF;
      if ((word0 >> 16 & 31) == 0 && size >= 17) {
        uint32_t index;
        std::memcpy(&index, packet + 8 + 5, 4);
        if (index < m_set->traces.size()) {
          UrgentTrace& trace = m_set->traces[index];
          trace.batchOffset = static_cast<uint32_t>(m_nextPacket - m_written);
          trace.writeUnsent = QueueBytes(m_set->senderFd, SIOCOUTQNSD);
          trace.writePeerUnread = QueueBytes(m_set->peerFd, SIOCINQ);
          m_waiting.emplace_back(m_nextPacket + size, index);
          m_seen.push_back(index);
        }
      }
      m_nextPacket += size;
    }
  }

  void Written(long bytes) {
    m_written += static_cast<uint64_t>(bytes);
    const Clock::time_point now = Clock::now();
    while (!m_waiting.empty() && m_waiting.front().first <= m_written) {
      m_set->traces[m_waiting.front().second].written = now;
      m_waiting.pop_front();
    }
  }

  TraceSet* m_set;
  std::shared_ptr<WaitableEvent> m_gone;
  uint64_t m_written = 0;
  uint64_t m_nextPacket = 0;
  // (stream offset of the packet's end, trace index), oldest first.
  std::deque<std::pair<uint64_t, uint32_t>> m_waiting;
  // Urgent packets first seen by the send call under way.
  std::vector<uint32_t> m_seen;
};

// How TCP carried the iterations: retransmitted segments, time the sender
// was held back by the peer's window, and the largest receive buffer the
// peer's socket grew to.
struct TcpSummary {
  uint32_t retransmits = 0;
  double windowLimitedMs = 0;
  int peerBuffer = 0;

  void Add(int senderFd, int receiverFd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(senderFd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
      retransmits += info.tcpi_total_retrans;
      windowLimitedMs += static_cast<double>(info.tcpi_rwnd_limited) / 1e3;
    }
    int buffer = 0;
    length = sizeof buffer;
    if (getsockopt(receiverFd, SOL_SOCKET, SO_RCVBUF, &buffer, &length) == 0) peerBuffer = std::max(peerBuffer, buffer);
  }
};

// ", sender ran X ms" for a package that waited over a millisecond to be
// framed, when both clock readings were taken.
std::string SenderRan(const UrgentTrace& t) {
  if (t.framed == Clock::time_point{} || Ms(t.handedOver, t.framed) < 1 || t.senderCpuAtHandOver < 0 ||
      t.senderCpuAtFraming < 0) {
    return "";
  }
  char text[64];
  std::snprintf(text, sizeof text, " | sender ran %.2f ms of it", t.senderCpuAtFraming - t.senderCpuAtHandOver);
  return text;
}

// Prints where the urgent packages' time went: each stage's p50 and p99, how
// the reader and TCP fared, and the slowest packages one by one.
void PrintTrace(const char* name, const std::vector<UrgentTrace>& traces, const ReaderStats& reader,
                const TcpSummary& tcp) {
  std::vector<const UrgentTrace*> done;
  for (const UrgentTrace& trace : traces) {
    if (trace.received != Clock::time_point{}) done.push_back(&trace);
  }
  if (done.empty()) return;
  std::sort(done.begin(), done.end(), [](const UrgentTrace* a, const UrgentTrace* b) {
    return a->received - a->handedOver < b->received - b->handedOver;
  });
  const bool staged = done.front()->framed != Clock::time_point{};
  std::vector<double> total, toFrame, toWrite, toRead;
  for (const UrgentTrace* t : done) {
    total.push_back(Ms(t->handedOver, t->received));
    if (staged) {
      toFrame.push_back(Ms(t->handedOver, t->framed));
      toWrite.push_back(Ms(t->framed, t->written));
    }
    toRead.push_back(Ms(t->written, t->received));
  }
  std::printf("%s: %zu urgent packages, p50 %.3f p99 %.3f p99.9 %.3f max %.3f ms\n", name, done.size(),
              Percentile(total, 0.5), Percentile(total, 0.99), Percentile(total, 0.999), total.back());
  if (staged) {
    std::printf("  p50/p99 ms: handed over -> framed %.3f/%.3f, framed -> written %.3f/%.3f, written -> read %.3f/%.3f\n",
                Percentile(toFrame, 0.5), Percentile(toFrame, 0.99), Percentile(toWrite, 0.5),
                Percentile(toWrite, 0.99), Percentile(toRead, 0.5), Percentile(toRead, 0.99));
  }
  std::printf("  reader: %llu reads, %.0f%% of them full; unread after a read p50 %.0f p99 %.0f max %.0f KB;"
              " receive buffer up to %d KB; TCP retransmitted %u segments, window-limited %.1f ms\n",
              static_cast<unsigned long long>(reader.reads),
              reader.reads ? 100.0 * static_cast<double>(reader.fullReads) / static_cast<double>(reader.reads) : 0.0,
              Percentile(reader.unreadAfterRead, 0.5) / 1024, Percentile(reader.unreadAfterRead, 0.99) / 1024,
              Percentile(reader.unreadAfterRead, 1.0) / 1024, tcp.peerBuffer / 1024, tcp.retransmits,
              tcp.windowLimitedMs);
  const size_t slowest = std::min<size_t>(10, std::max<size_t>(1, done.size() / 100));
  std::printf("  slowest %zu (ms = handed over -> framed + -> written + -> read; run-queue waits in ms):\n", slowest);
  for (size_t i = done.size() - slowest; i < done.size(); ++i) {
    const UrgentTrace& t = *done[i];
    const double framedAt = staged ? Ms(t.handedOver, t.framed) : 0;
    const double writtenAt = staged ? Ms(t.framed, t.written) : Ms(t.handedOver, t.written);
    std::printf("    %7.3f = %6.3f + %6.3f + %6.3f | write at %5u%s, kernel unsent %4d KB, peer unread %5d KB |"
                " read at %5u, %5d KB behind | waits: hand-over %.2f, sender %.2f, reader %.2f%s\n",
                Ms(t.handedOver, t.received), framedAt, writtenAt, Ms(t.written, t.received), t.batchOffset,
                t.writeWaited ? " (waited)" : "", t.writeUnsent / 1024, t.writePeerUnread / 1024, t.readOffset,
                t.readLeft / 1024, t.handerWaitMs, t.senderWaitMs, t.readerWaitMs, SenderRan(t).c_str());
  }
}

// Pauses of the virtual CPU under the handing thread: a 1 ms sleep that
// ended more than 2 ms late although the thread did not wait for a CPU
// once woken. This machine's host does not report stolen time, and a
// stolen CPU looks to the threads on it like time spent running, so a
// pause of the socket thread or the reader shows in the urgent delays as
// a send path or a reader that stood still. What the handing thread sees
// tells how often that happened in the run.
struct HostPauses {
  int count = 0;
  double totalMs = 0;
  double longestMs = 0;

  void Note(double lateMs) {
    if (lateMs <= 2) return;
    ++count;
    totalMs += lateMs;
    longestMs = std::max(longestMs, lateMs);
  }
};

void SetLatencyCounters(benchmark::State& state, const std::vector<UrgentTrace>& traces, double bulkRate,
                        const HostPauses& pauses) {
  std::vector<double> delays;
  for (const UrgentTrace& trace : traces) {
    if (trace.received != Clock::time_point{}) delays.push_back(Ms(trace.handedOver, trace.received));
  }
  state.counters["urgent_p50_ms"] = Percentile(delays, 0.5);
  state.counters["urgent_p99_ms"] = Percentile(delays, 0.99);
  state.counters["urgent_p999_ms"] = Percentile(delays, 0.999);
  state.counters["urgent_samples"] = static_cast<double>(delays.size());
  state.counters["bulk_MBps"] = bulkRate;
  state.counters["host_pauses"] = pauses.count;
  state.counters["host_pause_ms"] = pauses.totalMs;
  if (pauses.count > 0) {
    std::printf("  host pauses seen by the handing thread: %d, %.1f ms in all, the longest %.1f ms\n", pauses.count,
                pauses.totalMs, pauses.longestMs);
  }
}

// Bulk bytes the reader takes before the first urgent package is handed
// over: by then the flow has left slow start and the sender has queued all
// of it, so that what is measured is an urgent package overtaking a flow
// that saturates the connection.
constexpr uint64_t kWarmUpBytes = 8ull * 1024 * 1024;
constexpr size_t kMaxUrgent = 1 << 16;

// Once the bulk flow runs, hands over one urgent package per millisecond
// until the reader is done.
template <typename HandOver>
void HandOverUntil(const Reader& reader, const std::atomic<bool>& finished, std::vector<UrgentTrace>& traces,
                   HostPauses& pauses, HandOver handOver) {
  while (!finished.load() && reader.bulkRead.load(std::memory_order_relaxed) < kWarmUpBytes) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  Clock::time_point sleptAt{};
  for (uint32_t index = 0; !finished.load() && index < traces.size(); ++index) {
    UrgentTrace& trace = traces[index];
    trace.handerWaitMs = RunQueueWaitDeltaMs();
    trace.handedOver = Clock::now();
    if (index > 0) pauses.Note(Ms(sleptAt, trace.handedOver) - 1 - trace.handerWaitMs);
    handOver(index);
    sleptAt = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BM_UrgentLatency(benchmark::State& state) {
  const uint64_t wireBytes = BulkWireSize(kLatencyBulkBytes);
  TraceSet set;
  std::vector<UrgentTrace> all;
  ReaderStats stats;
  TcpSummary tcp;
  NullSink sink;
  HostPauses pauses;
  const clockid_t senderClock = SendThreadCpuClock();
  double seconds = 0;
  for (auto _ : state) {
    std::list<SmartPointer<RepSendMessage>> messages = BulkMessages(kLatencyBulkBytes);
    set.traces.assign(kMaxUrgent, UrgentTrace{});
    int fds[2];
    if (!bench_support::TcpPair(fds)) {
      state.SkipWithError("no loopback connection");
      break;
    }
    set.senderFd = fds[0];
    set.peerFd = fds[1];
    auto gone = std::make_shared<WaitableEvent>(true);
    SmartPointer<TracingStream> stream = TracingStream::Make(fds[0], SendThread(), &set, gone);
    SmartPointer<RepMessageController> controller(new RepMessageController(&sink, false));
    controller->Attach(stream.get());
    Reader reader(fds[1], wireBytes, &set.traces);
    std::atomic<bool> finished{false};
    const Clock::time_point start = Clock::now();
    std::thread peer([&] {
      reader.Run();
      finished = true;
    });
    controller->SendMessages(messages);
    HandOverUntil(reader, finished, set.traces, pauses, [&](uint32_t index) {
      set.traces[index].senderCpuAtHandOver = senderClock == CLOCK_THREAD_CPUTIME_ID ? -1 : ThreadCpuMs(senderClock);
      controller->SendMessage(SmartPointer<RepSendMessage>(new TracedPackage(index, &set)));
    });
    peer.join();
    const double iteration = std::chrono::duration<double>(reader.end - start).count();
    state.SetIterationTime(iteration);
    seconds += iteration;
    tcp.Add(fds[0], fds[1]);
    controller->ResetCallback();
    controller->Detach();
    controller = nullptr;
    stream = nullptr;
    // A write still waiting fails once the peer is gone; the detach then
    // completes and lets the stream go.
    close(fds[1]);
    if (!gone->WaitForTimeout(600000)) {
      state.SkipWithError("the stream outlived its connection");
      break;
    }
    stats.Add(reader.stats);
    for (const UrgentTrace& trace : set.traces) {
      if (trace.handedOver != Clock::time_point{}) all.push_back(trace);
    }
    if (!reader.done) {
      state.SkipWithError("short read");
      break;
    }
  }
  const double bulkRate = seconds > 0 ? static_cast<double>(wireBytes * state.iterations()) / seconds / 1e6 : 0;
  PrintTrace("BM_UrgentLatency", all, stats, tcp);
  SetLatencyCounters(state, all, bulkRate, pauses);
}

// The reference: a thread writing the same bulk wire in 64 KB writes of
// whole packets with blocking sends under the same unsent-bytes limit, and
// putting each urgent packet handed over meanwhile at the front of its next
// write, read by the same reader. What is left of the urgent delay is the
// kernel's and the scheduler's.
void BM_UrgentLatencyRaw(benchmark::State& state) {
  const Bytes& wire = BulkWire();
  const uint64_t wireBytes = BulkWireSize(kLatencyBulkBytes);
  std::vector<UrgentTrace> traces;
  std::vector<UrgentTrace> all;
  ReaderStats stats;
  TcpSummary tcp;
  HostPauses pauses;
  double seconds = 0;
  for (auto _ : state) {
    traces.assign(kMaxUrgent, UrgentTrace{});
    int fds[2];
    if (!bench_support::TcpPair(fds)) {
      state.SkipWithError("no loopback connection");
      break;
    }
    int one = 1;
    setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int lowWater = RepPacketController::kNotSentLowWater;
    setsockopt(fds[0], IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    Reader reader(fds[1], wireBytes, &traces);
    std::mutex lock;
    std::vector<uint32_t> handed;
    std::atomic<bool> finished{false};
    const Clock::time_point start = Clock::now();
    std::thread peer([&] {
      reader.Run();
      finished = true;
    });
    const int senderFd = fds[0];
    const int peerFd = fds[1];
    std::thread writer([&] {
      Bytes buffer(RepPacketController::kBatchCapacity);
      std::vector<uint32_t> urgent;
      size_t at = 0;
      for (uint64_t sent = 0; sent < wireBytes;) {
        {
          std::lock_guard<std::mutex> guard(lock);
          urgent.swap(handed);
        }
        size_t size = 0;
        const double waited = urgent.empty() ? 0 : RunQueueWaitDeltaMs();
        for (uint32_t index : urgent) {
          const uint32_t word0 = 17u | RepPacketController::kLastFragment;
          std::memcpy(buffer.data() + size, &word0, 4);
          std::memset(buffer.data() + size + 4, 0, 4 + 5);
          std::memcpy(buffer.data() + size + 13, &index, 4);
          UrgentTrace& trace = traces[index];
          trace.batchOffset = static_cast<uint32_t>(size);
          trace.writeUnsent = QueueBytes(senderFd, SIOCOUTQNSD);
          trace.writePeerUnread = QueueBytes(peerFd, SIOCINQ);
          trace.senderWaitMs = waited;
          size += 17;
        }
        // Whole bulk packets up to the batch size.
        while (size + RepPacketController::s_maxPacketSize <= buffer.size()) {
          if (at == wire.size()) at = 0;
          uint32_t word0;
          std::memcpy(&word0, wire.data() + at, 4);
          const uint32_t length = word0 & 0xFFFF;
          std::memcpy(buffer.data() + size, wire.data() + at, length);
          size += length;
          at += length;
          sent += length;
        }
        for (size_t written = 0; written < size;) {
          const ssize_t n = send(senderFd, buffer.data() + written, size - written, MSG_NOSIGNAL);
          if (n <= 0) return;
          if (written == 0 && static_cast<size_t>(n) < size) {
            for (uint32_t index : urgent) traces[index].writeWaited = true;
          }
          written += static_cast<size_t>(n);
          if (written == static_cast<size_t>(n)) {
            const Clock::time_point now = Clock::now();
            for (uint32_t index : urgent) traces[index].written = now;
          }
        }
        urgent.clear();
      }
    });
    HandOverUntil(reader, finished, traces, pauses, [&](uint32_t index) {
      std::lock_guard<std::mutex> guard(lock);
      handed.push_back(index);
    });
    peer.join();
    tcp.Add(fds[0], fds[1]);
    // A write still waiting fails once the peer is gone.
    close(fds[1]);
    writer.join();
    const double iteration = std::chrono::duration<double>(reader.end - start).count();
    state.SetIterationTime(iteration);
    seconds += iteration;
    close(fds[0]);
    stats.Add(reader.stats);
    for (const UrgentTrace& trace : traces) {
      if (trace.handedOver != Clock::time_point{}) all.push_back(trace);
    }
    if (!reader.done) {
      state.SkipWithError("short read");
      break;
    }
  }
  const double bulkRate = seconds > 0 ? static_cast<double>(wireBytes * state.iterations()) / seconds / 1e6 : 0;
  PrintTrace("BM_UrgentLatencyRaw", all, stats, tcp);
  SetLatencyCounters(state, all, bulkRate, pauses);
}

// The peer of every iteration of one size, on one thread: each transfer is
// read by a fresh Reader, and the next one is already waiting in its read
// when the package is handed over, as a peer would be. A thread started per
// iteration would be timed too: on a loaded machine its start takes from
// tens of microseconds to milliseconds, more than a small package's transfer.
class ReaderLoop {
 public:
  ReaderLoop(int fd, uint64_t wireBytes) : m_fd(fd), m_thread([this, wireBytes] { Loop(wireBytes); }) {}
  ~ReaderLoop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    // Ends the read it waits in.
    shutdown(m_fd, SHUT_RD);
    m_thread.join();
  }

  // Waits (at most a minute) for the next transfer to have been read; its
  // end, or false when it was cut short or did not come.
  bool WaitNext(Clock::time_point& end) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t want = ++m_waited;
    if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_finished >= want || m_failed; })) {
      return false;
    }
    if (m_finished < want) return false;
    end = m_end;
    return true;
  }

 private:
  void Loop(uint64_t wireBytes) {
    for (;;) {
      Reader reader(m_fd, wireBytes);
      reader.Run();
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!reader.done || m_stop) {
        m_failed = true;
        m_changed.notify_all();
        return;
      }
      ++m_finished;
      m_end = reader.end;
      m_changed.notify_all();
    }
  }

  const int m_fd;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint64_t m_finished = 0;
  uint64_t m_waited = 0;
  // The end of the last transfer: the next is only handed over once its
  // waiter has taken it.
  Clock::time_point m_end;
  bool m_failed = false;
  bool m_stop = false;
  std::thread m_thread;
};

// One connection for all the iterations of a size: the small sizes run many
// thousands of iterations, and a connection each would use up the
// machine's ephemeral ports (every closed one lingers in TIME_WAIT).
void BM_SendPackageTcp(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const Bytes& body = PackageBody(size);
  const uint64_t wireBytes = WireSize(uint64_t{size} + 5);
  Sender sender(SendThread());
  if (!sender.ok) {
    state.SkipWithError("no loopback connection");
    return;
  }
  ReaderLoop peer(sender.peer(), wireBytes);
  for (auto _ : state) {
    SmartPointer<RepSendMessage> message = Package(kBulkPriority, 7, body.data(), size);
    const Clock::time_point start = Clock::now();
    sender.controller()->SendMessage(message);
    Clock::time_point end;
    if (!peer.WaitNext(end)) {
      state.SkipWithError("short read");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

constexpr long kKiB = 1024;

BENCHMARK(BM_SendPath)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawWrite)->Arg(1343)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawWriteLowWater)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Five repetitions: their median p99 stands for the run, so that one pause
// of the host (see HostPauses) spoils one repetition rather than the figure.
BENCHMARK(BM_UrgentLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(BM_UrgentLatencyRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(BM_SendPackageTcp)->Arg(16 * kKiB)->Arg(160 * kKiB)->Arg(1600 * kKiB)->Arg(16000 * kKiB)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  platform::SetLogHook([](std::string_view) {});
  const std::vector<long> sizes = {16 * kKiB, 160 * kKiB, 1600 * kKiB, 16000 * kKiB};
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_SendPath", "BM_RawWrite/1343"},
                                           {"BM_SendPath", "BM_RawWrite/65536"},
                                           {"BM_SendPath", "BM_RawWriteLowWater/65536"},
                                           {"BM_RawWriteLowWater/65536", "BM_RawWrite/65536"}},
                                          {{"BM_SendPackageTcp", sizes}}, true, 7);
}
