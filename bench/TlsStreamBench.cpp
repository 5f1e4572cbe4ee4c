// TLS loopback throughput: a client SecureSocketStreamMac sending to a server
// SecureSocketStreamMac over 127.0.0.1, both on one socket thread, against
// raw OpenSSL (SSL_write / SSL_read on non-blocking descriptors, both ends
// on one thread) over the same kind of connection pair with the same
// certificate. Handshakes are outside the timing. Prints "ratio
// BM_SecureSocketStream/BM_RawOpenSsl", our time over the raw library's.
// Every wait gives up after kWaitMs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/SecureSocketStreamMac.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/ProcessCertificates.h"

namespace {

using quorvex::SecureSocketStreamMac;
using quorvex::SmartPointer;
using quorvex::SocketStream;
using quorvex::SocketThread;
using testing_support::RunOnLoop;

// 8 MiB per round, which is 512 full chunks of 16 KiB.
constexpr size_t kTransferBytes = 8 << 20;
constexpr size_t kChunk = 16 * 1024;
constexpr size_t kReceiveBuffer = 64 * 1024;
constexpr int kWaitMs = 10000;

struct Certificates {
  testing_support::TestCertificates certs;
  std::string dir;
  std::string identity;  // PKCS#12 without passphrase
  bool ok = false;
};

// The static is filled on the first call and shared by both benchmarks. A failure is kept as well,
// so later callers see ok as false and nothing is tried again.
const Certificates& TestCertificates() {
  static Certificates c = [] {
    Certificates made;
    char pattern[] = "/tmp/tls-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    if (!mkdtemp(pattern)) return made;
    const std::string dir = pattern;
    // Stored before the certificates are made, so main can remove the directory even when making
    // them fails.
    made.dir = dir;
    made.identity = dir + "/nopass.p12";
    made.ok = testing_support::MakeTestCa(dir, made.certs) &&
              testing_support::ExportUnprotectedIdentity(made.certs, made.identity);
    return made;
  }();
  return c;
}

std::vector<char>& Payload() {
  // Static storage keeps the bytes in place while a Send is still pending.
  static std::vector<char> data(kChunk, 'p');
  return data;
}

// Both ends of a TLS stream pair on one socket thread, moving a given
// number of bytes from the client to the server per round.
class StreamPair {
 public:
  bool Open() {
    const Certificates& c = TestCertificates();
    if (!c.ok) return false;
    m_thread = SocketThread::Create("TlsBench");
    m_thread->Start();
    m_receive.resize(kReceiveBuffer);
    bool ok = true;
    // The streams are created, configured and connected on the socket thread, the same thread that
    // later pumps and releases them.
    const bool ran = RunOnLoop(m_thread.get(), [&] {
      m_listener = SecureSocketStreamMac::Create(m_thread.get(), SecureSocketStreamMac::kServerEndpoint);
      quorvex::SockAddr bound;
      // Listening on port 0 lets the system pick a free port, and GetSockName reads it back for
      // the client. The address 0x7F000001 is 127.0.0.1.
      ok = m_listener->UsePrivateKeyFile(c.identity) &&
           m_listener->Listen(quorvex::SockAddr(0x7F000001ul, 0),
                              Call(&StreamPair::OnAccepted)) == 0 &&
           m_listener->GetSockName(bound) == 0;
      m_client = SecureSocketStreamMac::Create(m_thread.get(), SecureSocketStreamMac::kClientEndpoint);
      ok = ok && m_client->UseCAFile(c.certs.caCertDer) && m_client->SetPeerDomainName("localhost");
      long result = m_client->Connect(quorvex::HostAddr(bound),
                                      Call(&StreamPair::OnConnected));
      // Connect may finish at once, and then the ready flag is set here. A result of -1000 leaves
      // it to OnConnected, and anything else fails Open.
      if (result == 0) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_clientReady = true;
      }
      ok = ok && (result == 0 || result == -1000);
    });
    if (!ran || !ok) return false;
    // Both ends report through the round event.
    for (int i = 0; i < 10 && !Connected(); ++i) m_roundDone.WaitForTimeout(1000);
    // Clears a signal left over from connecting, which would otherwise end the first Round before
    // any data moved.
    m_roundDone.Reset();
    return Connected();
  }

  void Close() {
    RunOnLoop(m_thread.get(), [&] {
      m_client = nullptr;
      m_server = nullptr;
      m_listener = nullptr;
    });
    // Comes last because RunOnLoop needs the loop still running to release the streams.
    m_thread->Stop(false);
  }

  // Moves bytes from client to server; false on a failure, a refused post
  // or a round that does not end within kWaitMs.
  bool Round(size_t bytes) {
    m_total = bytes;
    m_sent = 0;
    m_received = 0;
    m_failed = false;
    // Both pumps start on the socket thread and return as soon as their operation is pending. From
    // there OnSent and OnReceived carry the round on while the benchmark thread sleeps on the
    // event.
    if (!m_thread->PostClosure(FROM_HERE, [this] {
          PumpSend();
          PumpReceive();
        })) {
      return false;
    }
    // The event is set when the last byte is received, not when it is sent. Fail sets it too, so a
    // wakeup alone does not mean success and m_failed has to be checked.
    return m_roundDone.WaitForTimeout(kWaitMs) && !m_failed;
  }

 private:
  // A plain pointer, stored inline (no allocation per transfer): Close
  // releases the streams on the loop and stops it before the pair goes.
  quorvex::SocketStreamCallback Call(void (StreamPair::*handler)(SocketStream*, long)) {
    // Binds a member function to this object, so accept, connect, send and receive completions all
    // go through one callback type.
    return [this, handler](SocketStream* stream, long result) { (this->*handler)(stream, result); };
  }

  bool Connected() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_server && m_clientReady;
  }
  void OnAccepted(SocketStream* stream, long result) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Only a successful accept stores the stream, but the event is set either way, so Open wakes
    // and checks again.
    if (result == 0) m_server = stream;
    m_roundDone.Set();
  }
  void OnConnected(SocketStream*, long result) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_clientReady = result == 0;
    m_roundDone.Set();
  }

  void PumpSend() {
    while (m_sent < m_total) {
      const size_t length = std::min(kChunk, m_total - m_sent);
      // Each send starts at the beginning of the buffer, even after a partial one, because every
      // payload byte is the same. If 10,000 of 16,384 bytes go out, m_sent grows by 10,000 and the
      // next chunk starts over.
      long r = m_client->Send(Payload().data(), length, Call(&StreamPair::OnSent));
      // The operation is pending and its bytes are not counted here. OnSent adds them and calls
      // PumpSend again, so each byte is counted once.
      if (r == -1000) return;
      if (r <= 0) return Fail();
      m_sent += static_cast<size_t>(r);
    }
  }
  void OnSent(SocketStream*, long result) {
    if (result <= 0) return Fail();
    m_sent += static_cast<size_t>(result);
    PumpSend();
  }
  void PumpReceive() {
    while (m_received < m_total) {
      long r = m_server->Recv(m_receive.data(), m_receive.size(), Call(&StreamPair::OnReceived));
      if (r == -1000) return;
      if (r <= 0) return Fail();
      m_received += static_cast<size_t>(r);
    }
    // Reached when the last bytes came back directly from Recv. When they arrive through the
    // callback, OnReceived signals instead, so a successful round sets the event once.
    m_roundDone.Set();
  }
  void OnReceived(SocketStream*, long result) {
    if (result <= 0) return Fail();
    m_received += static_cast<size_t>(result);
    if (m_received >= m_total) {
      m_roundDone.Set();
      return;
    }
    PumpReceive();
  }
  void Fail() {
    // Sending and receiving can both fail in one round, and only the first failure signals.
    if (m_failed) return;
    m_failed = true;
    m_roundDone.Set();
  }

  SmartPointer<SocketThread> m_thread;
  SmartPointer<SecureSocketStreamMac> m_listener;
  SmartPointer<SecureSocketStreamMac> m_client;
  SmartPointer<SocketStream> m_server;
  // Guards m_server and m_clientReady while the connection is set up, when the socket thread
  // writes them and the benchmark thread polls them in Connected.
  std::mutex m_mutex;
  bool m_clientReady = false;
  // Serves twice: for progress while connecting in Open, and for the end of each transfer in
  // Round.
  quorvex::WaitableEvent m_roundDone{false};
  // Sized in Open before the first Recv and not resized afterwards, so the pointer handed to a
  // pending Recv stays valid.
  std::vector<char> m_receive;
  size_t m_total = 0;
  size_t m_sent = 0;
  size_t m_received = 0;
  bool m_failed = false;
};

void BM_SecureSocketStream(benchmark::State& state) {
  StreamPair pair;
  if (!pair.Open()) {
    state.SkipWithError("connection pair failed");
    return;
  }
  for (auto _ : state) {
    if (!pair.Round(kTransferBytes)) {
      state.SkipWithError("transfer failed");
      // Breaks instead of returning, so Close still releases the streams and stops the thread.
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
  pair.Close();
}
// Five repetitions give the median that main prints as the ratio. The individual runs are not
// reported.
BENCHMARK(BM_SecureSocketStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Raw OpenSSL over a loopback TCP pair.
class RawPair {
 public:
  ~RawPair() {
    // Also runs after an Open that stopped halfway: the OpenSSL free functions accept null.
    // SSL_set_fd leaves the descriptors with the caller, so they are closed separately here.
    SSL_free(m_client);
    SSL_free(m_server);
    SSL_CTX_free(m_clientContext);
    SSL_CTX_free(m_serverContext);
    if (m_clientFd >= 0) close(m_clientFd);
    if (m_serverFd >= 0) close(m_serverFd);
  }

  bool Open() {
    const Certificates& c = TestCertificates();
    if (!c.ok || !Connect()) return false;
    m_serverContext = SSL_CTX_new(TLS_server_method());
    m_clientContext = SSL_CTX_new(TLS_client_method());
    if (!m_serverContext || !m_clientContext ||
        SSL_CTX_use_certificate_file(m_serverContext, c.certs.serverCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_serverContext, c.certs.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    SSL_CTX_set_verify(m_clientContext, SSL_VERIFY_NONE, nullptr);
    // As the streams: a read takes what the socket holds, not one record.
    SSL_CTX_set_read_ahead(m_serverContext, 1);
    SSL_CTX_set_read_ahead(m_clientContext, 1);
    m_server = SSL_new(m_serverContext);
    m_client = SSL_new(m_clientContext);
    if (!m_server || !m_client) return false;
    SSL_set_fd(m_server, m_serverFd);
    SSL_set_fd(m_client, m_clientFd);
    SSL_set_accept_state(m_server);
    SSL_set_connect_state(m_client);
    // One thread plays both ends, so the two handshakes take turns, each going as far as the data
    // received so far allows. A side that has finished keeps returning 1 while the other catches
    // up. At 100 ms per poll the loop gives up after about 100 seconds.
    for (int i = 0; i < 1000; ++i) {
      int a = SSL_do_handshake(m_client);
      int b = SSL_do_handshake(m_server);
      if (a == 1 && b == 1) return true;
      pollfd fds[2] = {{m_clientFd, POLLIN, 0}, {m_serverFd, POLLIN, 0}};
      poll(fds, 2, 100);
    }
    return false;
  }

  // Writes until the library would block, then reads until it would block,
  // the way an event loop drives both ends.
  bool Round(size_t total, std::vector<char>& receive) {
    size_t sent = 0, received = 0;
    int idleMs = 0;
    while (received < total) {
      bool progress = false;
      while (sent < total) {
        // After a write that would block, OpenSSL expects the retry to pass the same buffer and
        // length. It does here, because sent has not changed and the pointer is always the start
        // of the payload.
        int n = SSL_write(m_client, Payload().data(), static_cast<int>(std::min(kChunk, total - sent)));
        if (n <= 0) {
          if (SSL_get_error(m_client, n) != SSL_ERROR_WANT_WRITE) return false;
          break;
        }
        sent += static_cast<size_t>(n);
        progress = true;
      }
      while (received < total) {
        int n = SSL_read(m_server, receive.data(), static_cast<int>(receive.size()));
        if (n <= 0) {
          // Running out of data is the normal way out of this loop. Any other error fails the
          // round.
          if (SSL_get_error(m_server, n) != SSL_ERROR_WANT_READ) return false;
          break;
        }
        received += static_cast<size_t>(n);
        progress = true;
      }
      if (progress) {
        idleMs = 0;
      } else {
        // A wait that makes no progress for kWaitMs ends the round.
        if (idleMs >= kWaitMs) return false;
        // The client is polled for writing only while bytes remain to be sent. Otherwise its
        // socket would be writable nearly all the time and poll would return at once, turning the
        // wait into a busy loop.
        pollfd fds[2] = {{m_clientFd, static_cast<short>(sent < total ? POLLOUT : 0), 0}, {m_serverFd, POLLIN, 0}};
        // Only a poll that times out adds to the idle time. Ten in a row reach 10,000 ms, and the
        // next pass without progress ends the round.
        if (poll(fds, 2, 1000) == 0) idleMs += 1000;
      }
    }
    return true;
  }

 private:
  bool Connect() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zero port in address asks the system for a free one. getsockname writes the real port
    // back into the same struct, which connect then uses.
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    m_clientFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This blocking connect can finish before accept4 is called, because the kernel completes the
    // connection in the listen backlog. That lets one thread make both ends.
    ok = ok && connect(m_clientFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    m_serverFd = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    if (m_serverFd < 0) return false;
    // Switched to non-blocking only after connecting, so connect itself needs no waiting logic.
    fcntl(m_clientFd, F_SETFL, O_NONBLOCK);
    fcntl(m_serverFd, F_SETFL, O_NONBLOCK);
    return true;
  }

  // -1 marks a descriptor that was not opened, which the destructor skips.
  int m_clientFd = -1;
  int m_serverFd = -1;
  SSL_CTX* m_serverContext = nullptr;
  SSL_CTX* m_clientContext = nullptr;
  SSL* m_server = nullptr;
  SSL* m_client = nullptr;
};

void BM_RawOpenSsl(benchmark::State& state) {
  RawPair pair;
  if (!pair.Open()) {
    state.SkipWithError("connection pair failed");
    return;
  }
  // Allocated outside the timed loop and as large as the stream pair's buffer, so both sides read
  // with the same capacity.
  std::vector<char> receive(kReceiveBuffer);
  for (auto _ : state) {
    if (!pair.Round(kTransferBytes, receive)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}
BENCHMARK(BM_RawOpenSsl)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose peer has closed raises SIGPIPE, which would end the process.
  // Ignored, it becomes an ordinary write error that the round can report.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter(bench_support::RatioReporter::kMedians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The medians of five repetitions of the transfer.
  reporter.PrintRatio("BM_SecureSocketStream", "BM_RawOpenSsl");
  // The directory is removed after the last benchmark that reads from it. If no benchmark has
  // asked for the certificates yet, this call creates them first and then deletes them.
  if (!TestCertificates().dir.empty()) testing_support::RunCommand({"rm", "-rf", TestCertificates().dir});
  benchmark::Shutdown();
  return 0;
}
