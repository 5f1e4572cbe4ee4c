// Tunnel throughput: a round sends a payload to a loopback echo server and
// receives it back, through the HTTP tunnel stream (its two TLS requests and
// the Python tunnel server's relay) against a plain TLS stream to the same
// server's TLS echo listener. Connection set-up is outside the timing.
// Prints "ratio BM_TunnelStream/BM_PlainTlsStream", the median of five
// repetitions of an echo round of 4 MiB each way, the tunnel's time over the
// plain TLS stream's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/net/SecureSocketStreamMac.h"
#include "base/task/Closure.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "brindle/BrindleSocketStream.h"
#include "testing/SourcePath.h"
#include "testing/process/ChildProcess.h"
#include "testing/servers/ProcessCertificates.h"

namespace {

using quorvex::BrindleSocketStream;
using quorvex::HostAddr;
using quorvex::SecureSocketStreamMac;
using quorvex::SmartPointer;
using quorvex::SocketStream;
using quorvex::SocketStreamCallback;
using quorvex::SocketThread;

constexpr size_t kRoundBytes = 4 << 20;
constexpr size_t kSendPiece = 64 * 1024;
// Longest wait for a connection or for work on the loop.
constexpr uint32_t kWaitMs = 20000;

// The Python tunnel server with its plain and TLS echo listeners, for the
// whole run.
struct Peer {
  testing_support::TestCertificates certs;
  testing_support::ChildProcess process;
  std::string dir;
  unsigned short port = 0;
  unsigned short echoPort = 0;
  unsigned short tlsEchoPort = 0;
  bool ok = false;

  void Start() {
    char pattern[] = "/tmp/tunnel-bench-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir = pattern;
    if (!testing_support::MakeTestCa(dir, certs)) return;
    if (!process.Start({"/usr/bin/python3", testing_support::SourcePath("/testing/peers/tunnel_server.py"), "--cert",
                        certs.serverCert, "--key", certs.serverKey, "--tls-echo", "--limit", "600"}) ||
        !process.ReadUntil([this] { return !process.Lines().empty(); }, 10000)) {
      return;
    }
    // Only the port line is read; the server's later output is not.
    process.CloseOutput();
    ok = sscanf(process.Lines()[0].c_str(), "{\"port\": %hu, \"echo_port\": %hu, \"tls_echo_port\": %hu}",
                &port, &echoPort, &tlsEchoPort) == 3 &&
         tlsEchoPort > 0;
  }
  void Stop() {
    process.Stop();
    if (!dir.empty()) testing_support::RunCommand({"rm", "-rf", dir});
  }
};

Peer& ThePeer() {
  static Peer* peer = [] {
    auto* started = new Peer;
    started->Start();
    return started;
  }();
  return *peer;
}

// One stream to an echo server; a round sends a payload and takes the echo
// back, on the socket thread.
class EchoClient {
 public:
  ~EchoClient() { Close(); }

  bool Open(bool tunnel) {
    const Peer& peer = ThePeer();
    if (!peer.ok) return false;
    m_thread = SocketThread::Create("TunnelBench");
    m_thread->Start();
    m_payload.assign(kRoundBytes, 'p');
    m_receive.resize(64 * 1024);
    long started = 0;
    const bool ran = RunOnLoop([&] {
      if (tunnel) {
        SmartPointer<BrindleSocketStream> stream =
            BrindleSocketStream::Create(m_thread.get(), HostAddr("127.0.0.1", peer.port), 1, 33);
        stream->UseCAFile(peer.certs.caCertDer);
        stream->SetServerName("localhost");
        m_stream = stream.get();
        started = stream->ConnectWithTimeout(HostAddr("127.0.0.1", peer.echoPort), kWaitMs, Callback(&EchoClient::OnConnected));
      } else {
        SmartPointer<SecureSocketStreamMac> stream(
            SecureSocketStreamMac::Create(m_thread.get(), SecureSocketStreamMac::kClientEndpoint));
        stream->UseCAFile(peer.certs.caCertDer);
        stream->SetPeerDomainName("localhost");
        m_stream = stream.get();
        started = stream->ConnectWithTimeout(HostAddr("127.0.0.1", peer.tlsEchoPort), kWaitMs,
                                             Callback(&EchoClient::OnConnected));
      }
      if (started == 0) {
        m_connected = true;
        m_done.Set();
      }
    });
    if (!ran || (started != 0 && started != -1000)) return false;
    m_done.WaitForTimeout(kWaitMs);
    m_done.Reset();
    return m_connected;
  }

  void Close() {
    if (!m_thread) return;
    RunOnLoop([&] {
      if (m_stream) m_stream->Shutdown();
      m_stream = nullptr;
    });
    RunOnLoop([] {});
    m_thread->Stop(false);
    m_thread = nullptr;
  }

  bool Round() {
    m_sent = 0;
    m_received = 0;
    m_failed = false;
    if (!m_thread->PostClosure(FROM_HERE, [this] {
          PumpSend();
          PumpReceive();
        })) {
      return false;
    }
    if (!m_done.WaitForTimeout(120000)) return false;
    m_done.Reset();
    return !m_failed;
  }

 private:
  using Handler = void (EchoClient::*)(SocketStream*, long);
  // A plain pointer: Close shuts the stream down on its loop before the
  // client goes.
  SocketStreamCallback Callback(Handler handler) {
    return [this, handler](SocketStream* stream, long result) { (this->*handler)(stream, result); };
  }
  // False when the loop refused the work or did not run it within kWaitMs.
  template <class Function>
  bool RunOnLoop(Function function) {
    auto done = std::make_shared<quorvex::WaitableEvent>(true);
    if (!m_thread->PostClosure(FROM_HERE, [done, function]() mutable {
          function();
          done->Set();
        })) {
      return false;
    }
    return done->WaitForTimeout(kWaitMs);
  }
  void OnConnected(SocketStream*, long result) {
    m_connected = result == 0;
    m_done.Set();
  }
  void PumpSend() {
    while (m_sent < m_payload.size()) {
      const long r = m_stream->Send(m_payload.data() + m_sent, std::min(kSendPiece, m_payload.size() - m_sent),
                                    Callback(&EchoClient::OnSent));
      if (r == -1000) return;
      if (r <= 0) return Finish(true);
      m_sent += static_cast<size_t>(r);
    }
  }
  void OnSent(SocketStream*, long result) {
    if (result <= 0) return Finish(true);
    m_sent += static_cast<size_t>(result);
    PumpSend();
  }
  void PumpReceive() {
    while (m_received < m_payload.size()) {
      const long r = m_stream->Recv(m_receive.data(), m_receive.size(), Callback(&EchoClient::OnReceived));
      if (r == -1000) return;
      if (r <= 0) return Finish(true);
      m_received += static_cast<size_t>(r);
    }
    Finish(false);
  }
  void OnReceived(SocketStream*, long result) {
    if (result <= 0) return Finish(true);
    m_received += static_cast<size_t>(result);
    if (m_received >= m_payload.size()) return Finish(false);
    PumpReceive();
  }
  void Finish(bool failed) {
    m_failed = failed;
    m_done.Set();
  }

  SmartPointer<SocketThread> m_thread;
  SmartPointer<SocketStream> m_stream;
  std::string m_payload;
  std::vector<char> m_receive;
  size_t m_sent = 0;
  size_t m_received = 0;
  bool m_failed = false;
  bool m_connected = false;
  quorvex::WaitableEvent m_done{true};
};

void RunRounds(benchmark::State& state, bool tunnel) {
  if (!ThePeer().ok) {
    state.SkipWithError("the tunnel server did not start");
    return;
  }
  EchoClient client;
  if (!client.Open(tunnel)) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!client.Round()) {
      state.SkipWithError("echo round failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRoundBytes * 2));
}

void BM_TunnelStream(benchmark::State& state) { RunRounds(state, true); }
void BM_PlainTlsStream(benchmark::State& state) { RunRounds(state, false); }

BENCHMARK(BM_TunnelStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainTlsStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The medians of the five repetitions.
  bench_support::RatioReporter reporter(bench_support::RatioReporter::kMedians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_TunnelStream", "BM_PlainTlsStream");
  ThePeer().Stop();
  benchmark::Shutdown();
  return 0;
}
