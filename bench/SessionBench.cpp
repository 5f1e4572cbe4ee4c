// Replication session start-up over loopback TLS: from the session's connect
// on a TLS stream to the first object the server creates (the 88-byte
// request, the 24-byte reply, the context's attach and the first create
// message); and the TLS connection itself (TCP connect and TLS handshake).
// The server is an in-process TLS end on its own socket thread that answers
// the handshake and sends one create message at once.
//
// The references do the same work by plain means: blocking OpenSSL on both
// ends, the server on its own thread with its context and identity loaded
// once, the client with a context made once. Both ends use the settings of
// the streams: TLS 1.2 floor, the streams' default cipher list, no session
// cache and no tickets, reading ahead, and a client that verifies the server
// against the test CA as its only anchor and checks the name "localhost"
// (also sent as the server name). The TLS connection is measured against a
// raw connect and handshake; ours is timed on the protocol thread from
// making the stream to its connect result, as the raw client times its own
// calls (the bench thread's hand-off there and back is not the connect's
// work). Session start is measured against a raw exchange of the same request
// and answer bytes over a connected pair (and, as before, against our own
// TLS connection). The session manager's way from Start to a ready session
// (the wait for the network, the server's choice, the TCP connect and its
// upgrade to TLS with the check of the server's certificate, the hand-off,
// the handshake, the ready state and the delegate's success on the main
// loop) is measured against a raw blocking OpenSSL client doing the same
// work against the same server: TCP connect, TLS handshake with the same
// certificate check, the 88-byte request and the server's whole answer
// (which holds the 24-byte reply). The ratio against our own TLS connect
// plus session handshake is printed beside it. The manager goes to its
// static address: one candidate, as the references make one connection; the
// registry holds enough other servers that no dispatch query is made.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/net/CipherSuiteResolver.h"
#include "base/net/SecureSocketStreamMac.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/WaitableEvent.h"
#include "bench/BenchRatio.h"
#include "base/net/ServerAddressManager.h"
#include "client/session/ConnectionBlockedReporter.h"
#include "client/session/InternetConnectivityTest.h"
#include "client/session/NetworkDetector.h"
#include "client/session/SessionManager.h"
#include "client/session/ZEVManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/TlsSession.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepObject.h"
#include "protocol/RepSession.h"
#include "protocol/RepSessionClient.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fixtures/SessionManagerFixtures.h"
#include "testing/servers/LoopbackServer.h"
#include "testing/servers/ProcessCertificates.h"

namespace {

using namespace quorvex;

constexpr int kWaitMs = 10000;
// The rendering servers' domain: the session manager checks the server's
// certificate against "*." and this.
constexpr const char* kDomain = "bench.test";

struct Certificates {
  testing_support::TestCertificates certs;
  std::string identity;  // PKCS#12 without passphrase, for the server end
  bool ok = false;
};

// The directory of the certificates once made, removed at exit.
std::string g_certificateDir;

const Certificates& BenchCertificates() {
  static Certificates c = [] {
    Certificates made;
    char pattern[] = "/tmp/session-bench-XXXXXX";
    if (!mkdtemp(pattern)) return made;
    const std::string dir = pattern;
    g_certificateDir = dir;
    made.identity = dir + "/nopass.p12";
    made.ok = testing_support::MakeTestCa(dir, made.certs, {"localhost", std::string("*.") + kDomain}) &&
              testing_support::ExportUnprotectedIdentity(made.certs, made.identity);
    return made;
  }();
  return c;
}

// False when the thread refused the closure or did not run it in time.
bool RunOn(SocketThread* thread, std::function<void()> function) {
  auto done = std::make_shared<WaitableEvent>(true);
  if (!thread->PostClosure(FROM_HERE, [done, function] {
        function();
        done->Set();
      })) {
    return false;
  }
  return done->WaitForTimeout(kWaitMs);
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
    const bool ran = RunOn(m_thread.get(), [&] {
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
    return ran && ok;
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

// One connect: the stream and its result, handed from the protocol thread
// to the waiting bench thread.
class ConnectAttempt : public SmartObjectBase {
 public:
  void Done(long result) {
    m_end = std::chrono::steady_clock::now();
    m_result = result;
    m_event.Set();
  }
  void OnConnected(SocketStream*, long result) { Done(result); }
  // The stream once connected, or null (failure or time-out).
  SmartPointer<SecureSocketStreamMac> Wait() {
    if (!m_event.WaitForTimeout(kWaitMs) || m_result.load() != 0) return nullptr;
    return m_stream;
  }

  SmartPointer<SecureSocketStreamMac> m_stream;
  // On the protocol thread: before the stream is made, and at the result.
  // Read by the bench thread after Wait.
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_end;

 private:
  WaitableEvent m_event{true};
  std::atomic<long> m_result{SocketErrorCode::ERR_FAILED};
};

// A TLS connection to the server on the protocol thread, or null. The stream
// is made, configured and connected there in one closure, as a client that
// lives on that thread does it: one hop there, one back with the result.
// With elapsed, the time from before the stream is made to its connect
// result, as that thread sees it (without the two hops).
SmartPointer<SecureSocketStreamMac> ConnectTls(const SockAddr& address, double* elapsed = nullptr) {
  SocketThread* thread = RepSession::GetDefaultThread();
  SmartPointer<ConnectAttempt> attempt(new ConnectAttempt);
  const bool posted = thread->PostClosure(FROM_HERE, [thread, attempt, address] {
    attempt->m_start = std::chrono::steady_clock::now();
    const Certificates& c = BenchCertificates();
    SmartPointer<SecureSocketStreamMac> stream;
    try {
      stream = SecureSocketStreamMac::Create(thread, SecureSocketStreamMac::kClientEndpoint);
    } catch (const std::runtime_error&) {
    }
    if (!stream || !stream->UseCAFile(c.certs.caCertDer) || !stream->SetPeerDomainName("localhost")) {
      attempt->Done(SocketErrorCode::ERR_FAILED);
      return;
    }
    attempt->m_stream = stream;
    const long result =
        stream->ConnectWithTimeout(HostAddr(address), kWaitMs, BindSmart(attempt, &ConnectAttempt::OnConnected));
    if (result != SocketErrorCode::ERR_IO_PENDING) attempt->Done(result);
  });
  if (!posted) return nullptr;
  SmartPointer<SecureSocketStreamMac> stream = attempt->Wait();
  if (stream && elapsed) *elapsed = std::chrono::duration<double>(attempt->m_end - attempt->m_start).count();
  return stream;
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
    double elapsed = 0;
    SmartPointer<SecureSocketStreamMac> stream = ConnectTls(server.Address(), &elapsed);
    state.SetIterationTime(elapsed);
    if (!stream) {
      state.SkipWithError("TLS connect failed");
      break;
    }
    stream->Shutdown();
  }
  server.Stop();
}
BENCHMARK(BM_TlsConnect)->MeasureProcessCPUTime()->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
    ok = RunOn(RepSession::GetDefaultThread(), [] {}) && ok;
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

// ---------------------------------------------------------------------------
// The references: raw OpenSSL, blocking, on both ends.

// Every blocking call of the references gives up after this long.
void BoundBlockingCalls(int fd) {
  timeval limit{kWaitMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The streams' default cipher list as the streams resolve it, in OpenSSL's
// names; empty when it cannot be had.
std::string StreamCipherNames() {
  const std::vector<uint16_t> suites =
      ResolveCipherList(SecureSocketStreamMac::kDefaultCipherList, platform::TlsSession::SupportedCipherSuites(),
                        LeadingVersionNumber(GetiOSVersion()));
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  SSL* ssl = context ? SSL_new(context) : nullptr;
  std::string names;
  for (uint16_t suite : suites) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(suite >> 8), static_cast<unsigned char>(suite)};
    const SSL_CIPHER* cipher = ssl ? SSL_CIPHER_find(ssl, bytes) : nullptr;
    if (!cipher || !platform::TlsSession::IsAcceptableCipherSuite(suite)) continue;
    if (!names.empty()) names += ':';
    names += SSL_CIPHER_get_name(cipher);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  return names;
}

// A context with the streams' floor, cipher list, no session cache and
// reading ahead.
SSL_CTX* RawContext(const SSL_METHOD* method) {
  static const std::string names = StreamCipherNames();
  SSL_CTX* context = SSL_CTX_new(method);
  if (!context) return nullptr;
  if (names.empty() || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, names.c_str()) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_read_ahead(context, 1);
  return context;
}

// Waits up to kWaitMs for fd to turn readable, in short slices so that stop
// is seen; false on stop, time-out or error.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  for (int waited = 0; waited < kWaitMs && !stop.load(); waited += 50) {
    pollfd entry{fd, POLLIN, 0};
    const int n = poll(&entry, 1, 50);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// A blocking OpenSSL server on 127.0.0.1 with the bench's identity. Each
// connection is kept until the next one arrives (the client closes it
// first); with an answer it reads each request and writes the answer.
class RawServer {
 public:
  ~RawServer() { Stop(); }

  bool Start(bool answer) {
    const Certificates& c = BenchCertificates();
    m_answer = answer;
    m_context = c.ok ? RawContext(TLS_server_method()) : nullptr;
    if (!m_context) return false;
    SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_num_tickets(m_context, 0);
    if (SSL_CTX_use_certificate_file(m_context, c.certs.serverCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context, c.certs.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    unsigned short port = 0;
    m_listener = testing_support::LoopbackServer::ListenOnLoopback(16, port);
    if (m_listener < 0) return false;
    m_address.sin_family = AF_INET;
    m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_address.sin_port = htons(port);
    m_thread = std::thread([this] { Serve(); });
    return true;
  }

  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) close(m_listener);
    m_listener = -1;
    SSL_CTX_free(m_context);
    m_context = nullptr;
  }

  const sockaddr_in& Address() const { return m_address; }

 private:
  void Serve() {
    pthread_setname_np(pthread_self(), "RawServer");
    SSL* ssl = nullptr;
    int fd = -1;
    while (WaitReadable(m_listener, m_stop)) {
      const int accepted = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      Drop(ssl, fd);
      fd = accepted;
      BoundBlockingCalls(fd);
      const int on = 1;
      // As the stream server: answers go out without waiting for an
      // acknowledgement.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ssl = SSL_new(m_context);
      if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        Drop(ssl, fd);
        continue;
      }
      if (m_answer) Answer(ssl, fd);
    }
    Drop(ssl, fd);
  }

  // Reads each request whole and writes the answer, until the client
  // closes, an error or stop.
  void Answer(SSL* ssl, int fd) {
    const std::vector<uint8_t>& answer = ServerAnswer();
    uint8_t request[RepSession::kRequestSize];
    while (true) {
      size_t got = 0;
      while (got < sizeof request) {
        if (!SSL_has_pending(ssl) && !WaitReadable(fd, m_stop)) return;
        const int n = SSL_read(ssl, request + got, static_cast<int>(sizeof request - got));
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) != static_cast<int>(answer.size())) return;
    }
  }

  static void Drop(SSL*& ssl, int& fd) {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
    ssl = nullptr;
    fd = -1;
    ERR_clear_error();
  }

  bool m_answer = false;
  SSL_CTX* m_context = nullptr;
  int m_listener = -1;
  sockaddr_in m_address{};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A blocking OpenSSL client: a context made once that verifies as the
// streams do (the test CA the only anchor, which need not be a root; the
// name "localhost" without partial wildcards).
class RawClient {
 public:
  ~RawClient() {
    Close();
    SSL_CTX_free(m_context);
  }

  bool Prepare() {
    const Certificates& c = BenchCertificates();
    m_context = c.ok ? RawContext(TLS_client_method()) : nullptr;
    if (!m_context) return false;
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    X509_STORE* anchors = X509_STORE_new();
    if (!anchors || X509_STORE_load_file(anchors, c.certs.caCert.c_str()) != 1) {
      X509_STORE_free(anchors);
      return false;
    }
    X509_STORE_set_flags(anchors, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set0_verify_cert_store(m_context, anchors);
    return true;
  }

  // TCP connect and handshake; false on any failure.
  bool Connect(const sockaddr_in& address) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    BoundBlockingCalls(m_fd);
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    m_ssl = SSL_new(m_context);
    if (!m_ssl || SSL_set_fd(m_ssl, m_fd) != 1 || SSL_set_tlsext_host_name(m_ssl, "localhost") != 1 ||
        SSL_set1_host(m_ssl, "localhost") != 1) {
      return false;
    }
    SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_connect(m_ssl) == 1;
  }

  // As the session before its request: small writes go out without
  // waiting for the acknowledgement of the handshake's last flight.
  bool SendWithoutDelay() {
    const int on = 1;
    return m_fd >= 0 && setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  }

  // Writes the request and reads the whole answer.
  bool Exchange() {
    uint8_t request[RepSession::kRequestSize] = {};
    if (SSL_write(m_ssl, request, sizeof request) != static_cast<int>(sizeof request)) return false;
    uint8_t answer[128];
    size_t got = 0;
    while (got < ServerAnswer().size()) {
      const int n = SSL_read(m_ssl, answer, static_cast<int>(sizeof answer));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return got == ServerAnswer().size();
  }

  // "TLSv1.3 TLS_AES_256_GCM_SHA384", say.
  std::string Negotiated() const {
    const SSL_CIPHER* cipher = m_ssl ? SSL_get_current_cipher(m_ssl) : nullptr;
    return cipher ? std::string(SSL_get_version(m_ssl)) + " " + SSL_CIPHER_get_name(cipher) : std::string();
  }

  void Close() {
    if (m_ssl) {
      SSL_shutdown(m_ssl);
      SSL_free(m_ssl);
    }
    if (m_fd >= 0) close(m_fd);
    m_ssl = nullptr;
    m_fd = -1;
    ERR_clear_error();
  }

 private:
  SSL_CTX* m_context = nullptr;
  SSL* m_ssl = nullptr;
  int m_fd = -1;
};

// The IPv4 address the raw client connects to.
sockaddr_in InetAddress(const SockAddr& address) {
  sockaddr_in in{};
  if (address.GetFamily() == AF_INET) std::memcpy(&in, address.GetSockAddr(), sizeof in);
  return in;
}

void BM_RawTlsConnect(benchmark::State& state) {
  RawServer server;
  RawClient client;
  if (!server.Start(false) || !client.Prepare()) {
    state.SkipWithError("raw TLS set-up failed");
    return;
  }
  std::string negotiated;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = client.Connect(server.Address());
    state.SetIterationTime(Seconds(start));
    if (negotiated.empty()) negotiated = client.Negotiated();
    client.Close();
    if (!ok) {
      state.SkipWithError("raw TLS connect failed");
      break;
    }
  }
  state.SetLabel(negotiated);
}
BENCHMARK(BM_RawTlsConnect)->MeasureProcessCPUTime()->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawRequestAnswer(benchmark::State& state) {
  RawServer server;
  RawClient client;
  if (!server.Start(true) || !client.Prepare() || !client.Connect(server.Address())) {
    state.SkipWithError("raw TLS set-up failed");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = client.Exchange();
    state.SetIterationTime(Seconds(start));
    if (!ok) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  client.Close();
}
BENCHMARK(BM_RawRequestAnswer)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Signals the end of the handshake.
class ConnectComplete : public RepSessionCallback {
 public:
  void OnSessionConnectComplete(RepSession*, ConnectResult result) override {
    ok = result >= 0;
    event.Set();
  }
  void OnSessionConnectionLost(RepSession*, int) override {}
  void OnSessionConnectionHeartbeatLost(RepSession*) override {}
  void OnSessionConnectionHeartbeatRecovered(RepSession*) override {}
  void OnSessionStateChanged(RepSession*, RepSession::State) override {}
  void OnSessionLastErrorStateChanged(RepSession*, RepSession::ErrorState, int) override {}
  std::atomic<bool> ok{false};
  WaitableEvent event{true};
};

// The reference: a TLS connect and the handshake on a bare session.
void BM_BareConnectAndHandshake(benchmark::State& state) {
  static RepContextClientFactory factory;
  RepContext::SetFactory(&factory);
  BenchServer server;
  if (!server.Start(true)) {
    state.SkipWithError("server failed");
    return;
  }
  for (auto _ : state) {
    ConnectComplete observer;
    SmartPointer<RepSessionClient> session = RepSessionClient::Create(nullptr, false);
    session->SetDeviceId("bench");
    session->RegisterSessionCallback(&observer);
    auto start = std::chrono::steady_clock::now();
    SmartPointer<SecureSocketStreamMac> stream = ConnectTls(server.Address());
    bool ok = stream && session->ConnectWithSocketStream(stream, "", false, false) &&
              observer.event.WaitForTimeout(kWaitMs) && observer.ok.load();
    state.SetIterationTime(Seconds(start));
    session->UnregisterSessionCallback(&observer);
    session->Disconnect(false, true);
    session = nullptr;
    stream = nullptr;
    ok = RunOn(RepSession::GetDefaultThread(), [] {}) && ok;
    if (!ok) {
      state.SkipWithError("no handshake");
      break;
    }
  }
  server.Stop();
}
BENCHMARK(BM_BareConnectAndHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The raw reference of the manager's start: a blocking OpenSSL client
// connects to the server the manager uses, checks its certificate, turns
// on no-delay as the session does, writes the request and reads the answer;
// all of it timed.
void BM_RawConnectAndExchange(benchmark::State& state) {
  BenchServer server;
  RawClient client;
  if (!server.Start(true) || !client.Prepare()) {
    state.SkipWithError("raw TLS set-up failed");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = client.Connect(InetAddress(server.Address())) && client.SendWithoutDelay() && client.Exchange();
    state.SetIterationTime(Seconds(start));
    client.Close();
    if (!ok) {
      state.SkipWithError("raw connect and exchange failed");
      break;
    }
  }
  server.Stop();
}
BENCHMARK(BM_RawConnectAndExchange)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A fresh session manager per iteration, from Start until the delegate
// hears of the ready session. The network is up (a data network: no
// connectivity probe is asked for); configuring the manager is not timed.
void BM_ManagerStartToReady(benchmark::State& state) {
  static RepContextClientFactory factory;
  RepContext::SetFactory(&factory);
  BenchServer server;
  if (!server.Start(true)) {
    state.SkipWithError("server failed");
    return;
  }
  for (std::string& domain : ServerAddressDefaults::Get().domains) domain = kDomain;
  ServerAddressManager::ResetForTesting();
  testing_support::FakeReachabilityNetwork network;
  NetworkDetector::ResetForTesting();
  network.SetFlags(0x2 | 0x40000);
  const int64_t now = WallClockMillis();
  ZEVManager::ZEVList others;
  for (unsigned short port = 1; port <= 3; ++port) {
    others.push_back(SmartPointer<ZEVManager::ZEVInfo>(
        new ZEVManager::ZEVInfo(HostAddr("127.0.0.9", port), "dc", now, now)));
  }
  ZEVManager::Instance()->AddZEV(others);
  // As in the process, a manager outlives the work that refers to it.
  static std::vector<SmartPointer<SessionManager>> kept;
  session_manager_test::RecordingDelegate delegate;
  for (auto _ : state) {
    SessionManager::Dependencies deps;
    deps.connectivityTest = InternetConnectivityTest::Create({}, true);
    deps.reporter = ConnectionBlockedReporter::Create("0000001");
    SmartPointer<SessionManager> manager = SessionManager::Create(std::move(deps));
    manager->SetDelegate(&delegate);
    manager->SetDeviceId("bench");
    manager->SetCACertFile(BenchCertificates().certs.caCertDer);
    manager->SetStaticZEVAddr(HostAddr(server.Address()));
    const size_t before = delegate.results.size();
    auto start = std::chrono::steady_clock::now();
    bool ok = manager->Start() &&
              platform::RunLoop::Main().RunUntil([&] { return delegate.results.size() > before; },
                                                 std::chrono::milliseconds(kWaitMs));
    state.SetIterationTime(Seconds(start));
    manager->SetDelegate(nullptr);
    SessionManagerTestAccess::Quiesce(manager.get());
    delegate.sessions.clear();
    platform::RunLoop::Main().RunUntilIdle();
    ok = RunOn(RepSession::GetDefaultThread(), [] {}) && ok;
    kept.push_back(std::move(manager));
    if (!ok) {
      state.SkipWithError("no ready session");
      break;
    }
  }
  ServerAddressDefaults::RestoreForTesting();
  ServerAddressManager::ResetForTesting();
  server.Stop();
}
BENCHMARK(BM_ManagerStartToReady)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_support::RatioReporter reporter(bench_support::RatioReporter::kMedians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_TlsConnect", "BM_RawTlsConnect");
  // CPU of every thread of the process (client, server and loop threads).
  reporter.PrintCpuRatio("BM_TlsConnect", "BM_RawTlsConnect");
  reporter.PrintRatio("BM_SessionToFirstObject", "BM_RawRequestAnswer");
  reporter.PrintRatio("BM_SessionToFirstObject", "BM_RawTlsConnect");
  reporter.PrintRatio("BM_SessionToFirstObject", "BM_TlsConnect");
  reporter.PrintRatio("BM_ManagerStartToReady", "BM_RawConnectAndExchange");
  reporter.PrintRatio("BM_ManagerStartToReady", "BM_BareConnectAndHandshake");
  if (!g_certificateDir.empty()) testing_support::RunCommand({"rm", "-rf", g_certificateDir});
  benchmark::Shutdown();
  return 0;
}
