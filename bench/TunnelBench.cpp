// Tunnel throughput: a round sends a payload to a loopback echo server and
// receives it back, through the HTTP tunnel stream (its two TLS requests and
// the Python tunnel server's relay) against a plain TLS stream to the same
// server's TLS echo listener. Connection set-up is outside the timing.
// Prints the tunnel's time over the plain TLS stream's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/Closure.h"
#include "base/SecureSocketStreamMac.h"
#include "base/WaitableEvent.h"
#include "brindle/BrindleSocketStream.h"
#include "testing/ChildProcess.h"
#include "testing/TestCertificates.h"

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

std::string SourceDir() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/bench/"));
}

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
    if (!process.Start({"/usr/bin/python3", SourceDir() + "/testing/peers/tunnel_server.py", "--cert",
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
    RunOnLoop([&] {
      if (tunnel) {
        SmartPointer<BrindleSocketStream> stream =
            BrindleSocketStream::Create(m_thread.get(), HostAddr("127.0.0.1", peer.port), 1, 33);
        stream->UseCAFile(peer.certs.caCertDer);
        stream->SetServerName("localhost");
        m_stream = stream.get();
        started = stream->ConnectWithTimeout(HostAddr("127.0.0.1", peer.echoPort), 20000, Callback(&EchoClient::OnConnected));
      } else {
        SmartPointer<SecureSocketStreamMac> stream(
            SecureSocketStreamMac::Create(m_thread.get(), SecureSocketStreamMac::kClientEndpoint));
        stream->UseCAFile(peer.certs.caCertDer);
        stream->SetPeerDomainName("localhost");
        m_stream = stream.get();
        started = stream->Connect(HostAddr("127.0.0.1", peer.tlsEchoPort), Callback(&EchoClient::OnConnected));
      }
      if (started == 0) {
        m_connected = true;
        m_done.Set();
      }
    });
    if (started != 0 && started != -1000) return false;
    m_done.WaitForTimeout(20000);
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
    m_thread->PostClosure(FROM_HERE, [this] {
      PumpSend();
      PumpReceive();
    });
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
  template <class Function>
  void RunOnLoop(Function function) {
    quorvex::WaitableEvent done(true);
    m_thread->PostClosure(FROM_HERE, [&] {
      function();
      done.Set();
    });
    done.Wait();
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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void PrintRatio() const {
    auto tunnel = m_times.find("BM_TunnelStream");
    auto plain = m_times.find("BM_PlainTlsStream");
    if (tunnel == m_times.end() || plain == m_times.end() || plain->second <= 0) return;
    std::printf("Echo round of %zu MiB each way: tunnel stream / plain TLS stream time ratio = %.2f\n",
                kRoundBytes >> 20, tunnel->second / plain->second);
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  ThePeer().Stop();
  benchmark::Shutdown();
  return 0;
}
