// Replication session start-up over loopback TLS: from the session's connect
// on a TLS stream to the first object the server creates (the 88-byte
// request, the 24-byte reply, the context's attach and the first create
// message), against the TLS connection alone (TCP connect and TLS
// handshake) on the same machine. The server is an in-process TLS end on its
// own socket thread that answers the handshake and sends one create message
// at once. Prints the session's time over the TLS connection's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/SecureSocketStreamMac.h"
#include "base/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepObject.h"
#include "protocol/RepSession.h"
#include "protocol/RepSessionClient.h"
#include "testing/TestCertificates.h"

namespace {

using namespace quorvex;

constexpr int kWaitMs = 10000;

struct Certificates {
  testing_support::TestCertificates certs;
  std::string identity;  // PKCS#12 without passphrase, for the server end
  bool ok = false;
};

const Certificates& BenchCertificates() {
  static Certificates c = [] {
    Certificates made;
    char pattern[] = "/tmp/session-bench-XXXXXX";
    if (!mkdtemp(pattern)) return made;
    const std::string dir = pattern;
    made.identity = dir + "/nopass.p12";
    made.ok = testing_support::MakeTestCa(dir, made.certs) &&
              testing_support::ExportUnprotectedIdentity(made.certs, made.identity);
    return made;
  }();
  return c;
}

void RunOn(SocketThread* thread, std::function<void()> function) {
  auto done = std::make_shared<WaitableEvent>(true);
  thread->PostClosure(FROM_HERE, [done, function] {
    function();
    done->Set();
  });
  done->WaitForTimeout(kWaitMs);
}

std::vector<uint8_t> Bytes(const char* hex) {
  std::vector<uint8_t> out;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// The server's answer: a new session, then one packet (channel 25, sequence
// 1) holding the create message of object 0x80000001 with type 1001.
const std::vector<uint8_t>& ServerAnswer() {
  static const std::vector<uint8_t> answer = Bytes(
      "00000000 00000000 0102030405060708090a0b0c0d0e0f10"
      "1b00f900 01000000 01000080 03 19000000 00 ffffffff 02 e9030000");
  return answer;
}

// One accepted connection: reads the request, then writes the answer.
class ServerConnection : public SmartObjectBase {
 public:
  ServerConnection(SocketStream* stream, bool answer) : m_stream(stream), m_answer(answer) {}

  void Begin() {
    if (m_answer) Read();
  }

 private:
  void Read() {
    while (m_got < sizeof m_request) {
      long r = m_stream->Recv(m_request + m_got, sizeof m_request - m_got,
                              BindSmart(this, &ServerConnection::OnRead));
      if (r == SocketErrorCode::ERR_IO_PENDING) return;
      if (r <= 0) return;
      m_got += static_cast<size_t>(r);
    }
    Write();
  }
  void OnRead(SocketStream*, long result) {
    if (result <= 0) return;
    m_got += static_cast<size_t>(result);
    Read();
  }
  void Write() {
    const std::vector<uint8_t>& answer = ServerAnswer();
    while (m_sent < answer.size()) {
      long r = m_stream->Send(answer.data() + m_sent, answer.size() - m_sent,
                              BindSmart(this, &ServerConnection::OnWritten));
      if (r == SocketErrorCode::ERR_IO_PENDING || r <= 0) return;
      m_sent += static_cast<size_t>(r);
    }
  }
  void OnWritten(SocketStream*, long result) {
    if (result <= 0) return;
    m_sent += static_cast<size_t>(result);
    Write();
  }

  SmartPointer<SocketStream> m_stream;
  const bool m_answer;
  uint8_t m_request[RepSession::kRequestSize];
  size_t m_got = 0;
  size_t m_sent = 0;
};

class BenchServer {
 public:
  bool Start(bool answer) {
    const Certificates& c = BenchCertificates();
    if (!c.ok) return false;
    m_answer = answer;
    m_thread = SocketThread::Create("BenchServer");
    m_thread->Start();
    bool ok = false;
    RunOn(m_thread.get(), [&] {
      m_listener = SecureSocketStreamMac::Create(m_thread.get(), SecureSocketStreamMac::kServerEndpoint);
      SockAddr bound;
      ok = m_listener->UsePrivateKeyFile(c.identity) &&
           // A plain pointer: Stop shuts the listener down on its loop before
           // the server goes.
           m_listener->Listen(SockAddr(0x7F000001ul, 0),
                              [this](SocketStream* stream, long result) { OnAccepted(stream, result); }) ==
               0 &&
           m_listener->GetSockName(bound) == 0;
      m_address = bound;
    });
    return ok;
  }

  void Stop() {
    RunOn(m_thread.get(), [&] {
      m_connection = nullptr;
      if (m_listener) m_listener->Shutdown();
      m_listener = nullptr;
    });
    m_thread->Stop(false);
  }

  const SockAddr& Address() const { return m_address; }

 private:
  void OnAccepted(SocketStream* stream, long result) {
    if (result != 0) return;
    // A server answers at once, without waiting for the client's
    // acknowledgement of what it sent before.
    stream->GetSocket().SetTcpNodelay(true);
    // The previous connection has been closed by its client by now.
    m_connection = new ServerConnection(stream, m_answer);
    m_connection->Begin();
  }

  bool m_answer = false;
  SmartPointer<SocketThread> m_thread;
  SmartPointer<SecureSocketStreamMac> m_listener;
  SmartPointer<ServerConnection> m_connection;
  SockAddr m_address;
};

class ResultEvent : public SmartObjectBase {
 public:
  void operator()(SocketStream*, long result) {
    m_result = result;
    m_event.Set();
  }
  long Wait() { return m_event.WaitForTimeout(kWaitMs) ? m_result.load() : SocketErrorCode::ERR_TIMEOUT; }

 private:
  WaitableEvent m_event{true};
  std::atomic<long> m_result{0};
};

// A TLS connection to the server on the protocol thread, or null.
SmartPointer<SecureSocketStreamMac> ConnectTls(const SockAddr& address) {
  const Certificates& c = BenchCertificates();
  SocketThread* thread = RepSession::GetDefaultThread();
  SmartPointer<SecureSocketStreamMac> stream(
      SecureSocketStreamMac::Create(thread, SecureSocketStreamMac::kClientEndpoint));
  RunOn(thread, [&] {
    stream->UseCAFile(c.certs.caCertDer);
    stream->SetPeerDomainName("localhost");
  });
  SmartPointer<ResultEvent> done(new ResultEvent);
  long result = stream->ConnectWithTimeout(HostAddr(address), kWaitMs, BindSmart(done, &ResultEvent::operator()));
  if (result == SocketErrorCode::ERR_IO_PENDING) result = done->Wait();
  return result == 0 ? stream : nullptr;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_TlsConnect(benchmark::State& state) {
  BenchServer server;
  if (!server.Start(false)) {
    state.SkipWithError("server failed");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    SmartPointer<SecureSocketStreamMac> stream = ConnectTls(server.Address());
    state.SetIterationTime(Seconds(start));
    if (!stream) {
      state.SkipWithError("TLS connect failed");
      break;
    }
    stream->Shutdown();
  }
  server.Stop();
}
BENCHMARK(BM_TlsConnect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Signals the first object the server creates.
class FirstObject : public RepContextCallback {
 public:
  void OnObjectCreated(RepContext*, SmartPointer<RepObject>) override { event.Set(); }
  void OnContextDisconnected(RepContext*, int) override {}
  void OnContextSuspended(RepContext*, bool) override {}
  void OnContextUpdateRoundTripDelay(RepContext*, int) override {}
  WaitableEvent event{true};
};

void BM_SessionToFirstObject(benchmark::State& state) {
  static RepContextClientFactory factory;
  RepContext::SetFactory(&factory);
  BenchServer server;
  if (!server.Start(true)) {
    state.SkipWithError("server failed");
    return;
  }
  for (auto _ : state) {
    SmartPointer<SecureSocketStreamMac> stream = ConnectTls(server.Address());
    if (!stream) {
      state.SkipWithError("TLS connect failed");
      break;
    }
    FirstObject observer;
    SmartPointer<RepSessionClient> session = RepSessionClient::Create(nullptr, true);
    session->SetDeviceId("bench");
    session->RegisterContextCallback(&observer);
    auto start = std::chrono::steady_clock::now();
    bool ok = session->ConnectWithSocketStream(stream, "", false, false) && observer.event.WaitForTimeout(kWaitMs);
    state.SetIterationTime(Seconds(start));
    session->UnregisterContextCallback(&observer);
    if (SmartPointer<RepContext> context = session->GetContext()) context->UnregisterCallback(&observer);
    session->Disconnect(false, true);
    session = nullptr;
    stream = nullptr;
    // The session and its context go on the protocol thread.
    RunOn(RepSession::GetDefaultThread(), [] {});
    if (!ok) {
      state.SkipWithError("no first object");
      break;
    }
  }
  server.Stop();
}
BENCHMARK(BM_SessionToFirstObject)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter(bench_support::RatioReporter::kMedians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_SessionToFirstObject", "BM_TlsConnect");
  benchmark::Shutdown();
  return 0;
}
