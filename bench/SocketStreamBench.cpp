// Loopback TCP throughput of a SocketStream pair (sender and receiver each on
// its own socket thread) against blocking send and recv on the same kind of
// connection, for 1343-byte and 64 KB sends; both receive into 64 KB. Prints
// "ratio <ours>/<reference>" lines (time per transfer: above 1 is slower).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/net/SocketStream.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "platform/foundation/RunLoop.h"
#include "testing/process/SocketTestSupport.h"

namespace {

using quorvex::HostAddr;
using quorvex::SmartPointer;
using quorvex::SockAddr;
using quorvex::SocketStream;
using quorvex::SocketStreamCallback;
using quorvex::SocketThread;
using quorvex::WaitableEvent;
using testing_support::RunOnLoop;

// Moves a fixed 8 MiB per iteration through a connected loopback pair, once with callback-driven
// streams and once with blocking calls. Both pair classes connect in their constructor, report the
// outcome through Ready and then run one Transfer per iteration over the same connection. In
// StreamPair the benchmark thread only posts the two loops and waits for their events. In
// BlockingPair it receives by itself while a helper thread sends. A Transfer returns only after
// both directions have finished or something failed, because the next one reuses the same
// counters.
constexpr long kTransferBytes = 8 * 1024 * 1024;
constexpr size_t kRecvBuffer = 64 * 1024;
// Shared by connecting, by the waits for a transfer and by the socket timeouts of the blocking
// side, so a stalled connection ends in an error instead of a hang.
constexpr int kWaitMs = 10000;

// Holds 64 KB, so a chunk may not be larger: senders read from an offset up to the end of the
// chunk. The contents are never checked by the receivers.
const char* SendBuffer() {
  static const std::vector<char> buffer(64 * 1024, 's');
  return buffer.data();
}

// A connected pair of streams: the client sends on one thread, the accepted
// end receives on another.
class StreamPair {
 public:
  StreamPair() {
    m_sendThread = SocketThread::Create("BenchSend");
    m_recvThread = SocketThread::Create("BenchRecv");
    m_sendThread->Start();
    m_recvThread->Start();
    SockAddr address;
    RunOnLoop(m_recvThread.get(), [&] {
      m_listener = SocketStream::Create(m_recvThread.get());
      // Port 0 lets the system choose a free port, which GetSockName then reads back for the
      // client to connect to.
      m_listener->Listen(SockAddr(0x7F000001ul, 0),
                         Call(&StreamPair::OnAccept));
      m_listener->GetSockName(address);
    });
    RunOnLoop(m_sendThread.get(), [&] {
      m_client = SocketStream::Create(m_sendThread.get());
      long result = m_client->ConnectWithTimeout(
          HostAddr(address), kWaitMs, Call(&StreamPair::OnConnect));
      // A connect may finish at once, with 0 here, or later through OnConnect. Both ways set the
      // same event.
      if (result == 0) m_connected.Set();
    });
    // A timeout is not reported here. Ready notices it afterwards from an empty m_server or an
    // unconnected client.
    m_connected.WaitForTimeout(kWaitMs);
    m_accepted.WaitForTimeout(kWaitMs);
  }

  // Each stream is released on the thread that runs its callbacks, and only then are the threads
  // stopped, since a stopped thread could no longer run these closures.
  ~StreamPair() {
    RunOnLoop(m_sendThread.get(), [&] { m_client = nullptr; });
    RunOnLoop(m_recvThread.get(), [&] {
      m_server = nullptr;
      m_listener = nullptr;
    });
    m_sendThread->Stop(false);
    m_recvThread->Stop(false);
  }

  bool Ready() const { return m_client && m_server && m_client->IsConnected(); }

  // Moves kTransferBytes in sends of chunk bytes; false on any failure.
  bool Transfer(size_t chunk) {
    // The counters are reset before either closure is posted. From then until the done events, the
    // sending thread owns m_sent and m_chunkOffset and the receiving thread owns m_received, so
    // they need no lock.
    m_chunk = chunk;
    m_sent = 0;
    m_chunkOffset = 0;
    m_received = 0;
    m_failed = false;
    m_recvThread->PostClosure(FROM_HERE, [this] { ReadMore(); });
    m_sendThread->PostClosure(FROM_HERE, [this] { WriteMore(); });
    // Both ends are awaited because the last byte can arrive before the sender has left WriteMore.
    // Fail sets both events, so an error does not cost the full wait.
    const bool done = m_done.WaitForTimeout(kWaitMs) && m_sendDone.WaitForTimeout(kWaitMs);
    return done && !m_failed;
  }

 private:
  // A plain pointer, stored inline (no allocation per transfer): the pair
  // outlives its streams' loops, which it stops before it goes.
  SocketStreamCallback Call(void (StreamPair::*handler)(SocketStream*, long)) {
    return [this, handler](SocketStream* stream, long result) { (this->*handler)(stream, result); };
  }

  void OnAccept(SocketStream* stream, long) {
    // Stored before the event is set, so the constructor finds the stream once its wait ends.
    m_server = stream;
    m_accepted.Set();
  }
  void OnConnect(SocketStream*, long result) {
    if (result == 0) m_connected.Set();
  }

  // Sends until the total is reached or a send stays pending; OnSent then counts the result and
  // calls this again. Sends that complete at once go round the loop, so they add no stack depth.
  void WriteMore() {
    while (m_sent < kTransferBytes) {
      // Limited by both the chunk and the total. With 1343-byte chunks, 6246 full ones make
      // 8,388,378 bytes and the last send is 230.
      const size_t left = std::min<size_t>(m_chunk - m_chunkOffset, kTransferBytes - m_sent);
      long result = m_client->Send(SendBuffer() + m_chunkOffset, left, Call(&StreamPair::OnSent));
      if (result == SocketStream::ERR_IO_PENDING) return;
      if (result < 0) {
        Fail();
        return;
      }
      Advance(result);
    }
    m_sendDone.Set();
  }
  void OnSent(SocketStream*, long result) {
    if (result < 0) {
      Fail();
      return;
    }
    Advance(result);
    WriteMore();
  }
  // Keeps a partly sent chunk going: if 1000 of 1343 bytes were taken, the next send covers the
  // other 343 from offset 1000. A finished chunk starts again at 0.
  void Advance(long bytes) {
    m_sent += bytes;
    m_chunkOffset += static_cast<size_t>(bytes);
    if (m_chunkOffset >= m_chunk) m_chunkOffset = 0;
  }

  void ReadMore() {
    while (m_received < kTransferBytes) {
      long result = m_server->Recv(m_buffer, sizeof(m_buffer), Call(&StreamPair::OnRecv));
      if (result == SocketStream::ERR_IO_PENDING) return;
      // Zero means the peer closed the connection, which is a failure here because the total has
      // not been reached.
      if (result <= 0) {
        Fail();
        return;
      }
      m_received += result;
    }
    m_done.Set();
  }
  void OnRecv(SocketStream*, long result) {
    if (result <= 0) {
      Fail();
      return;
    }
    m_received += result;
    ReadMore();
  }

  // Can run on either socket thread, hence the atomic flag. It is set before the events so that
  // the woken Transfer sees it.
  void Fail() {
    m_failed = true;
    m_done.Set();
    m_sendDone.Set();
  }

  SmartPointer<SocketThread> m_sendThread;
  SmartPointer<SocketThread> m_recvThread;
  SmartPointer<SocketStream> m_listener;
  SmartPointer<SocketStream> m_client;
  SmartPointer<SocketStream> m_server;
  WaitableEvent m_connected{true};
  WaitableEvent m_accepted{true};
  WaitableEvent m_done{false};
  WaitableEvent m_sendDone{false};
  size_t m_chunk = 0;
  size_t m_chunkOffset = 0;
  long m_sent = 0;
  long m_received = 0;
  std::atomic<bool> m_failed{false};
  char m_buffer[kRecvBuffer];
};

// The reference: blocking sockets, a sender thread woken per transfer and the
// benchmark thread receiving. Every blocking call gives up after kWaitMs.
class BlockingPair {
 public:
  // Any failure returns before the thread starts, and that is what Ready tests. Descriptors opened
  // so far stay in their fields for the destructor to close.
  BlockingPair() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SockAddr any(0x7F000001ul, 0);
    SockAddr bound;
    socklen_t length = SockAddr::kMaxLength;
    if (listener < 0 || bind(listener, any.GetSockAddr(), any.GetLength()) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, bound.GetMutableSockAddr(), &length) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    Bound(listener);
    m_sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_sender >= 0) Bound(m_sender);
    // The kernel completes the connection in the listen backlog, so one thread can connect first
    // and accept afterwards.
    if (m_sender >= 0 && connect(m_sender, bound.GetSockAddr(), bound.GetLength()) == 0) {
      m_receiver = accept(listener, nullptr, nullptr);
    }
    close(listener);
    if (m_receiver < 0) return;
    Bound(m_receiver);
    m_thread = std::thread([this] { SendLoop(); });
  }
  ~BlockingPair() {
    if (m_thread.joinable()) {
      // The flag is raised before the semaphore, so the woken sender sees it and leaves. The
      // sockets are closed only after the join.
      m_stop = true;
      m_start.release();
      m_thread.join();
    }
    if (m_sender >= 0) close(m_sender);
    if (m_receiver >= 0) close(m_receiver);
  }

  bool Ready() const { return m_thread.joinable(); }

  bool Transfer(size_t chunk) {
    m_chunk = chunk;
    // Releasing the semaphore also publishes m_chunk to the sender thread.
    m_start.release();
    long received = 0;
    while (received < kTransferBytes) {
      ssize_t n = recv(m_receiver, m_buffer, sizeof(m_buffer), 0);
      if (n <= 0) return false;
      received += n;
    }
    return m_finished.try_acquire_for(std::chrono::milliseconds(kWaitMs));
  }

 private:
  static void Bound(int fd) {
    // The timeout is given in whole seconds, 10000 / 1000 = 10. A kWaitMs below 1000 would become
    // 0, which means no limit.
    timeval limit{kWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  void SendLoop() {
    while (true) {
      m_start.acquire();
      if (m_stop) return;
      long sent = 0;
      size_t offset = 0;
      while (sent < kTransferBytes) {
        const size_t left = std::min<size_t>(m_chunk - offset, kTransferBytes - sent);
        // MSG_NOSIGNAL turns a broken connection into an error result; otherwise SIGPIPE would end
        // the process.
        ssize_t n = send(m_sender, SendBuffer() + offset, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
        offset += static_cast<size_t>(n);
        if (offset >= m_chunk) offset = 0;
      }
      m_finished.release();
    }
  }

  int m_sender = -1;
  int m_receiver = -1;
  size_t m_chunk = 0;
  std::atomic<bool> m_stop{false};
  std::binary_semaphore m_start{0};
  std::binary_semaphore m_finished{0};
  std::thread m_thread;
  char m_buffer[kRecvBuffer];
};

void BM_SocketStream(benchmark::State& state) {
  // Kept on the heap because the object contains its 64 KB receive buffer.
  auto pair = std::make_unique<StreamPair>();
  if (!pair->Ready()) {
    state.SkipWithError("stream pair did not connect");
    return;
  }
  for (auto _ : state) {
    if (!pair->Transfer(static_cast<size_t>(state.range(0)))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kTransferBytes);
}
// The argument and the real-time setting become part of the benchmark's name, as in
// BM_SocketStream/1343/real_time, which main must spell the same way.
BENCHMARK(BM_SocketStream)->Arg(1343)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlockingSocket(benchmark::State& state) {
  auto pair = std::make_unique<BlockingPair>();
  if (!pair->Ready()) {
    state.SkipWithError("blocking pair did not connect");
    return;
  }
  for (auto _ : state) {
    if (!pair->Transfer(static_cast<size_t>(state.range(0)))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kTransferBytes);
}
BENCHMARK(BM_BlockingSocket)->Arg(1343)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_SocketStream/1343/real_time", "BM_BlockingSocket/1343/real_time"},
       {"BM_SocketStream/65536/real_time", "BM_BlockingSocket/65536/real_time"}});
}
